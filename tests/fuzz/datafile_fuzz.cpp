// datafile_fuzz.cpp -- opens arbitrary bytes as a datafile and reads every cell of every
// view, subviews included, three ways: from memory (a buffer strategy), from a memory file
// through the file strategy and its mapping, and as a serialized stream.  Whatever it
// opened it then also serializes, changes and commits, restructures, rolls back and
// closes with commit-on-close, which walks the commit engine over the whole hostile tree:
// any file that opens must survive all of these.
//
// Build: clang++, cmake -DDV_FUZZ=ON.  Seeds: tests/fuzz/corpus (made by make_corpus.cpp).

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dv7.h"

namespace {

// Hostile files may legitimately describe huge views (a column of width 0 costs no bytes
// however many rows it has), so the reading walk is bounded in cells and depth.  The
// commits are not: what they do is the engine's to bound.
const int kCellBudget = 50000;
const int kMaxDepth = 12;

struct WalkState {
  int budget = kCellBudget;
};

void Walk(const c7_View& view, int depth, WalkState& state) {
  if (depth > kMaxDepth) return;
  int rows = view.GetSize();
  int cols = view.NumProperties();
  const char* description = view.Description();
  if (description != nullptr) state.budget -= (int)(strlen(description) / 64);
  volatile unsigned sink = 0;
  for (int r = 0; r < rows; ++r) {
    if (--state.budget < 0) return;  // rows cost even without columns
    for (int c = 0; c < cols; ++c) {
      if (--state.budget < 0) return;
      const c7_Property& prop = view.NthProperty(c);
      switch (prop.Type()) {
        case 'I': sink += (unsigned)(int)c7_IntProp(prop)(view[r]); break;
        case 'L': sink += (unsigned)(long long)c7_LongProp(prop)(view[r]); break;
        case 'F': sink += (unsigned)(c7_FloatProp(prop)(view[r]) > 0); break;
        case 'D': sink += (unsigned)(c7_DoubleProp(prop)(view[r]) > 0); break;
        case 'S': {
          const char* s = c7_StringProp(prop)(view[r]);
          if (s != nullptr) sink += (unsigned)strlen(s);
          break;
        }
        case 'B': {
          // A reference keeps a pointer to its property: the property must outlive it.
          const c7_BytesProp bytesProp(prop);
          c7_Bytes b = bytesProp(view[r]);
          for (int i = 0; i < b.Size(); ++i) sink += b.Contents()[i];
          c7_BytesRef ref = bytesProp(view[r]);
          c7_Bytes part = ref.Access(1, 3, true);
          sink += (unsigned)part.Size();
          break;
        }
        case 'V': Walk(c7_ViewProp(prop)(view[r]), depth + 1, state); break;
        default: break;
      }
    }
  }
  (void)sink;
}

class ByteStream : public c7_Stream {
 public:
  ByteStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int Read(void* buffer, int length) override {
    size_t n = size_ - read_ < (size_t)length ? size_ - read_ : (size_t)length;
    memcpy(buffer, data_ + read_, n);
    read_ += n;
    return (int)n;
  }
  bool Write(const void*, int) override { return true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t read_ = 0;
};

// Discards what it is given, as a stream that always works.
class NullStream : public c7_Stream {
 public:
  int Read(void*, int) override { return 0; }
  bool Write(const void*, int) override { return true; }
};

void OpenInMemory(const uint8_t* data, size_t size) {
  c7_StreamStrategy* strategy = new c7_StreamStrategy((int)size);
  if (size > 0) strategy->DataWrite(0, data, (int)size);
  c7_Storage storage(*strategy, true, 0);
  WalkState state;
  Walk(storage, 0, state);
  NullStream out;
  storage.SaveTo(out);
}

void OpenAsFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("datafile", 0);
  if (fd < 0) return;
  if (size > 0 && write(fd, data, size) != (ssize_t)size) {
    close(fd);
    return;
  }
  FILE* file = fdopen(fd, "r+b");
  if (file == nullptr) {
    close(fd);
    return;
  }
  {
    c7_FileStrategy* strategy = new c7_FileStrategy(file);
    c7_Storage storage(*strategy, true, 1);
    WalkState state;
    Walk(storage, 0, state);
    // A commit of the tree as loaded, then one with one more row in the first top-level
    // view (a changed cell of the root); a restructure of the root and a rollback; and
    // the commit on close, of a tree changed again.
    storage.Commit();
    if (storage.NumProperties() > 0 && storage.NthProperty(0).Type() == 'V') {
      c7_View first = c7_ViewProp(storage.NthProperty(0))(storage[0]);
      int rows = first.GetSize();
      first.SetSize(rows < INT_MAX ? rows + 1 : rows - 1);
      storage.Commit();
    }
    storage.GetAs("fuzz_added[x:I]");
    storage.Rollback();
    storage.GetAs("fuzz_added[x:I]");
    storage.AutoCommit(true);
    // Also the search a reader does without adopting the datafile.
    c7_FileStrategy probe(file);
    probe.EndOfData(-1);
  }
  fclose(file);
}

void OpenAsStream(const uint8_t* data, size_t size) {
  ByteStream in(data, size);
  c7_View view(&in);
  WalkState state;
  Walk(view, 0, state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  OpenInMemory(data, size);
  OpenAsFile(data, size);
  OpenAsStream(data, size);
  return 0;
}

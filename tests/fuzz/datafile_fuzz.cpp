// datafile_fuzz.cpp -- opens arbitrary bytes as a datafile and reads every cell of every
// view, subviews included, three ways: from memory (a buffer strategy), from a memory file
// through the file strategy and its mapping, and as a serialized stream.  Whatever it
// opened it then also serializes, changes and commits, restructures, rolls back and
// closes with commit-on-close, which walks the commit engine over the whole hostile tree:
// any file that opens must survive all of these.
//
// Every view it opened is also made keyed (hashed, ordered, indexed) by each of a list of
// viewer makers; a maker that takes a map is tried with a fresh map and with every view of
// the file that has the map's shape, so a hostile stored map is met as a reader meets it.
// Searches through the keyed view are held against a plain scan of the data, and again
// after rows are inserted, rekeyed and removed through it.
//
// Build: clang++, cmake -DDV_FUZZ=ON.  Seeds: tests/fuzz/corpus (made by make_corpus.cpp).

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <vector>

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

// ---------------------------------------------------------------- keyed views

// The keyed checks scan the data once per probe, so they keep to small views; a hostile
// file may declare any row count.
const int kKeyedMaxRows = 400;
const int kKeyedMaxViews = 6;
const int kKeyedMaxMaps = 4;
const int kProbesFromRows = 8;

bool HasIntColumn(const c7_View& view, const char* name) {
  int col = view.FindPropIndexByName(name);
  return col >= 0 && view.NthProperty(col).Type() == 'I';
}

bool FitsHashMap(const c7_View& map) {
  return HasIntColumn(map, "_H") && HasIntColumn(map, "_R") &&
         map.GetSize() <= 4 * kKeyedMaxRows + 1;
}

bool FitsIndexMap(const c7_View& map) {
  return map.NumProperties() > 0 && map.NthProperty(0).Type() == 'I' &&
         map.GetSize() <= kKeyedMaxRows;
}

// The data's first count columns, as the property list that sorts and indexes take.
c7_View FirstColumns(const c7_View& data, int count) {
  c7_View keys;
  for (int col = 0; col < count && col < data.NumProperties(); ++col)
    keys.AddProperty(data.NthProperty(col));
  return keys;
}

c7_View MakeHash1(const c7_View& data, const c7_View& map) { return data.Hash(map, 1); }
c7_View MakeHash2(const c7_View& data, const c7_View& map) { return data.Hash(map, 2); }
c7_View MakeOrdered(const c7_View& data, const c7_View&) { return data.Ordered(1); }
c7_View MakeIndexed(const c7_View& data, const c7_View& map) {
  return data.Indexed(map, FirstColumns(data, 1), false);
}
c7_View MakeIndexedUnique(const c7_View& data, const c7_View& map) {
  return data.Indexed(map, FirstColumns(data, 1), true);
}

// One way of making a view keyed.  A new keyed viewer is one more line in kMakers.
struct KeyedMaker {
  const char* name;
  int keyCount;
  // Whether a stored view can serve as the map; null for viewers without one.
  bool (*fitsMap)(const c7_View& map);
  c7_View (*make)(const c7_View& data, const c7_View& map);
  // Whether every row of the range a search narrows to holds the key (else only its
  // bounds are checked, the caller comparing each row).
  bool exactRange;
  // Whether, on a fresh map, a search finds every key a scan finds.  Viewers that trust
  // the data's order (ordered) cannot promise that on unsorted hostile data.
  bool completeWhenFresh;
  // Whether a key inserted through the view is then found whatever the map held.
  bool findsInserted;
};

const KeyedMaker kMakers[] = {
    {"hash", 1, FitsHashMap, MakeHash1, true, true, true},
    {"hash2", 2, FitsHashMap, MakeHash2, true, true, true},
    {"ordered", 1, nullptr, MakeOrdered, true, false, false},
    {"indexed", 1, FitsIndexMap, MakeIndexed, false, true, false},
    {"indexed unique", 1, FitsIndexMap, MakeIndexedUnique, false, true, false},
};

void Fail(const char* maker, const char* what) {
  fprintf(stderr, "keyed view %s: %s\n", maker, what);
  __builtin_trap();
}

// A key changed so that it most likely names no row: numbers get their low bit flipped,
// strings a leading 'x', byte strings one more byte.  False for types left alone.
bool Perturb(char type, const c7_Bytes& value, std::vector<t7_byte>& out) {
  out.assign(value.Contents(), value.Contents() + value.Size());
  switch (type) {
    case 'I':
    case 'L':
    case 'F':
    case 'D':
      if (out.empty()) return false;
      out[0] ^= 1;
      return true;
    case 'S':
      out.insert(out.begin(), 'x');
      if (out.back() != 0) out.push_back(0);
      return true;
    case 'B': out.push_back(0x5A); return true;
    default: return false;
  }
}

// The probe keys: a view of the key columns only, holding the keys of some data rows,
// perturbed copies of them and the all-default key.
c7_View ProbeKeys(const c7_View& data, int keyCount) {
  c7_View probes = FirstColumns(data, keyCount);
  int rows = data.GetSize();
  int step = rows / kProbesFromRows + 1;
  for (int r = 0; r < rows; r += step) {
    int at = probes.GetSize();
    probes.SetSize(at + 2);
    for (int c = 0; c < probes.NumProperties(); ++c) {
      // A subview key stays empty: a copy of a subview copies every row it reaches, one
      // by one, and a column of width 0 holds 2^31 - 1 rows in no bytes at all.
      if (probes.NthProperty(c).Type() == 'V') continue;
      c7_Bytes value;
      if (!data.GetItem(r, c, value)) continue;
      c7_Bytes copy(value.Contents(), value.Size(), true);
      probes.SetItem(at, c, copy);
      std::vector<t7_byte> changed;
      bool perturbed = c == 0 && Perturb(probes.NthProperty(c).Type(), copy, changed);
      probes.SetItem(at + 1, c,
                     perturbed ? c7_Bytes(changed.data(), (int)changed.size(), true) : copy);
    }
  }
  probes.SetSize(probes.GetSize() + 1);
  return probes;
}

// The data rows equal to key on key's columns, by a plain scan.
std::set<int> ScanFor(const c7_View& data, const c7_RowRef& key) {
  std::set<int> rows;
  for (int r = data.Find(key, 0); r >= 0; r = data.Find(key, r + 1)) rows.insert(r);
  return rows;
}

// Every probe searched through keyed against a scan of data; aborts on a disagreement.
void CheckSearches(const KeyedMaker& maker, c7_View& keyed, const c7_View& data,
                   const c7_View& probes, bool complete) {
  for (int p = 0; p < probes.GetSize(); ++p) {
    std::set<int> matches = ScanFor(data, probes[p]);
    int size = keyed.GetSize();
    int pos = 0, count = size;
    keyed.RestrictSearch(probes[p], pos, count);
    if (pos < 0 || count < 0 || (long long)pos + count > size)
      Fail(maker.name, "search range outside the view");
    // The whole view back means the viewer could not help (the caller scans it all).
    bool narrowed = pos != 0 || count != size;
    bool hit = false;
    for (int r = pos; r < pos + count; ++r) {
      bool match = matches.count(r) > 0;
      if (maker.exactRange && narrowed && !match)
        Fail(maker.name, "search names a row with another key");
      hit = hit || match;
    }
    if (complete && !matches.empty() && !hit) Fail(maker.name, "search misses a key");
    int found = keyed.Find(probes[p]);
    if (found >= 0 && matches.count(found) == 0) Fail(maker.name, "find names a wrong row");
  }
}

// Inserts a row with a key no row has, moves it to another key and removes a row, all
// through keyed, checking the searches after each.
void ChangeThrough(const KeyedMaker& maker, c7_View& keyed, const c7_View& data,
                   const c7_View& probes, bool complete, bool separateMap) {
  int fresh = -1, existing = -1;
  for (int p = 0; p < probes.GetSize(); ++p) {
    // A key that equals no row, not even its own (a NaN compares unequal to itself), can
    // be stored but never found: nothing below could check it.
    if (probes.Find(probes[p]) < 0) continue;
    bool absent = data.Find(probes[p]) < 0;
    if (absent && fresh < 0) fresh = p;
    if (!absent && existing < 0) existing = p;
  }
  if (fresh >= 0) {
    c7_View row = data.Clone();
    row.SetSize(1);
    for (int c = 0; c < probes.NumProperties(); ++c) {
      c7_Bytes value;
      if (probes.GetItem(fresh, c, value)) row.SetItem(0, c, value);
    }
    int before = keyed.GetSize();
    keyed.Add(row[0]);
    if (separateMap && keyed.GetSize() != before + 1)
      Fail(maker.name, "insert of a new key lost");
    if (separateMap && data.Find(probes[fresh]) < 0)
      Fail(maker.name, "inserted row not in the data");
    // A view that is its own map sees every data change renumber its slots: misuse, which
    // must not crash but promises nothing.
    if ((maker.findsInserted && separateMap) || complete) {
      int pos = 0, count = keyed.GetSize();
      keyed.RestrictSearch(probes[fresh], pos, count);
      if (count <= 0) Fail(maker.name, "inserted key not found");
    }
    CheckSearches(maker, keyed, data, probes, complete);
    int at = keyed.Find(probes[fresh]);
    if (at >= 0 && existing >= 0) {
      c7_Bytes value;
      if (probes.GetItem(existing, 0, value)) {
        c7_Bytes copy(value.Contents(), value.Size(), true);
        keyed.SetItem(at, 0, copy);
        CheckSearches(maker, keyed, data, probes, complete);
      }
    }
  }
  if (keyed.GetSize() > 0) {
    int before = keyed.GetSize();
    keyed.RemoveAt(0);
    if (separateMap && keyed.GetSize() != before - 1) Fail(maker.name, "removal lost");
    CheckSearches(maker, keyed, data, probes, complete);
  }
}

void KeyedWith(const KeyedMaker& maker, c7_View data, c7_View map, bool fresh) {
  if (data.NumProperties() < maker.keyCount) return;
  // Subview cells are compared row by row, and a subview of a few bytes may hold 2^31 - 1
  // rows (a column of width 0): building a map compares such cells pairwise (a sort
  // compares every column on ties), which takes time in proportion to those rows, in an
  // honest file as much as in a hostile one.  Only data whose subviews are small is keyed.
  for (int c = 0; c < data.NumProperties(); ++c) {
    const c7_Property& prop = data.NthProperty(c);
    if (prop.Type() != 'V') continue;
    if (c < maker.keyCount) return;
    for (int r = 0; r < data.GetSize(); ++r)
      if (c7_ViewProp(prop)(data[r]).GetSize() > kKeyedMaxRows) return;
  }
  c7_View keyed = maker.make(data, map);
  if (keyed.GetSize() != data.GetSize()) Fail(maker.name, "size differs from the data");
  bool complete = fresh && maker.completeWhenFresh;
  c7_View probes = ProbeKeys(data, maker.keyCount);
  CheckSearches(maker, keyed, data, probes, complete);
  bool separateMap = map._seq != data._seq;
  if (data.GetSize() < kKeyedMaxRows)
    ChangeThrough(maker, keyed, data, probes, complete, separateMap);
}

// The top-level views and the subviews of their first rows.
std::vector<c7_View> ViewsOf(c7_Storage& storage) {
  std::vector<c7_View> views;
  for (int c = 0; c < storage.NumProperties(); ++c) {
    if (storage.NthProperty(c).Type() != 'V') continue;
    c7_View view = c7_ViewProp(storage.NthProperty(c))(storage[0]);
    views.push_back(view);
    if (view.GetSize() == 0) continue;
    for (int s = 0; s < view.NumProperties(); ++s)
      if (view.NthProperty(s).Type() == 'V')
        views.push_back(c7_ViewProp(view.NthProperty(s))(view[0]));
  }
  return views;
}

// A view of the file seen as the blocks of a blocked view: whatever its shape, the rows it
// shows are read and changed without a read outside a block, and its size follows every
// change it takes.  Inserted rows are empty: copying a hostile file's subviews can take
// without bound, and that is not what is tried here.
void BlockViewed(const c7_View& blocks) {
  if (blocks.GetSize() > kKeyedMaxRows) return;
  c7_View blocked = blocks.Blocked();
  int size = blocked.GetSize();
  int columns = blocked.NumProperties();
  for (int r = 0; r < size && r < kKeyedMaxRows; ++r)
    for (int c = 0; c < columns; ++c) {
      c7_Bytes cell;
      blocked.GetItem(r, c, cell);
    }
  const int positions[] = {0, size / 2, size};
  for (int at : positions) {
    int before = blocked.GetSize();
    if (at > before) at = before;
    blocked.InsertAt(at, c7_Row());
    int after = blocked.GetSize();
    if (after != before && after != before + 1) Fail("blocked", "insert moved the size");
    if (after == before + 1) {
      blocked.RemoveAt(at);
      if (blocked.GetSize() != before) Fail("blocked", "removal moved the size");
    }
  }
}

void OpenKeyed(const uint8_t* data, size_t size) {
  c7_StreamStrategy* strategy = new c7_StreamStrategy((int)size);
  if (size > 0) strategy->DataWrite(0, data, (int)size);
  c7_Storage storage(*strategy, true, 0);
  std::vector<c7_View> views = ViewsOf(storage);
  int tried = 0;
  for (const c7_View& view : views) {
    if (view.GetSize() > kKeyedMaxRows || view.NumProperties() == 0) continue;
    if (++tried > kKeyedMaxViews) break;
    for (const KeyedMaker& maker : kMakers) {
      KeyedWith(maker, view, c7_View(), true);
      if (maker.fitsMap == nullptr) continue;
      int maps = 0;
      for (const c7_View& map : views)
        if (maps < kKeyedMaxMaps && maker.fitsMap(map)) {
          ++maps;
          // Also the view itself as its own map, whose keys then read as row numbers.
          KeyedWith(maker, view, map, false);
        }
    }
    BlockViewed(view);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  OpenInMemory(data, size);
  OpenAsFile(data, size);
  OpenAsStream(data, size);
  OpenKeyed(data, size);
  return 0;
}

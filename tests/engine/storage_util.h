// storage_util.h -- helpers shared by the storage, crash-safety and fuzz tests: a
// per-test temporary directory, whole-file reads and writes, an in-memory stream, and a
// canonical text dump of every cell of a storage (the "contents" two states compare by).

#ifndef DV7_TESTS_STORAGE_UTIL_H
#define DV7_TESTS_STORAGE_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dv7.h"

namespace dv7test {

typedef std::vector<t7_byte> Bytes;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/dv7store.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    int rc = system(cmd.c_str());
    (void)rc;
  }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  TempDir(const TempDir&);
  TempDir& operator=(const TempDir&);
  std::string path_;
};

inline bool WriteFile(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

inline Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  t7_byte buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

inline std::string Hex(const Bytes& data) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
    out += buf;
  }
  return out;
}

// A stream over a byte vector: writes append, reads consume from the front.
class MemoryStream : public c7_Stream {
 public:
  MemoryStream() {}
  explicit MemoryStream(const Bytes& data) : data_(data) {}
  int Read(void* buffer, int length) override {
    int n = (int)std::min<size_t>((size_t)length, data_.size() - read_);
    if (n > 0) memcpy(buffer, data_.data() + read_, (size_t)n);
    read_ += (size_t)(n > 0 ? n : 0);
    return n > 0 ? n : 0;
  }
  bool Write(const void* buffer, int length) override {
    const t7_byte* p = (const t7_byte*)buffer;
    data_.insert(data_.end(), p, p + length);
    return true;
  }
  const Bytes& Data() const { return data_; }

 private:
  Bytes data_;
  size_t read_ = 0;
};

// Every cell of a view, subviews included, as text.  Two views with equal dumps hold the
// same structure and values.
inline std::string DumpView(const c7_View& view, int depth = 0) {
  std::string out = "[";
  if (depth > 20) return out + "...]";
  int rows = view.GetSize();
  int cols = view.NumProperties();
  char buf[64];
  for (int r = 0; r < rows; ++r) {
    out += r ? "; " : "";
    for (int c = 0; c < cols; ++c) {
      const c7_Property& prop = view.NthProperty(c);
      out += c ? " " : "";
      out += prop.Name();
      out += "=";
      switch (prop.Type()) {
        case 'I':
          out += std::to_string((int)c7_IntProp(prop)(view[r]));
          break;
        case 'L':
          out += std::to_string((long long)c7_LongProp(prop)(view[r]));
          break;
        case 'F':
          snprintf(buf, sizeof buf, "%.9g", (double)c7_FloatProp(prop)(view[r]));
          out += buf;
          break;
        case 'D':
          snprintf(buf, sizeof buf, "%.17g", (double)c7_DoubleProp(prop)(view[r]));
          out += buf;
          break;
        case 'S': {
          const char* s = c7_StringProp(prop)(view[r]);
          out += "'";
          out += s != nullptr ? s : "(null)";
          out += "'";
          break;
        }
        case 'B': {
          c7_Bytes b = c7_BytesProp(prop)(view[r]);
          Bytes v(b.Contents(), b.Contents() + b.Size());
          out += "<" + Hex(v) + ">";
          break;
        }
        case 'V':
          out += DumpView(c7_ViewProp(prop)(view[r]), depth + 1);
          break;
        default:
          out += "?";
      }
    }
  }
  return out + "]";
}

// The stored structure and every cell of a storage.
inline std::string DumpStorage(c7_Storage& storage) {
  const char* description = storage.Description();
  std::string out = description != nullptr ? description : "(none)";
  out += " ";
  out += DumpView(storage);
  return out;
}

}  // namespace dv7test

#endif  // DV7_TESTS_STORAGE_UTIL_H

// storage_util.h -- helpers shared by the storage and crash-safety tests: an in-memory
// stream and a canonical text dump of every cell of a storage (the "contents" two states
// compare by).  It brings in the per-test temporary directory and the byte helpers too.

#ifndef DV7_TESTS_STORAGE_UTIL_H
#define DV7_TESTS_STORAGE_UTIL_H

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "dv7.h"
#include "engine/field.h"
#include "gtest/gtest.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace dv7test {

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

inline std::string DumpView(const c7_View& view, int depth = 0);

// One cell as text.
inline std::string DumpCell(const c7_View& view, int row, const c7_Property& prop, int depth) {
  char buf[64];
  switch (prop.Type()) {
    case 'I': return std::to_string((int)c7_IntProp(prop)(view[row]));
    case 'L': return std::to_string((long long)c7_LongProp(prop)(view[row]));
    case 'F':
      snprintf(buf, sizeof buf, "%.9g", (double)c7_FloatProp(prop)(view[row]));
      return buf;
    case 'D':
      snprintf(buf, sizeof buf, "%.17g", (double)c7_DoubleProp(prop)(view[row]));
      return buf;
    case 'S': {
      const char* s = c7_StringProp(prop)(view[row]);
      return std::string("'") + (s != nullptr ? s : "(null)") + "'";
    }
    case 'B': {
      c7_Bytes b = c7_BytesProp(prop)(view[row]);
      return "<" + Hex(Bytes(b.Contents(), b.Contents() + b.Size())) + ">";
    }
    case 'V': return DumpView(c7_ViewProp(prop)(view[row]), depth + 1);
    default: return "?";
  }
}

// Every cell of a view, subviews included, as text.  Two views with equal dumps hold the
// same structure and values.
inline std::string DumpView(const c7_View& view, int depth) {
  std::string out = "[";
  if (depth > 20) return out + "...]";
  int rows = view.GetSize();
  int cols = view.NumProperties();
  for (int r = 0; r < rows; ++r) {
    out += r ? "; " : "";
    for (int c = 0; c < cols; ++c) {
      const c7_Property& prop = view.NthProperty(c);
      out += c ? " " : "";
      out += prop.Name();
      out += "=" + DumpCell(view, r, prop, depth);
    }
  }
  return out + "]";
}

// The stored structure and every cell of the items in it.  Columns outside the stored
// structure (dropped by a restructure, not yet discarded) are left out: they are not
// part of what a commit stores.
inline std::string DumpStorage(c7_Storage& storage) {
  const char* text = storage.Description();
  std::string description = text != nullptr ? text : "";
  std::string out = description + " [";
  c7_Field* structure = f7_ParseStructure(description.c_str());
  for (int i = 0; i < structure->NumSubFields(); ++i) {
    c7_Field& field = structure->SubField(i);
    int column = storage.FindPropIndexByName(field.Name());
    if (column < 0) continue;
    const c7_Property& prop = storage.NthProperty(column);
    out += i ? " " : "";
    out += prop.Name();
    out += "=" + DumpCell(storage, 0, prop, 0);
  }
  delete structure;
  return out + "]";
}

// Equal contents, or a failure that shows where they first differ.
inline ::testing::AssertionResult SameContents(const std::string& seen,
                                               const std::string& expected) {
  if (seen == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < seen.size() && at < expected.size() && seen[at] == expected[at]) ++at;
  size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure()
         << "contents differ at " << at << " (lengths " << seen.size() << ", "
         << expected.size() << ")\n  seen     ..." << seen.substr(from, 160)
         << "\n  expected ..." << expected.substr(from, 160);
}

}  // namespace dv7test

#endif  // DV7_TESTS_STORAGE_UTIL_H

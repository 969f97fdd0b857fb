// bytes.h -- byte vectors for the engine tests and the fuzz corpus writer: whole-file
// reads and writes, hex text, the variable-length integers and marks of the datafile
// layout, and a builder for datafiles laid out by hand.
//
// The encoders here are written apart from the engine's on purpose: a fixture built with
// the engine's own encoder would agree with it even where both are wrong.  Nothing here
// uses the test framework, so that the corpus writer can include it as it is.

#ifndef DV7_TESTS_BYTES_H
#define DV7_TESTS_BYTES_H

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "dv7.h"

namespace dv7test {

typedef std::vector<t7_byte> Bytes;

// Replaces the file at path by data; false when it cannot be opened, written or closed.
inline bool WriteFile(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

// The whole file at path; empty when it cannot be opened.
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

// Two hex digits a byte, separated by single spaces ("4A 4C 1A").
inline std::string Hex(const Bytes& data) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
    out += buf;
  }
  return out;
}

// Appends v as the file writes an integer: a negative value as a 0 byte and then ~v; the
// value in 7-bit groups, most significant first, the last group marked by bit 7.
inline void PushValue(Bytes& out, int v) {
  if (v < 0) {
    out.push_back(0);
    v = ~v;
  }
  t7_byte groups[5];
  int n = 0;
  unsigned u = (unsigned)v;
  do {
    groups[n++] = (t7_byte)(u & 0x7F);
    u >>= 7;
  } while (u != 0);
  while (n > 1) out.push_back(groups[--n]);
  out.push_back((t7_byte)(groups[0] | 0x80));
}

// Appends a column reference of a structure: the size, then the position unless the
// column is empty.
inline void PushRef(Bytes& out, int size, int position) {
  PushValue(out, size);
  if (size != 0) PushValue(out, position);
}

// Appends a text of a structure: its length, then its bytes without a terminator.
inline void PushText(Bytes& out, const char* text) {
  PushValue(out, (int)strlen(text));
  out.insert(out.end(), text, text + strlen(text));
}

// Where a column's bytes are in a datafile.
struct ColumnRef {
  int size;
  int position;
};

// A serialized sequence as a structure holds it: 0, the description when there is one
// (only the root's sequence, or an old-format stream, carries it), the row count, then a
// reference for each column in the order of the description.
inline Bytes Sequence(const char* description, int rows,
                      std::initializer_list<ColumnRef> columns) {
  Bytes out;
  PushValue(out, 0);
  if (description != nullptr) PushText(out, description);
  PushValue(out, rows);
  for (const ColumnRef& column : columns) PushRef(out, column.size, column.position);
  return out;
}

// A tail mark: 0x80, the length in 24 bits, the position in 32 bits, both most significant
// byte first.  A skip tail has length 0.
inline Bytes TailMark(int position, int length) {
  return Bytes{0x80,
               (t7_byte)(length >> 16),
               (t7_byte)(length >> 8),
               (t7_byte)length,
               (t7_byte)(position >> 24),
               (t7_byte)(position >> 16),
               (t7_byte)(position >> 8),
               (t7_byte)position};
}

// A header mark: the two byte-order letters, the kind and flags bytes, then the file's
// length in 32 bits, most significant byte first.
inline Bytes HeaderMark(t7_byte first, t7_byte second, t7_byte kind, t7_byte flags,
                        int length) {
  Bytes mark = TailMark(length, 0);
  mark[0] = first;
  mark[1] = second;
  mark[2] = kind;
  mark[3] = flags;
  return mark;
}

// Lays out a datafile by hand: eight bytes for the header, then the columns in the order
// they are added, then the structure and the marks that Finish or FinishOld put last.
class FileBuilder {
 public:
  FileBuilder() : file_(8, 0) {}

  // Appends bytes as a column; returns its position.
  int Column(const Bytes& bytes) {
    int at = (int)file_.size();
    file_.insert(file_.end(), bytes.begin(), bytes.end());
    return at;
  }
  // The bytes laid out so far; the header is still zero.
  const Bytes& Image() const { return file_; }
  // The current format: the root structure goes last, then a skip tail and the commit
  // tail; the header gets the byte-order letters given and the file's length.
  Bytes Finish(const Bytes& root, char first, char second) {
    int rootPos = Column(root);
    int tails = (int)file_.size();
    Put(TailMark(tails, 0));
    Put(TailMark(rootPos, (int)root.size()));
    Overwrite(HeaderMark((t7_byte)first, (t7_byte)second, 0x1A, 0, (int)file_.size()), 0);
    return file_;
  }
  // The old format: the structure stream goes last, then eight zero bytes (an end
  // without tails); the header holds the stream's position in little-endian order.
  Bytes FinishOld(const Bytes& stream) {
    int at = Column(stream);
    Put(Bytes(8, 0));
    Overwrite(Bytes{'J', 'L', 0x1A, 0x80, (t7_byte)at, (t7_byte)(at >> 8), (t7_byte)(at >> 16),
                    (t7_byte)(at >> 24)},
              0);
    return file_;
  }

 private:
  void Put(const Bytes& b) { file_.insert(file_.end(), b.begin(), b.end()); }
  void Overwrite(const Bytes& b, size_t at) {
    std::copy(b.begin(), b.end(), file_.begin() + at);
  }

  Bytes file_;
};

// A file of the structure "t[a[^]]" holding levels nested subviews of one row each: the
// root's t cell holds level 1, and the a cell of each level's row holds the next one.
// The old format lists each level's row count in its structure stream; the current
// format keeps each level's a column as a column of the file holding the serialized
// subview of its row, laid out from the deepest level up.
inline Bytes NestedOldFormat(int levels) {
  Bytes stream;
  PushValue(stream, 0);
  PushText(stream, "t[a[^]]");
  for (int i = 0; i < levels; ++i) PushValue(stream, 1);
  PushValue(stream, 0);  // the last level's a is empty
  FileBuilder fb;
  return fb.FinishOld(stream);
}

inline Bytes NestedCurrentFormat(int levels) {
  FileBuilder fb;
  Bytes last = {0x80, 0x80};  // 0, then no rows: the deepest a cell is empty
  int size = (int)last.size();
  int pos = fb.Column(last);
  for (int i = 0; i < levels; ++i) {
    Bytes level = Sequence(nullptr, 1, {{size, pos}});
    size = (int)level.size();
    pos = fb.Column(level);
  }
  return fb.Finish(Sequence("t[a[^]]", 1, {{size, pos}}), 'J', 'L');
}

}  // namespace dv7test

#endif  // DV7_TESTS_BYTES_H

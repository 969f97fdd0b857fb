// make_corpus.cpp -- writes the seed datafiles of the datafile fuzzer into a directory.
//
//   c++ -std=c++17 -Iinclude tests/fuzz/make_corpus.cpp BUILD/libdv7engine.a -lpthread
//       -o /tmp/make_corpus
//   /tmp/make_corpus tests/fuzz/corpus
//
// Each seed is small (a few KB at most) and valid, and together they cover the column
// formats, memo items, subviews, extend-mode segments, a datafile inside another file,
// the other byte order, the old format and a serialized stream.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "dv7.h"

namespace {

typedef std::vector<t7_byte> Bytes;

std::string dir;

Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back((t7_byte)c);
  fclose(f);
  return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

std::string Path(const char* name) { return dir + "/" + name; }

void Fill(c7_View t, int rows, bool memo) {
  const c7_IntProp pI("i");
  const c7_LongProp pL("l");
  const c7_FloatProp pF("f");
  const c7_DoubleProp pD("d");
  const c7_StringProp pS("s");
  const c7_BytesProp pB("b");
  const c7_ViewProp pSub("sub");
  const c7_IntProp pK("k");
  t.SetSize(rows);
  for (int r = 0; r < rows; ++r) {
    pI(t[r]) = r * 37 - 5;
    pL(t[r]) = (long long)r << 35;
    pF(t[r]) = r * 0.25f;
    pD(t[r]) = r / 7.0;
    std::string s = memo && r == 1 ? std::string(1500, 'm') : "s" + std::to_string(r);
    pS(t[r]) = s.c_str();
    t7_byte blob[4] = {(t7_byte)r, 0xFF, 0, 7};
    pB(t[r]) = c7_Bytes(blob, r % 5);
    c7_View sub = pSub(t[r]);
    sub.SetSize(r % 3);
    for (int k = 0; k < r % 3; ++k) pK(sub[k]) = k * r;
  }
}

const char* kTable = "t[i:I,l:L,f:F,d:D,s:S,b:B,sub[k:I]]";

void Committed(const char* name, int mode, int commits) {
  std::string path = Path(name);
  remove(path.c_str());
  for (int n = 0; n < commits; ++n) {
    c7_Storage s(path.c_str(), mode);
    Fill(s.GetAs(kTable), 5 + n * 3, n == 0);
    if (n == 1) s.GetAs("u[w:S,x:I]");
    s.Commit();
  }
}

void PushValue(Bytes& out, int v) {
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

// The old format by hand: t[i:I,s:S,b:B,m:M] with two rows.
void OldFormat() {
  Bytes f(8, 0);
  auto column = [&f](const Bytes& b) {
    int at = (int)f.size();
    f.insert(f.end(), b.begin(), b.end());
    return at;
  };
  int i = column({0xE8, 0x03, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF});
  int s = column({'a', 'b', 0, 0});
  int bd = column({'X', 'Y', 'Z', 'Q'});
  int bs = column({3, 1});
  int hello = column({'h', 'e', 'l', 'l', 'o'});
  int ms = column({5, 0});
  int mp = column({(t7_byte)hello, 0});
  Bytes st;
  PushValue(st, 0);
  const char* desc = "t[i:I,s:S,b:B,m:M]";
  PushValue(st, (int)strlen(desc));
  st.insert(st.end(), desc, desc + strlen(desc));
  PushValue(st, 2);
  for (int v : {8, i, 4, s, 4, bd, 2, bs, 2, ms, 2, mp}) PushValue(st, v);
  int at = column(st);
  f.insert(f.end(), 8, 0);
  Bytes header = {'J', 'L', 0x1A, 0x80, (t7_byte)at, (t7_byte)(at >> 8), 0, 0};
  std::copy(header.begin(), header.end(), f.begin());
  WriteFile(Path("old_format.dat"), f);
}

// Big-endian data (header L, J): t[x:I] with 1000 and -2 at 16 bits.
void OtherByteOrder() {
  Bytes f = {'L', 'J', 0x1A, 0, 0, 0, 0, 0};
  f.insert(f.end(), {0x03, 0xE8, 0xFF, 0xFE});  // x at 8
  f.insert(f.end(), {0x80, 0x82, 0x84, 0x88});  // subview column at 12
  Bytes root = {0x80, 0x86, 't', '[', 'x', ':', 'I', ']', 0x81, 0x84, 0x8C};  // at 16
  f.insert(f.end(), root.begin(), root.end());
  int tails = (int)f.size();
  f.insert(f.end(), {0x80, 0, 0, 0, 0, 0, 0, (t7_byte)tails});
  f.insert(f.end(), {0x80, 0, 0, (t7_byte)root.size(), 0, 0, 0, 16});
  f[7] = (t7_byte)f.size();
  WriteFile(Path("big_endian.dat"), f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  {
    c7_Storage s(Path("one_int.dat").c_str(), 1);
    c7_View t = s.GetAs("t[x:I]");
    t.SetSize(1);
    c7_IntProp("x")(t[0]) = 100;
    s.Commit();
  }
  Committed("table.dat", 1, 1);
  Committed("read_write_3.dat", 1, 3);
  Committed("extend_3.dat", 2, 3);
  // A datafile after foreign bytes.
  Bytes inner = ReadFile(Path("table.dat"));
  Bytes outer(300, 'J');
  outer.insert(outer.end(), inner.begin(), inner.end());
  WriteFile(Path("embedded.bin"), outer);
  // A serialized stream of a storage with two views.
  {
    c7_Storage s;
    Fill(s.GetAs(kTable), 6, false);
    s.GetAs("u[w:S,x:I]");
    FILE* f = fopen(Path("stream.bin").c_str(), "wb");
    c7_FileStream out(f, true);
    s.SaveTo(out);
  }
  OldFormat();
  OtherByteOrder();
  return 0;
}

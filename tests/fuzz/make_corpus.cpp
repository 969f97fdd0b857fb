// make_corpus.cpp -- writes the seed datafiles of the datafile fuzzer into a directory.
//
//   BUILD/make_corpus tests/fuzz/corpus
//
// (built with the tests; the files it writes are the same on every run).
//
// Each seed is small (a few KB at most) and valid, and together they cover the column
// formats, memo items, subviews, extend-mode segments, a datafile inside another file,
// the other byte order, the old format and a serialized stream, and the limits: subviews
// of a recursive structure nested far deeper than a tree may grow (in both formats),
// views that declare row counts near the 32-bit limit, and subviews whose rows all name
// the same stored bytes.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dv7.h"
#include "tests/engine/support/bytes.h"

namespace {

using namespace dv7test;

std::string dir;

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

// The old format by hand: t[i:I,s:S,b:B,m:M] with two rows.
void OldFormat() {
  FileBuilder fb;
  int i = fb.Column({0xE8, 0x03, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF});
  int s = fb.Column({'a', 'b', 0, 0});
  int bd = fb.Column({'X', 'Y', 'Z', 'Q'});
  int bs = fb.Column({3, 1});
  int hello = fb.Column({'h', 'e', 'l', 'l', 'o'});
  int ms = fb.Column({5, 0});
  int mp = fb.Column({(t7_byte)hello, 0});
  Bytes st =
      Sequence("t[i:I,s:S,b:B,m:M]", 2, {{8, i}, {4, s}, {4, bd}, {2, bs}, {2, ms}, {2, mp}});
  WriteFile(Path("old_format.dat"), fb.FinishOld(st));
}

// Big-endian data (header L, J): t[x:I] with 1000 and -2 at 16 bits.
void OtherByteOrder() {
  FileBuilder fb;
  int x = fb.Column({0x03, 0xE8, 0xFF, 0xFE});
  Bytes sub = Sequence(nullptr, 2, {{4, x}});  // t's two rows
  int subPos = fb.Column(sub);
  Bytes root = Sequence("t[x:I]", 1, {{(int)sub.size(), subPos}});
  WriteFile(Path("big_endian.dat"), fb.Finish(root, 'L', 'J'));
}

// t[x:I] whose one view declares 2^31 - 1 rows, held by a column of width 0 (no bytes),
// and u[y:I] whose view declares 2^30 rows with 4 bytes of values.
void HugeRowCounts() {
  FileBuilder fb;
  int values = fb.Column({1, 2, 3, 4});
  Bytes t = Sequence(nullptr, 0x7FFFFFFF, {{0, 0}});
  int tPos = fb.Column(t);
  Bytes u = Sequence(nullptr, 1 << 30, {{4, values}});
  int uPos = fb.Column(u);
  Bytes root = Sequence("t[x:I],u[y:I]", 1, {{(int)t.size(), tPos}, {(int)u.size(), uPos}});
  WriteFile(Path("huge_rows.dat"), fb.Finish(root, 'J', 'L'));
}

// Blocked views: a blocks view blocks[_B[k:I,s:S]] holding small blocks and their
// separator block, sound and in the ways a damaged or directly changed one goes wrong.
void BlockedViews() {
  const c7_ViewProp pBlock("_B");
  const c7_IntProp pK("k");
  const c7_StringProp pS("s");
  struct Seed {
    const char* name;
    const char* layout;
    std::vector<int> rows;  // rows of each block, the separator block last
  } seeds[] = {
      {"blocked_sound.dat", "blocks[_B[k:I,s:S]]", {3, 2, 4, 2}},
      {"blocked_separator_missing.dat", "blocks[_B[k:I,s:S]]", {3, 2, 4, 1}},
      {"blocked_separators_extra.dat", "blocks[_B[k:I,s:S]]", {3, 2, 5}},
      {"blocked_empty_blocks.dat", "blocks[_B[k:I,s:S]]", {0, 0, 0, 2}},
      {"blocked_one_row.dat", "blocks[_B[k:I,s:S]]", {4}},
      {"blocked_wrong_type.dat", "blocks[_B:I]", {}},
  };
  for (const Seed& seed : seeds) {
    std::string path = Path(seed.name);
    remove(path.c_str());
    c7_Storage s(path.c_str(), 1);
    c7_View blocks = s.GetAs(seed.layout);
    blocks.SetSize(seed.rows.empty() ? 3 : (int)seed.rows.size());
    int key = 0;
    for (size_t b = 0; b < seed.rows.size(); ++b) {
      c7_View block = pBlock(blocks[(int)b]);
      block.SetSize(seed.rows[b]);
      for (int r = 0; r < seed.rows[b]; ++r) {
        pK(block[r]) = key++;
        pS(block[r]) = ("r" + std::to_string(key)).c_str();
      }
    }
    s.Commit();
  }
}

// Hashed data with its stored map, damaged in one way each, for the keyed views: the map is
// met as a reader meets it, trusted only after it is checked.
//   hash_wrong_poly   the polynomial of another slot count
//   hash_full_map     every slot used, so no probe could end at an unused one
//   hash_rows_range   slots naming rows beyond the data
//   hash_stale        keys changed and a row removed in the data, bypassing the map (whose
//                     shape still passes every check)
//   hash_dup_keys     keys made equal in the data, a unique table naming each row once
const c7_IntProp pKey("k");
const c7_StringProp pVal("v");
const c7_IntProp pH("_H");
const c7_IntProp pR("_R");

void HashedFile(const char* name, int rows, void (*damage)(c7_View& data, c7_View& map)) {
  std::string path = Path(name);
  remove(path.c_str());
  c7_Storage s(path.c_str(), 1);
  c7_View data = s.GetAs("data[k:I,v:S]");
  c7_View map = s.GetAs("map[_H:I,_R:I]");
  {
    c7_View hashed = data.Hash(map, 1);
    for (int r = 0; r < rows; ++r) {
      c7_Row row;
      pKey(row) = r * 10;
      pVal(row) = ("v" + std::to_string(r)).c_str();
      hashed.Add(row);
    }
    hashed.RemoveAt(rows / 2);  // leaves a deleted slot
  }
  damage(data, map);
  s.Commit();
}

void HostileMaps() {
  HashedFile("hash_wrong_poly.dat", 12,
             [](c7_View&, c7_View& map) { pH(map[map.GetSize() - 1]) = 11; });
  HashedFile("hash_full_map.dat", 12, [](c7_View& data, c7_View& map) {
    // Every slot names a row, which takes more rows than slots: the rows repeat.
    int slots = map.GetSize() - 1;
    for (int i = 0; i < slots; ++i) {
      pR(map[i]) = i % data.GetSize();
      pH(map[i]) = 1000 + i;
    }
    pR(map[slots]) = 0;
  });
  HashedFile("hash_rows_range.dat", 12, [](c7_View& data, c7_View& map) {
    int slots = map.GetSize() - 1;
    for (int i = 0; i < slots; ++i)
      if (pR(map[i]) >= 0 && i % 2 == 0) pR(map[i]) = data.GetSize() + i;
    pR(map[0]) = 0x7FFFFFFF;
    pH(map[0]) = 77;
  });
  HashedFile("hash_stale.dat", 12, [](c7_View& data, c7_View&) {
    for (int r = 0; r < data.GetSize(); r += 3) pKey(data[r]) = pKey(data[r]) + 5;
    data.RemoveAt(1);
    c7_Row row;
    pKey(row) = 999;
    data.Add(row);
  });
  HashedFile("hash_dup_keys.dat", 12, [](c7_View& data, c7_View&) {
    for (int r = 0; r < data.GetSize(); ++r) pKey(data[r]) = r % 3;
  });
}

// "t[x:I,a[^]]" five levels deep, each row holding four rows, where all rows of a level
// name one x column and one column of the next level's subviews: 154 bytes describing
// 1364 rows, far more than a file of that size could hold if nothing were shared.
void SharedSubviews() {
  const int kFanout = 4;
  FileBuilder fb;
  int x = fb.Column({1, 2, 3, 4});
  Bytes level;
  for (int i = 0; i < kFanout; ++i) {
    PushValue(level, 0);  // the deepest level's a cells are empty
    PushValue(level, 0);
  }
  for (int depth = 0; depth < 5; ++depth) {
    ColumnRef below = {(int)level.size(), fb.Column(level)};
    int count = depth < 4 ? kFanout : 1;  // the last column is t's own, of one row
    level.clear();
    for (int i = 0; i < count; ++i) {
      Bytes one = Sequence(nullptr, kFanout, {{kFanout, x}, below});
      level.insert(level.end(), one.begin(), one.end());
    }
  }
  ColumnRef t = {(int)level.size(), fb.Column(level)};
  WriteFile(Path("shared_subviews.dat"), fb.Finish(Sequence("t[x:I,a[^]]", 1, {t}), 'J', 'L'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  {
    remove(Path("one_int.dat").c_str());  // else a second run would commit on top of it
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
  Bytes outer(300 + inner.size(), 'J');
  std::copy(inner.begin(), inner.end(), outer.begin() + 300);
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
  // Ten times as deep as a tree may grow: a few KB each.
  WriteFile(Path("deep_nested.dat"), NestedCurrentFormat(1000));
  WriteFile(Path("old_recursive.dat"), NestedOldFormat(1000));
  HugeRowCounts();
  BlockedViews();
  HostileMaps();
  SharedSubviews();
  return 0;
}

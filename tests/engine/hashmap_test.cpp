// Hashed views over data that is not a plain table of plain keys: derived data views,
// subview keys, and data too large for any table.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dv7.h"
#include "engine/custom.h"
#include "engine/remap.h"
#include "support/bytes.h"
#include "support/temp_dir.h"
#include "support/views.h"

namespace {

const c7_IntProp pK("k");
const c7_StringProp pV("v");
const c7_IntProp pX("x");
const c7_ViewProp pSub("sub");

c7_HashViewer& ViewerOf(const c7_View& hashed) {
  return *static_cast<c7_HashViewer*>(static_cast<c7_CustomSeq*>(hashed._seq)->Viewer());
}

// The table is part of the datafile: for these ten keys it is exactly this, slot by slot
// ("_H", "_R"), then the polynomial of 16 slots and no deleted slot.  Built at once over
// the rows, and grown row by row through inserts, it is the same.
TEST(HashMapTest, TableOfTenKeysIsFixed) {
  const int keys[] = {5, -3, 77, 1000000, 0, 12, 9, 4096, -70000, 31};
  const std::vector<std::pair<int, int>> expected = {
      {1205139039, 3}, {1903280590, 1}, {0, -1},        {0, -1},         {-1025831845, 2},
      {899912663, 8},  {0, -1},         {0, -1},        {1999691831, 6}, {0, -1},
      {0, -1},         {4, 4},          {156502723, 0}, {1342822548, 7}, {-747670015, 9},
      {1234600000, 5}, {19, 0},
  };
  const c7_IntProp pH("_H"), pR("_R");
  auto slots = [&](const c7_View& map) {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < map.GetSize(); ++i) out.push_back({pH(map[i]), pR(map[i])});
    return out;
  };
  c7_View data = (c7_View(pK), pV);
  for (int k : keys) {
    c7_Row row;
    pK(row) = k;
    data.Add(row);
  }
  c7_View built;
  data.Hash(built, 1);
  EXPECT_EQ(expected, slots(built));

  c7_View grown;
  c7_View hashed = c7_View(data.Clone()).Hash(grown, 1);
  for (int k : keys) {
    c7_Row row;
    pK(row) = k;
    hashed.Add(row);
  }
  EXPECT_EQ(expected, slots(grown));
}

// A hashed view of a derived view compares the derived view's rows, not the rows of the
// source at the same numbers: every key is found at its row of the sorted view, and a
// missing key is missing.
TEST(HashMapTest, DerivedDataComparesItsOwnRows) {
  c7_View source = (c7_View(pK), pV);
  const int keys[] = {40, 10, 30, 0, 20};
  for (int k : keys) {
    c7_Row row;
    pK(row) = k;
    pV(row) = ("v" + std::to_string(k)).c_str();
    source.Add(row);
  }
  struct Case {
    const char* what;
    c7_View data;
  } cases[] = {
      {"sorted", source.Sort()},
      {"sorted descending", source.SortOnReverse(c7_View(pK), c7_View(pK))},
      {"filtered", source.SelectRange(pK[15], pK[40])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c7_View map;
    c7_View hashed = c.data.Hash(map, 1);
    ASSERT_EQ(c.data.GetSize(), hashed.GetSize());
    c7_HashViewer& viewer = ViewerOf(hashed);
    for (int r = 0; r < c.data.GetSize(); ++r) {
      c7_Row key = pK[pK(c.data[r])];
      int count = 0;
      EXPECT_EQ(r, viewer.Lookup(&key, count)) << "key " << pK(c.data[r]);
      EXPECT_EQ(1, count);
    }
    for (int missing : {5, 15, 50}) {
      c7_Row key = pK[missing];
      int count = -1;
      viewer.Lookup(&key, count);
      EXPECT_EQ(0, count) << "key " << missing;
    }
  }
}

// A subview cell reads as the address of its object, so subview keys are found by their
// contents (the compare), not by those bytes: two equal subviews are one key, and many
// different subviews, which then share a hash, are each found and keep the table small.
TEST(HashMapTest, SubviewKeysGoByContents) {
  c7_View data = (c7_View(pSub), pV);
  c7_View map;
  c7_View hashed = data.Hash(map, 1);
  const int rows = 300;
  for (int i = 0; i < rows; ++i) {
    c7_Row row;
    pSub(row) = dv7test::IntView(pX, {i});
    pV(row) = ("v" + std::to_string(i)).c_str();
    hashed.Add(row);
  }
  ASSERT_EQ(rows, hashed.GetSize());
  EXPECT_LE(map.GetSize(), 4 * rows + 1);
  c7_HashViewer& viewer = ViewerOf(hashed);
  for (int i = 0; i < rows; i += 37) {
    c7_Row key;
    pSub(key) = dv7test::IntView(pX, {i});
    int count = 0;
    int row = viewer.Lookup(&key, count);
    EXPECT_EQ(1, count) << "key " << i;
    EXPECT_EQ(i, row);
  }
  // An equal subview replaces that row instead of adding one.
  c7_Row again;
  pSub(again) = dv7test::IntView(pX, {7});
  pV(again) = "again";
  hashed.Add(again);
  EXPECT_EQ(rows, hashed.GetSize());
  EXPECT_STREQ("again", pV(data[7]));
}

// A view declaring 2^31 - 1 rows (a column of width 0 holds them in no bytes) is beyond
// any table: the viewer keeps no table, and a search leaves the caller the whole range to
// scan instead of probing outside the map.
TEST(HashMapTest, DataBeyondAnyTableIsScanned) {
  using namespace dv7test;
  FileBuilder fb;
  Bytes t = Sequence(nullptr, 0x7FFFFFFF, {{0, 0}});
  int tPos = fb.Column(t);
  Bytes image = fb.Finish(Sequence("t[x:I]", 1, {{(int)t.size(), tPos}}), 'J', 'L');
  c7_StreamStrategy* strategy = new c7_StreamStrategy((int)image.size());
  strategy->DataWrite(0, image.data(), (int)image.size());
  c7_Storage storage(*strategy, true, 0);
  c7_View data = storage.View("t");
  ASSERT_EQ(0x7FFFFFFF, data.GetSize());

  c7_View map;
  c7_View hashed = data.Hash(map, 1);
  c7_HashViewer& viewer = ViewerOf(hashed);
  EXPECT_EQ(0, viewer.NumSlots());
  c7_Row key = pX[0];
  int count = 0;
  EXPECT_EQ(-1, viewer.Lookup(&key, count));
  int pos = 0, span = hashed.GetSize();
  EXPECT_EQ(0, hashed.RestrictSearch(key, pos, span));
  EXPECT_EQ(0, pos);
  EXPECT_EQ(0x7FFFFFFF, span);
}

// A rollback leaves views of the old tables with their rows but without their stored
// columns, so the data has fewer columns than the viewer's key.  Every operation of the
// hashed view then works on the columns that are left and never reads past them.
TEST(HashMapTest, DataThatLostItsColumnsIsNeverReadPastThem) {
  dv7test::TempDir dir;
  std::string path = dir.File("lost.dat");
  c7_Storage storage(path.c_str(), 1);
  c7_View data = storage.GetAs("data[k:I,v:S]");
  c7_View hashed = data.Hash(storage.GetAs("map[_H:I,_R:I]"), 2);
  for (int i = 0; i < 10; ++i) {
    c7_Row row = pK[i];
    pV(row) = "v";
    hashed.Add(row);
  }
  ASSERT_TRUE(storage.Commit());
  hashed.Add(pK[99]);
  ASSERT_TRUE(storage.Rollback());
  ASSERT_EQ(0, data.NumProperties());
  ASSERT_EQ(11, hashed.GetSize());

  EXPECT_EQ(-1, hashed.Find(pK[3]));
  int count = 0;
  c7_Row key = pK[3];
  ViewerOf(hashed).Lookup(&key, count);
  hashed.Add(pK[5]);
  EXPECT_EQ(12, hashed.GetSize());
  pK(hashed[0]) = 7;
  pV(hashed[1]) = "w";
  hashed.RemoveAt(2, 3);
  EXPECT_EQ(9, hashed.GetSize());
  EXPECT_EQ(9, data.GetSize());
}

}  // namespace

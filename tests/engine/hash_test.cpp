// Hashed views: the hash, the table kept in a map view, and maps that cannot be trusted.

#include "engine/remap.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dv7.h"
#include "engine/custom.h"
#include "support/temp_dir.h"
#include "support/views.h"

namespace {

const c7_IntProp pK("k");
const c7_StringProp pV("v");
const c7_IntProp pH("_H");
const c7_IntProp pR("_R");

c7_HashViewer& ViewerOf(const c7_View& hashed) {
  return *static_cast<c7_HashViewer*>(static_cast<c7_CustomSeq*>(hashed._seq)->Viewer());
}

// What is wrong with map as the table of data keyed on its first column ("" when
// nothing): every slot mark, the polynomial, one used slot per row, the spare count.
std::string MapFault(const c7_View& data, const c7_View& map) {
  static const int kPolys[] = {7, 11, 19, 37, 67, 131, 285, 529, 1033, 2053, 4179, 8219};
  const int kSizes = 12;
  int slots = map.GetSize() - 1;
  int k = 0;
  while (k < kSizes && (4 << k) < slots) ++k;
  if (k == kSizes || (4 << k) != slots) return "slot count " + std::to_string(slots);
  if (pH(map[slots]) != kPolys[k]) return "polynomial " + std::to_string(pH(map[slots]));
  std::vector<int> seen(data.GetSize(), 0);
  int deleted = 0, unused = 0;
  for (int i = 0; i < slots; ++i) {
    int row = pR(map[i]), hash = pH(map[i]);
    if (row >= data.GetSize()) return "slot " + std::to_string(i) + " row out of range";
    if (row >= 0) {
      ++seen[row];
    } else if (hash < 0) {
      ++deleted;
    } else if (hash == 0) {
      ++unused;
    } else {
      return "slot " + std::to_string(i) + " unmarked";
    }
  }
  for (int r = 0; r < data.GetSize(); ++r)
    if (seen[r] != 1) return "row " + std::to_string(r) + " in " + std::to_string(seen[r]);
  if (deleted != pR(map[slots])) return "spare count";
  if (unused == 0) return "no unused slot";
  return "";
}

c7_Row Entry(int key, const char* text) {
  c7_Row row;
  pK(row) = key;
  pV(row) = text;
  return row;
}

// Every key below keys is found at its model row through the viewer's lookup, Find,
// RestrictSearch and a filter on the key, and one the model lacks is absent at once.
void ExpectLookups(c7_View& hashed, c7_HashViewer& viewer,
                   const std::vector<std::pair<int, std::string>>& rows, int keys) {
  std::map<int, int> rowOf;
  for (int r = 0; r < (int)rows.size(); ++r) rowOf[rows[r].first] = r;
  for (int key = 0; key < keys; ++key) {
    int count = -1;
    c7_Row probe = pK[key];
    int row = viewer.Lookup(&probe, count);
    auto it = rowOf.find(key);
    int from = 0, span = hashed.GetSize();
    int restricted = hashed.RestrictSearch(probe, from, span);
    c7_View selected = hashed.Select(probe);
    if (it == rowOf.end()) {
      ASSERT_EQ(0, count) << key;
      ASSERT_EQ(-1, hashed.Find(probe));
      ASSERT_EQ(-1, restricted) << key;
      ASSERT_EQ(0, selected.GetSize()) << key;
    } else {
      ASSERT_EQ(1, count) << key;
      ASSERT_EQ(it->second, row) << key;
      ASSERT_EQ(row, hashed.Find(probe));
      ASSERT_EQ(0, restricted) << key;
      ASSERT_EQ(row, from) << key;
      ASSERT_EQ(1, span) << key;
      ASSERT_EQ(1, selected.GetSize()) << key;
      ASSERT_EQ(key, pK(selected[0])) << key;
    }
  }
}

TEST(HashTest, FixedHashValues) {
  c7_View data = (c7_View(pK), pV);
  c7_View hashed = data.Hash(c7_View(), 1);
  c7_HashViewer& viewer = ViewerOf(hashed);

  // The integer 1 as bytes 01 00 00 00 on every host: a value stored tables depend on.
  c7_Row one = pK[1];
  EXPECT_EQ(-1686686369, viewer.CalcHash(&one));

  // A key row without the key column gives no bytes: a total of 0, which reads as -1.
  c7_Row other = pV["x"];
  EXPECT_EQ(-1, viewer.CalcHash(&other));

  // An empty string is its terminating zero byte: 0 * 1000003 ^ 0 ^ size 1 gives 1.
  c7_View texts = (c7_View(pV), pK);
  c7_View textsHashed = texts.Hash(c7_View(), 1);
  c7_HashViewer& textViewer = ViewerOf(textsHashed);
  c7_Row empty = pV[""];
  EXPECT_EQ(1, textViewer.CalcHash(&empty));
}

TEST(HashTest, TableGrowsAtTwoThirds) {
  c7_View data = (c7_View(pK), pV);
  c7_View map;
  c7_View hashed = data.Hash(map, 1);
  ASSERT_EQ(5, map.GetSize());
  EXPECT_EQ(7, pH(map[4]));
  EXPECT_EQ(0, pR(map[4]));
  struct Step {
    int key;
    int mapRows;
    int poly;
  } steps[] = {{10, 5, 7}, {20, 5, 7}, {30, 9, 11}, {40, 9, 11}, {50, 9, 11}, {60, 17, 19}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    c7_Row row;
    pK(row) = step.key;
    pV(row) = "x";
    hashed.Add(row);
    EXPECT_EQ(step.mapRows, map.GetSize());
    EXPECT_EQ(step.poly, pH(map[map.GetSize() - 1]));
    EXPECT_EQ("", MapFault(data, map));
  }

  // An existing key replaces its row.
  c7_Row again;
  pK(again) = 20;
  pV(again) = "new";
  hashed.Add(again);
  EXPECT_EQ(6, data.GetSize());
  EXPECT_EQ((std::vector<std::string>{"x", "new", "x", "x", "x", "x"}),
            dv7test::Strings(data, pV));

  // Key of row 5 set to row 2's: row 2 goes, the changed row is row 4.
  pK(hashed[5]) = 30;
  EXPECT_EQ((std::vector<int>{10, 20, 40, 50, 30}), dv7test::Ints(data, pK));
  EXPECT_EQ(4, hashed.Find(pK[30]));
  EXPECT_EQ("", MapFault(data, map));

  // 5 rows are below a third of 16 slots: the table shrinks to 8 before the removal;
  // 4 rows are not below a third of 8.
  hashed.RemoveAt(0);
  EXPECT_EQ(9, map.GetSize());
  EXPECT_EQ(11, pH(map[8]));
  hashed.RemoveAt(0);
  EXPECT_EQ(9, map.GetSize());
  EXPECT_EQ("", MapFault(data, map));
}

// Random changes through a hashed view of data against a model of its rows, checked
// after every step; rows is the model, on entry the rows data already holds.
void RunHashModel(c7_View& data, c7_View& map, unsigned seed, int steps,
                  std::vector<std::pair<int, std::string>>& rows) {
  std::mt19937 random(seed);
  c7_View hashed = data.Hash(map, 1);
  c7_HashViewer& viewer = ViewerOf(hashed);
  std::map<int, std::string> byKey;
  const int kKeys = 40;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int size = (int)rows.size();
    int op = random() % 10;
    std::string text = "t" + std::to_string(random() % 1000);
    if (op < 4 || size == 0) {  // insert
      int key = random() % kKeys;
      int pos = random() % (size + 1);
      c7_Row row;
      pK(row) = key;
      pV(row) = text.c_str();
      hashed.InsertAt(pos, row);
      bool found = false;
      for (auto& r : rows)
        if (r.first == key) {
          r.second = text;
          found = true;
        }
      if (!found) rows.insert(rows.begin() + pos, {key, text});
    } else if (op < 6) {  // remove
      int pos = random() % size;
      hashed.RemoveAt(pos);
      rows.erase(rows.begin() + pos);
    } else if (op < 8) {  // key change
      int pos = random() % size;
      int key = random() % kKeys;
      pK(hashed[pos]) = key;
      if (rows[pos].first != key) {
        rows[pos].first = key;
        for (int j = 0; j < size; ++j)
          if (j != pos && rows[j].first == key) {
            rows.erase(rows.begin() + j);
            break;
          }
      }
    } else {  // non-key change
      int pos = random() % size;
      pV(hashed[pos]) = text.c_str();
      rows[pos].second = text;
    }
    byKey.clear();
    for (auto& r : rows) byKey[r.first] = r.second;
    ASSERT_EQ(rows.size(), byKey.size()) << "keys not unique in the model";

    ASSERT_EQ((int)rows.size(), hashed.GetSize());
    for (int r = 0; r < (int)rows.size(); ++r) {
      ASSERT_EQ(rows[r].first, pK(hashed[r]));
      ASSERT_EQ(rows[r].second, std::string(pV(hashed[r])));
    }
    ASSERT_EQ("", MapFault(data, map));
    ExpectLookups(hashed, viewer, rows, kKeys);
  }
}

TEST(HashTest, ModelOfRandomChanges) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    c7_View data = (c7_View(pK), pV);
    c7_View map;
    std::vector<std::pair<int, std::string>> rows;
    RunHashModel(data, map, seed, 600, rows);
  }
}

// The same with the data kept as a blocked view, whose rows live in a stored view of
// blocks: the hashed view sees one flat table and its probes, inserts and removals
// land in the right blocks.  Enough rows to split blocks.
TEST(HashTest, ModelOnABlockedView) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs("blocks[_B[k:I,v:S]]");
  c7_View data = blocks.Blocked();
  c7_View map = storage.GetAs("map[_H:I,_R:I]");
  std::vector<std::pair<int, std::string>> rows;
  // Many distinct keys first, so that the table is large and the blocks split.
  c7_View hashed = data.Hash(map, 1);
  for (int key = 1000; key < 3500; ++key) {
    hashed.Add(Entry(key, "bulk"));
    rows.push_back({key, "bulk"});
  }
  ASSERT_GT(blocks.GetSize(), 3);
  ASSERT_EQ("", MapFault(data, map));
  RunHashModel(data, map, 5, 300, rows);
}

// Hashed views on plain and on blocked data, committed and reopened in both datafile
// modes: the stored map is used as it was left and the changes go on from there.
TEST(HashTest, ModelThroughCommitAndReopen) {
  for (int mode = 1; mode <= 2; ++mode) {
    for (bool blocked : {false, true}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + (blocked ? " blocked" : " plain"));
      dv7test::TempDir dir;
      std::string path = dir.File("hashed.dat");
      const char* layout = blocked ? "data[_B[k:I,v:S]]" : "data[k:I,v:S]";
      std::vector<std::pair<int, std::string>> rows;
      std::vector<int> hashes;
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        c7_Storage storage(path.c_str(), mode);
        c7_View stored = storage.GetAs(layout);
        c7_View data = blocked ? stored.Blocked() : stored;
        c7_View map = storage.GetAs("map[_H:I,_R:I]");
        if (round > 0) {
          // What was committed comes back, map included, before anything changes.
          EXPECT_EQ(hashes, dv7test::Ints(map, pH));
          c7_View hashed = data.Hash(map, 1);
          EXPECT_EQ(hashes, dv7test::Ints(map, pH));
          ASSERT_EQ((int)rows.size(), hashed.GetSize());
          for (int r = 0; r < (int)rows.size(); ++r) ASSERT_EQ(rows[r].first, pK(hashed[r]));
          ExpectLookups(hashed, ViewerOf(hashed), rows, 40);
        }
        RunHashModel(data, map, 10 * mode + round, 200, rows);
        hashes = dv7test::Ints(map, pH);
        ASSERT_TRUE(storage.Commit());
      }
    }
  }
}

// Fills data and its map through a hashed view: keys 0, 10, ... 70, then two removed,
// which leaves deleted slots a rebuild would clear.
void FillWithDeletedSlots(c7_View& data, c7_View& map) {
  c7_View hashed = data.Hash(map, 1);
  for (int i = 0; i < 8; ++i) {
    c7_Row row;
    pK(row) = i * 10;
    pV(row) = ("v" + std::to_string(i)).c_str();
    hashed.Add(row);
  }
  hashed.RemoveAt(3);
  hashed.RemoveAt(3);
}

TEST(HashTest, StoredMapIsUsedWithoutRebuild) {
  dv7test::TempDir dir;
  std::string path = dir.File("hash.dat");
  std::vector<int> hashes, rowsOf;
  {
    c7_Storage storage(path.c_str(), 1);
    c7_View data = storage.GetAs("data[k:I,v:S]");
    c7_View map = storage.GetAs("map[_H:I,_R:I]");
    FillWithDeletedSlots(data, map);
    ASSERT_EQ("", MapFault(data, map));
    ASSERT_GT(pR(map[map.GetSize() - 1]), 0);  // deleted slots to tell a rebuild by
    hashes = dv7test::Ints(map, pH);
    rowsOf = dv7test::Ints(map, pR);
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage storage(path.c_str(), 0);
  c7_View data = storage.View("data");
  c7_View map = storage.View("map");
  c7_View hashed = data.Hash(map, 1);
  EXPECT_EQ(hashes, dv7test::Ints(map, pH));
  EXPECT_EQ(rowsOf, dv7test::Ints(map, pR));
  EXPECT_EQ((std::vector<int>{0, 10, 20, 50, 60, 70}), dv7test::Ints(hashed, pK));
  for (int r = 0; r < data.GetSize(); ++r) EXPECT_EQ(r, hashed.Find(pK[pK(data[r])]));
  EXPECT_EQ(-1, hashed.Find(pK[30]));
}

// A stored map that does not fit its data is rebuilt on open, whatever is wrong with it.
TEST(HashTest, UntrustworthyMapIsRebuilt) {
  struct Damage {
    const char* what;
    void (*apply)(c7_View& data, c7_View& map);
  } cases[] = {
      {"polynomial of another size", [](c7_View&, c7_View& map) { pH(map[16]) = 11; }},
      {"slot count not a power of two", [](c7_View&, c7_View& map) { map.SetSize(16); }},
      {"row beyond the data",
       [](c7_View& data, c7_View& map) {
         for (int i = 0; i < 16; ++i)
           if (pR(map[i]) == 0) pR(map[i]) = data.GetSize() + 5;
       }},
      {"row in two slots",
       [](c7_View&, c7_View& map) {
         int first = -1;
         for (int i = 0; i < 16; ++i)
           if (pR(map[i]) >= 0) {
             if (first < 0) {
               first = pR(map[i]);
             } else {
               pR(map[i]) = first;
               break;
             }
           }
       }},
      {"data row added directly",
       [](c7_View& data, c7_View&) {
         c7_Row row;
         pK(row) = 99;
         data.Add(row);
       }},
      {"data row removed directly", [](c7_View& data, c7_View&) { data.RemoveAt(0); }},
      {"spare count off", [](c7_View&, c7_View& map) { pR(map[16]) = 0; }},
      {"no unused slot for a probe to end on",
       [](c7_View&, c7_View& map) {
         int deleted = 0;
         for (int i = 0; i < 16; ++i)
           if (pR(map[i]) < 0) {
             pH(map[i]) = -1;
             ++deleted;
           }
         pR(map[16]) = deleted;
       }},
      {"free slot with a hash",
       [](c7_View&, c7_View& map) {
         for (int i = 0; i < 16; ++i)
           if (pR(map[i]) < 0 && pH(map[i]) == 0) {
             pH(map[i]) = 5;
             break;
           }
       }},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.what);
    c7_View data = (c7_View(pK), pV);
    c7_View map;
    FillWithDeletedSlots(data, map);
    ASSERT_EQ(17, map.GetSize());
    ASSERT_EQ("", MapFault(data, map));
    damage.apply(data, map);
    ASSERT_NE("", MapFault(data, map));

    c7_View hashed = data.Hash(map, 1);
    EXPECT_EQ("", MapFault(data, map));
    EXPECT_EQ(0, pR(map[map.GetSize() - 1]));  // a rebuild leaves no deleted slot
    for (int r = 0; r < data.GetSize(); ++r) EXPECT_EQ(r, hashed.Find(pK[pK(data[r])]));
  }
}

// Maps whose shape passes every check but whose slots hold the hashes of other keys: a
// key changed in the data directly, or a table built on another number of key columns.
// Trusted, they would hide rows from searches; they are rebuilt, and every key is found.
TEST(HashTest, MapOfOtherKeysIsRebuilt) {
  {
    SCOPED_TRACE("key changed in the data directly");
    c7_View data = (c7_View(pK), pV);
    c7_View map;
    FillWithDeletedSlots(data, map);
    pK(data[2]) = 12345;
    ASSERT_EQ("", MapFault(data, map));
    c7_View hashed = data.Hash(map, 1);
    EXPECT_EQ(0, pR(map[map.GetSize() - 1]));  // a rebuild leaves no deleted slot
    EXPECT_EQ(2, hashed.Find(pK[12345]));
    for (int r = 0; r < data.GetSize(); ++r) EXPECT_EQ(r, hashed.Find(pK[pK(data[r])]));
  }
  {
    SCOPED_TRACE("table of two key columns used for one");
    c7_View data = (c7_View(pK), pV);
    c7_View map;
    {
      c7_View both = data.Hash(map, 2);
      for (int i = 0; i < 8; ++i) both.Add(Entry(i * 10, ("v" + std::to_string(i)).c_str()));
    }
    ASSERT_EQ("", MapFault(data, map));
    c7_View hashed = data.Hash(map, 1);
    for (int r = 0; r < data.GetSize(); ++r) EXPECT_EQ(r, hashed.Find(pK[pK(data[r])]));
  }
}

// A map that passes every check but holds the wrong rows (two used slots swapped) can
// make keys look absent, but never names a row with another key.
TEST(HashTest, MisplacedSlotsNeverGiveWrongRows) {
  c7_View data = (c7_View(pK), pV);
  c7_View map;
  FillWithDeletedSlots(data, map);
  int a = -1, b = -1;
  for (int i = 0; i < 16; ++i)
    if (pR(map[i]) >= 0) {
      if (a < 0) {
        a = i;
      } else {
        b = i;
      }
    }
  ASSERT_GE(b, 0);
  int rowA = pR(map[a]);
  pR(map[a]) = pR(map[b]);
  pR(map[b]) = rowA;
  c7_View hashed = data.Hash(map, 1);
  c7_HashViewer& viewer = ViewerOf(hashed);
  for (int key = 0; key < 100; ++key) {
    c7_Row probe = pK[key];
    int count = 0;
    int row = viewer.Lookup(&probe, count);
    if (count > 0) {
      EXPECT_EQ(key, pK(data[row]));
    }
  }
}

// A stored map is checked against hashes taken down the key columns of the data, each
// kind of column its own way (packed integers at every width, other numbers, text, bytes,
// two key columns): a map that fits is trusted as it was committed, deleted slots and
// all, and one whose data had a key changed directly is rebuilt, after which every key
// is found.  Keys are given as c7_Rows and as rows of the data itself.
TEST(HashTest, StoredMapsOfEveryKeyKindAreCheckedByTheirHashes) {
  const c7_IntProp pI("i");
  const c7_LongProp pL("l");
  const c7_FloatProp pF("f");
  const c7_DoubleProp pD("d");
  const c7_StringProp pS("s");
  const c7_BytesProp pB("b");
  struct Case {
    const char* what;
    const char* layout;
    int keyCount;
    int rows;
    // Gives row the key number n (distinct numbers, distinct keys).
    std::function<void(c7_Row& row, int n)> key;
  } cases[] = {
      {"integers at 1 bit", "data[i:I,s:S]", 1, 2, [&](c7_Row& r, int n) { pI(r) = n; }},
      {"integers at 2 bits", "data[i:I,s:S]", 1, 4, [&](c7_Row& r, int n) { pI(r) = n; }},
      {"integers at 4 bits", "data[i:I,s:S]", 1, 16, [&](c7_Row& r, int n) { pI(r) = n; }},
      {"integers at 8 bits", "data[i:I,s:S]", 1, 200,
       [&](c7_Row& r, int n) { pI(r) = n - 100; }},
      {"integers at 16 bits", "data[i:I,s:S]", 1, 300,
       [&](c7_Row& r, int n) { pI(r) = (n - 150) * 200; }},
      {"integers at 32 bits", "data[i:I,s:S]", 1, 300,
       [&](c7_Row& r, int n) { pI(r) = n * 7000001 - 1000000000; }},
      {"floats", "data[f:F,s:S]", 1, 100, [&](c7_Row& r, int n) { pF(r) = n * 0.5f - 20; }},
      {"longs", "data[l:L,s:S]", 1, 100,
       [&](c7_Row& r, int n) { pL(r) = ((long long)n << 35) - n; }},
      {"doubles", "data[d:D,s:S]", 1, 100, [&](c7_Row& r, int n) { pD(r) = n / 3.0; }},
      {"texts, empty and longer than 200 bytes", "data[s:S,i:I]", 1, 60,
       [&](c7_Row& r, int n) {
         std::string text = n == 0 ? "" : "key" + std::to_string(n);
         if (n % 7 == 3) text += std::string(250, 'x');
         pS(r) = text.c_str();
       }},
      {"bytes with zero bytes inside", "data[b:B,i:I]", 1, 60,
       [&](c7_Row& r, int n) {
         std::string bytes = std::string(n % 4, '\0') + std::to_string(n);
         pB(r) = c7_Bytes(bytes.data(), (int)bytes.size(), true);
       }},
      {"an integer and a text", "data[i:I,s:S,d:D]", 2, 70,
       [&](c7_Row& r, int n) {
         pI(r) = n % 7;
         pS(r) = ("t" + std::to_string(n / 7)).c_str();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dv7test::TempDir dir;
    std::string path = dir.File("kinds.dat");
    auto keyRow = [&](int n) {
      c7_Row row;
      c.key(row, n);
      return row;
    };
    // The key numbers of the data rows, in row order: 0 .. rows + 1, less two removed.
    std::vector<int> numbers;
    std::vector<int> hashes, rowsOf;
    {
      c7_Storage storage(path.c_str(), 1);
      c7_View data = storage.GetAs(c.layout);
      c7_View map = storage.GetAs("map[_H:I,_R:I]");
      c7_View hashed = data.Hash(map, c.keyCount);
      for (int n = 0; n < c.rows + 2; ++n) {
        hashed.Add(keyRow(n));
        numbers.push_back(n);
      }
      hashed.RemoveAt(1);
      hashed.RemoveAt(0);
      numbers.erase(numbers.begin(), numbers.begin() + 2);
      ASSERT_EQ(c.rows, data.GetSize());
      ASSERT_GT(pR(map[map.GetSize() - 1]), 0);  // deleted slots to tell a rebuild by
      hashes = dv7test::Ints(map, pH);
      rowsOf = dv7test::Ints(map, pR);
      ASSERT_TRUE(storage.Commit());
    }
    c7_Storage storage(path.c_str(), 1);
    c7_View data = storage.View("data");
    c7_View map = storage.View("map");
    {
      c7_View hashed = data.Hash(map, c.keyCount);
      EXPECT_EQ(hashes, dv7test::Ints(map, pH));
      EXPECT_EQ(rowsOf, dv7test::Ints(map, pR));
      for (int r = 0; r < c.rows; ++r) {
        ASSERT_EQ(r, hashed.Find(keyRow(numbers[r]))) << r;
        ASSERT_EQ(r, hashed.Find(data[r])) << r;
      }
      EXPECT_EQ(-1, hashed.Find(keyRow(0)));
    }
    // Row 0 gets the key of number rows + 5 directly, behind the map's back: the map
    // still fits in shape, but not in its hashes.
    c7_Row changed = keyRow(c.rows + 5);
    for (int col = 0; col < c.keyCount; ++col) {
      c7_Bytes value;
      ASSERT_TRUE(c7_Reference(changed, data.NthProperty(col)).GetData(value));
      data.SetItem(0, col, value);
    }
    c7_View hashed = data.Hash(map, c.keyCount);
    EXPECT_EQ(0, pR(map[map.GetSize() - 1]));  // a rebuild leaves no deleted slot
    EXPECT_EQ(0, hashed.Find(changed));
    EXPECT_EQ(-1, hashed.Find(keyRow(numbers[0])));
    for (int r = 1; r < c.rows; ++r) ASSERT_EQ(r, hashed.Find(keyRow(numbers[r]))) << r;
  }
}

// Find takes its key from a row of any view: a c7_Row, a row of the very view searched
// (with texts over 8 bytes, which a column hands out from buffers of its own), of
// another table, of a derived and of a computed view.  Each gives the first match from
// start on, in a plain view with repeated rows and in a hashed one.
TEST(HashTest, FindTakesKeysFromRowsOfEveryKindOfView) {
  c7_Storage storage;
  const std::string tail(40, 'x');
  auto text = [&](int i) { return "text" + std::to_string(i) + tail; };
  c7_View data = storage.GetAs("data[k:I,v:S]");
  for (int i = 0; i < 30; ++i) data.Add(Entry(i % 10, text(i % 10).c_str()));
  c7_View keyed = storage.GetAs("keyed[k:I,v:S]");
  c7_View hashed = keyed.Hash(c7_View(), 1);
  for (int i = 0; i < 10; ++i) hashed.Add(Entry(i, text(i).c_str()));
  c7_View other = storage.GetAs("other[k:I,v:S]");
  other.Add(Entry(7, text(7).c_str()));
  c7_View sorted = data.SortOn(c7_View(pK));
  c7_Row byText = pV[text(4).c_str()];
  struct Case {
    const char* what;
    c7_RowRef key;
    int start;
    int plain;   // in data
    int inHash;  // in hashed
  } cases[] = {
      {"a c7_Row", byText, 0, 4, 4},
      {"a c7_Row, from past its first match", byText, 5, 14, -1},
      {"a row of the view searched", data[13], 0, 3, 3},
      {"a row of the view searched, from that row", data[13], 13, 13, -1},
      {"a row of another table", other[0], 0, 7, 7},
      {"a row of a derived view", sorted[5], 0, 1, 1},
      {"a row of a computed view", hashed[2], 1, 2, 2},
      {"a row of a computed view, from past it", hashed[2], 3, 12, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.plain, data.Find(c.key, c.start));
    EXPECT_EQ(c.inHash, hashed.Find(c.key, c.start));
  }
}

}  // namespace

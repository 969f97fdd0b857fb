// Views kept in key order (in the data, or through a map of row numbers) and read-only
// views: placement of inserts, replacement of equal keys, moves on key changes, searches
// that use the order, the map kept in step, and refused changes.

#include "engine/remap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "dv7.h"
#include "support/temp_dir.h"
#include "support/views.h"

namespace {

using dv7test::Ints;
using dv7test::Strings;

const c7_IntProp pKey("key");
const c7_StringProp pName("name");
const c7_IntProp pRow("row");

c7_Row Entry(int key, const char* name) {
  c7_Row row;
  pKey(row) = key;
  pName(row) = name;
  return row;
}

// An in-memory view (key, name) holding the given rows in the given order.
c7_View Table(const std::vector<std::pair<int, std::string>>& rows) {
  c7_View view = (pKey, pName);
  for (const auto& r : rows) view.Add(Entry(r.first, r.second.c_str()));
  return view;
}

// How many rows of view a search compared: a view whose every cell read is counted.
struct CountingViewer : c7_CustomViewer {
  CountingViewer(const c7_View& data, int* reads) : data(data), reads(reads) {}
  c7_View GetTemplate() override { return data.Clone(); }
  int GetSize() override { return data.GetSize(); }
  bool GetItem(int row, int col, c7_Bytes& buffer) override {
    ++*reads;
    return data.GetItem(row, col, buffer);
  }
  c7_View data;
  int* reads;
};

/////////////////////////////////////////////////////////////////////////////
// Ordered views

TEST(OrderedView, InsertsGoToTheirKeyPlaceWhateverPositionWasAsked) {
  c7_View data = (pKey, pName);
  c7_View ordered = data.Ordered(1);
  ordered.InsertAt(0, Entry(5, "five"));
  ordered.InsertAt(1, Entry(1, "one"));
  ordered.InsertAt(0, Entry(3, "three"));
  EXPECT_EQ(Ints(ordered, pKey), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(Strings(data, pName), (std::vector<std::string>{"one", "three", "five"}));
}

TEST(OrderedView, AnExistingKeyReplacesItsRow) {
  c7_View data = Table({{1, "a"}, {3, "b"}, {5, "c"}});
  c7_View ordered = data.Ordered();
  ordered.Add(Entry(3, "new"));
  EXPECT_EQ(ordered.GetSize(), 3);
  EXPECT_EQ(Strings(data, pName), (std::vector<std::string>{"a", "new", "c"}));
}

TEST(OrderedView, KeyChangesMoveTheRowOrReplaceTheOneWithThatKey) {
  struct Case {
    int newKey;
    std::vector<int> keys;
    std::vector<std::string> names;
  } cases[] = {
      {9, {3, 5, 9}, {"b", "c", "a"}},  // to the end
      {4, {3, 4, 5}, {"b", "a", "c"}},  // between
      {1, {1, 3, 5}, {"a", "b", "c"}},  // unchanged
      {5, {3, 5}, {"b", "a"}},          // onto an existing key: that row goes
  };
  for (const Case& c : cases) {
    c7_View data = Table({{1, "a"}, {3, "b"}, {5, "c"}});
    c7_View ordered = data.Ordered();
    pKey(ordered[0]) = c.newKey;
    EXPECT_EQ(Ints(ordered, pKey), c.keys) << "new key " << c.newKey;
    EXPECT_EQ(Strings(ordered, pName), c.names) << "new key " << c.newKey;
  }
}

TEST(OrderedView, NonKeyWritesStayInPlace) {
  c7_View data = Table({{1, "a"}, {3, "b"}});
  c7_View ordered = data.Ordered();
  pName(ordered[0]) = "z";
  EXPECT_EQ(Strings(data, pName), (std::vector<std::string>{"z", "b"}));
}

TEST(OrderedView, SearchesAreBinaryAndAMissingKeyFailsWithoutAScan) {
  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({2 * i, "x"});
  int reads = 0;
  c7_View counted(new CountingViewer(Table(rows), &reads));
  c7_View ordered = counted.Ordered();
  EXPECT_EQ(ordered.Find(pKey[701]), -1);
  EXPECT_LT(reads, 40);
  reads = 0;
  EXPECT_EQ(ordered.Find(pKey[702]), 351);
  EXPECT_LT(reads, 40);
}

TEST(OrderedView, ARowWithoutTheKeyGoesWhereTheEmptyKeySorts) {
  c7_View data = Table({{-2, "neg"}, {4, "four"}});
  c7_View ordered = data.Ordered();
  c7_Row bare;
  pName(bare) = "bare";
  ordered.Add(bare);
  EXPECT_EQ(Ints(ordered, pKey), (std::vector<int>{-2, 0, 4}));
  EXPECT_EQ(Strings(ordered, pName), (std::vector<std::string>{"neg", "bare", "four"}));
  // A search key without the key column cannot use the order: it is scanned.
  EXPECT_EQ(ordered.Find(pName["four"]), 2);
}

TEST(OrderedView, RemovalsGoToTheData) {
  c7_View data = Table({{1, "a"}, {3, "b"}, {5, "c"}});
  c7_View ordered = data.Ordered();
  ordered.RemoveAt(1);
  EXPECT_EQ(Ints(data, pKey), (std::vector<int>{1, 5}));
}

// Every search path finds key in an ordered view at expected (-1: absent): Find, the
// binary Search and Locate, RestrictSearch and a filter on the key.
::testing::AssertionResult SearchesAgree(c7_View& ordered, int key, int expected) {
  c7_Row probe = pKey[key];
  int found = ordered.Find(probe);
  if (found != expected) return ::testing::AssertionFailure() << "Find " << found;
  int pos = -1;
  int matches = ordered.Locate(probe, &pos);
  if (matches != (expected >= 0 ? 1 : 0) || (expected >= 0 && pos != expected))
    return ::testing::AssertionFailure() << "Locate " << matches << " at " << pos;
  int search = ordered.Search(probe);
  if (search != pos) return ::testing::AssertionFailure() << "Search " << search;
  int from = 0, count = ordered.GetSize();
  int restricted = ordered.RestrictSearch(probe, from, count);
  if (expected >= 0 ? (restricted != 0 || from != expected || count != 1) : restricted != -1)
    return ::testing::AssertionFailure()
           << "RestrictSearch " << restricted << " " << from << " " << count;
  c7_View selected = ordered.Select(probe);
  if (selected.GetSize() != (expected >= 0 ? 1 : 0) ||
      (expected >= 0 && pKey(selected[0]) != key))
    return ::testing::AssertionFailure() << "Select " << selected.GetSize();
  return ::testing::AssertionSuccess();
}

// Random inserts, removals, key and name changes and lookups on an ordered view of data,
// each checked against a map of key to name (the rows data holds on entry) after every
// step.
void RunOrderedModel(c7_View& data, unsigned seed, int steps,
                     std::map<int, std::string>& model) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  c7_View ordered = data.Ordered(1);
  for (int step = 0; step < steps; ++step) {
    int size = (int)model.size();
    int action = pick(10);
    int key = pick(200) - 50;
    std::string name = "n" + std::to_string(step);
    std::string what;
    if (action < 4 || size == 0) {
      what = "insert " + std::to_string(key);
      ordered.InsertAt(pick(size + 1), Entry(key, name.c_str()));
      model[key] = name;
    } else if (action < 5) {
      int at = pick(size);
      what = "remove row " + std::to_string(at);
      ordered.RemoveAt(at);
      model.erase(std::next(model.begin(), at));
    } else if (action < 7) {
      int at = pick(size);
      what = "key of row " + std::to_string(at) + " to " + std::to_string(key);
      pKey(ordered[at]) = key;
      auto it = std::next(model.begin(), at);
      std::string kept = it->second;
      model.erase(it);
      model[key] = kept;
    } else if (action < 8) {
      int at = pick(size);
      what = "name of row " + std::to_string(at);
      pName(ordered[at]) = name.c_str();
      std::next(model.begin(), at)->second = name;
    } else {
      what = "find " + std::to_string(key);
      auto it = model.find(key);
      int expected = it == model.end() ? -1 : (int)std::distance(model.begin(), it);
      ASSERT_TRUE(SearchesAgree(ordered, key, expected)) << "step " << step << ": " << what;
    }
    std::vector<int> keys;
    std::vector<std::string> names;
    for (const auto& e : model) {
      keys.push_back(e.first);
      names.push_back(e.second);
    }
    ASSERT_EQ(Ints(data, pKey), keys) << "step " << step << ": " << what;
    ASSERT_EQ(Strings(ordered, pName), names) << "step " << step << ": " << what;
  }
}

TEST(OrderedView, FollowsAModelMap) {
  c7_View data = (pKey, pName);
  std::map<int, std::string> model;
  RunOrderedModel(data, 7301, 3000, model);
}

// The same on a blocked view with enough rows to split its blocks: the order lives in
// the flat rows, and inserts and moves land in the right blocks.
TEST(OrderedView, FollowsAModelMapOnABlockedView) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs("blocks[_B[key:I,name:S]]");
  c7_View data = blocks.Blocked();
  std::map<int, std::string> model;
  for (int key = 1000; key < 4000; ++key) {
    data.Add(Entry(key, "bulk"));
    model[key] = "bulk";
  }
  ASSERT_GT(blocks.GetSize(), 3);
  RunOrderedModel(data, 7304, 1500, model);
}

// Ordered views on plain and on blocked data, committed and reopened in both datafile
// modes, going on changing after each reopen.
TEST(OrderedView, FollowsAModelThroughCommitAndReopen) {
  for (int mode = 1; mode <= 2; ++mode) {
    for (bool blocked : {false, true}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + (blocked ? " blocked" : " plain"));
      dv7test::TempDir dir;
      std::string path = dir.File("ordered.dat");
      const char* layout = blocked ? "data[_B[key:I,name:S]]" : "data[key:I,name:S]";
      std::map<int, std::string> model;
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        c7_Storage storage(path.c_str(), mode);
        c7_View stored = storage.GetAs(layout);
        c7_View data = blocked ? stored.Blocked() : stored;
        ASSERT_EQ((int)model.size(), data.GetSize());
        RunOrderedModel(data, 7310 + 10 * mode + round, 400, model);
        ASSERT_TRUE(storage.Commit());
      }
    }
  }
}

/////////////////////////////////////////////////////////////////////////////
// Indexed views

TEST(IndexedView, AnEmptyMapIsFilledWithRowNumbersInKeyOrder) {
  c7_View data = Table({{30, "c"}, {10, "a"}, {20, "b"}});
  c7_View map = pRow;
  c7_View indexed = data.Indexed(map, pKey, true);
  EXPECT_EQ(Ints(map, pRow), (std::vector<int>{1, 2, 0}));
  indexed.RemoveAt(1);
  EXPECT_EQ(Ints(map, pRow), (std::vector<int>{1, 0}));
  EXPECT_EQ(Ints(data, pKey), (std::vector<int>{30, 20}));
}

// The data is not in key order: searches must go through the map.
TEST(IndexedView, FindsKeysInUnsortedData) {
  c7_View data = Table({{50, "e"}, {10, "a"}, {40, "d"}, {20, "b"}, {30, "c"}});
  c7_View map = pRow;
  c7_View indexed = data.Indexed(map, pKey, true);
  const int expected[][2] = {{10, 1}, {20, 3}, {30, 4}, {40, 2}, {50, 0}, {35, -1}, {5, -1}};
  for (const auto& e : expected) EXPECT_EQ(indexed.Find(pKey[e[0]]), e[1]) << "key " << e[0];
}

TEST(IndexedView, UniqueInsertOverwritesAndNewKeysKeepTheMapInStep) {
  c7_View data = Table({{50, "e"}, {10, "a"}, {30, "c"}});
  c7_View map = pRow;
  c7_View indexed = data.Indexed(map, pKey, true);
  indexed.Add(Entry(30, "C"));
  indexed.Add(Entry(20, "b"));
  EXPECT_EQ(Ints(data, pKey), (std::vector<int>{50, 10, 30, 20}));
  EXPECT_EQ(Strings(data, pName), (std::vector<std::string>{"e", "a", "C", "b"}));
  EXPECT_EQ(Ints(map, pRow), (std::vector<int>{1, 3, 2, 0}));
  EXPECT_EQ(indexed.Find(pKey[20]), 3);
  EXPECT_EQ(indexed.Find(pKey[30]), 2);
}

TEST(IndexedView, NonUniqueInsertOfAnExistingKeyAddsARow) {
  c7_View data = Table({{50, "e"}, {10, "a"}, {30, "c"}});
  c7_View map = pRow;
  c7_View indexed = data.Indexed(map, pKey, false);
  indexed.Add(Entry(30, "again"));
  EXPECT_EQ(Strings(data, pName), (std::vector<std::string>{"e", "a", "c", "again"}));
  EXPECT_EQ(Ints(map, pRow), (std::vector<int>{1, 2, 3, 0}));
  c7_Row key = Entry(30, "again");
  EXPECT_EQ(indexed.Find(key), 3);
  EXPECT_EQ(indexed.Find(pKey[30]), 2);
  EXPECT_EQ(indexed.Find(pKey[30], 3), 3);
}

// A map of the right size is trusted only when it still indexes the data: every row once,
// in key order.  Otherwise it is rebuilt, and searches, unique inserts and key changes
// give the answers a fresh map gives (the sanitizer build catches a row number followed
// outside the data).
TEST(IndexedView, AMapThatDoesNotIndexTheDataIsRebuilt) {
  const struct {
    const char* fault;
    std::vector<int> map;
  } cases[] = {
      {"row numbers outside the data", {1, 2, 7}},
      {"a negative row number", {-5, 2, 0}},
      {"a row named twice", {1, 1, 0}},
      {"out of key order", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    c7_View data = Table({{30, "c"}, {10, "a"}, {20, "b"}});
    c7_View map = pRow;
    for (int row : c.map) {
      c7_Row entry;
      pRow(entry) = row;
      map.Add(entry);
    }
    c7_View indexed = data.Indexed(map, pKey, true);
    EXPECT_EQ(Ints(map, pRow), (std::vector<int>{1, 2, 0})) << c.fault;
    EXPECT_EQ(indexed.Find(pKey[20]), 2) << c.fault;
    indexed.Add(Entry(30, "C"));
    EXPECT_EQ(Strings(data, pName), (std::vector<std::string>{"C", "a", "b"})) << c.fault;
  }
}

// A map changed behind the viewer's back (rows named that the data does not have) never
// makes a unique insert or a key change follow those numbers.
TEST(IndexedView, ABadMapEntryLaterIsNeverFollowed) {
  c7_View data = Table({{30, "c"}, {10, "a"}, {20, "b"}});
  c7_View map = pRow;
  c7_View indexed = data.Indexed(map, pKey, true);
  for (int i = 0; i < map.GetSize(); ++i) pRow(map[i]) = 1000 + i;
  // No map entry names a row, so the key 10 looks absent: the row is added, not written
  // over row 1000.  The key change then finds no other row of key 20 through the map.
  indexed.Add(Entry(10, "again"));
  pKey(indexed[0]) = 20;
  EXPECT_EQ(Ints(data, pKey), (std::vector<int>{20, 10, 20, 10}));
  EXPECT_EQ(Strings(data, pName), (std::vector<std::string>{"c", "a", "b", "again"}));
}

// The data as its own map would have the index written over its rows: the viewer keeps
// its index elsewhere and the rows stay as they are.
TEST(IndexedView, TheDataIsNotItsOwnMap) {
  for (bool unique : {true, false}) {
    c7_View data = Table({{30, "c"}, {10, "a"}, {20, "b"}});
    c7_View indexed = data.Indexed(data, pKey, unique);
    EXPECT_EQ(Ints(data, pKey), (std::vector<int>{30, 10, 20}));
    EXPECT_EQ(indexed.Find(pKey[10]), 1);
    indexed.Add(Entry(10, "A"));
    EXPECT_EQ(indexed.Find(pKey[20]), 2);
    EXPECT_EQ(data.GetSize(), unique ? 3 : 4);
  }
  c7_View data = Table({{30, "c"}, {10, "a"}, {20, "b"}});
  c7_View hashed = data.Hash(data, 1);
  EXPECT_EQ(Ints(data, pKey), (std::vector<int>{30, 10, 20}));
  EXPECT_EQ(hashed.Find(pKey[20]), 2);
}

TEST(IndexedView, KeyChangesMoveTheMapEntry) {
  struct Case {
    bool unique;
    int newKey;
    std::vector<int> keys;  // the data, in its own order
    std::vector<int> map;
    int found;  // where a search for the new key lands
  } cases[] = {
      {true, 60, {60, 10, 30}, {1, 2, 0}, 0},
      {true, 5, {5, 10, 30}, {0, 1, 2}, 0},
      {true, 30, {30, 10}, {1, 0}, 0},  // onto an existing key: that row goes
      {false, 30, {30, 10, 30}, {1, 2, 0}, 0},
  };
  for (const Case& c : cases) {
    c7_View data = Table({{50, "e"}, {10, "a"}, {30, "c"}});
    c7_View map = pRow;
    c7_View indexed = data.Indexed(map, pKey, c.unique);
    pKey(indexed[0]) = c.newKey;
    EXPECT_EQ(Ints(data, pKey), c.keys) << c.unique << " " << c.newKey;
    EXPECT_EQ(Ints(map, pRow), c.map) << c.unique << " " << c.newKey;
    EXPECT_EQ(indexed.Find(pKey[c.newKey]), c.found) << c.unique << " " << c.newKey;
  }
}

// Random inserts, removals, key and name changes and lookups on an indexed view over
// data in no particular order, checked after every step against the data's rows kept in
// a vector (on entry, the rows data holds): the data itself, a map that lists every row
// once in key order, and searches.
void RunIndexedModel(c7_View& data, c7_View& map, bool unique, unsigned seed, int steps,
                     std::vector<std::pair<int, std::string>>& model) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  c7_View indexed = data.Indexed(map, pKey, unique);
  auto findIn = [&](int key, int from) {
    for (int i = from; i < (int)model.size(); ++i)
      if (model[i].first == key) return i;
    return -1;
  };
  for (int step = 0; step < steps; ++step) {
    int size = (int)model.size();
    int action = pick(10);
    int key = pick(60);
    std::string name = "n" + std::to_string(step);
    std::string what;
    if (action < 4 || size == 0) {
      what = "insert " + std::to_string(key);
      indexed.InsertAt(pick(size + 1), Entry(key, name.c_str()));
      int at = unique ? findIn(key, 0) : -1;
      if (at >= 0)
        model[at].second = name;
      else
        model.push_back({key, name});
    } else if (action < 5) {
      int at = pick(size);
      what = "remove row " + std::to_string(at);
      indexed.RemoveAt(at);
      model.erase(model.begin() + at);
    } else if (action < 7) {
      int at = pick(size);
      what = "key of row " + std::to_string(at) + " to " + std::to_string(key);
      pKey(indexed[at]) = key;
      int other = unique && model[at].first != key ? findIn(key, 0) : -1;
      model[at].first = key;
      if (other >= 0) model.erase(model.begin() + other);
    } else if (action < 8) {
      int at = pick(size);
      what = "name of row " + std::to_string(at);
      pName(indexed[at]) = name.c_str();
      model[at].second = name;
    } else {
      int from = pick(size + 1);
      what = "find " + std::to_string(key) + " from " + std::to_string(from);
      ASSERT_EQ(indexed.Find(pKey[key], from), findIn(key, from))
          << "step " << step << ": " << what;
      // The narrowed range holds every match, and a filter shows exactly them.
      int matches = 0, low = -1, high = -1;
      for (int i = 0; i < (int)model.size(); ++i)
        if (model[i].first == key) {
          ++matches;
          if (low < 0) low = i;
          high = i;
        }
      int pos = 0, count = indexed.GetSize();
      int restricted = indexed.RestrictSearch(pKey[key], pos, count);
      if (matches == 0) {
        ASSERT_EQ(-1, restricted) << "step " << step << ": " << what;
      } else {
        ASSERT_EQ(0, restricted) << "step " << step << ": " << what;
        ASSERT_TRUE(pos <= low && high < pos + count) << "step " << step << ": " << what;
      }
      ASSERT_EQ(matches, indexed.Select(pKey[key]).GetSize())
          << "step " << step << ": " << what;
    }
    ASSERT_EQ(Ints(data, pKey), Ints(Table(model), pKey)) << "step " << step << ": " << what;
    ASSERT_EQ(Strings(data, pName), Strings(Table(model), pName))
        << "step " << step << ": " << what;
    std::vector<int> rows = Ints(map, pRow);
    ASSERT_EQ(rows.size(), model.size()) << "step " << step << ": " << what;
    std::vector<bool> seen(model.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(rows[i] >= 0 && rows[i] < (int)model.size() && !seen[rows[i]])
          << "step " << step << ": " << what << ": map entry " << i;
      seen[rows[i]] = true;
      if (i > 0) {
        ASSERT_LE(model[rows[i - 1]].first, model[rows[i]].first)
            << "step " << step << ": " << what << ": map entry " << i;
      }
    }
  }
}

TEST(IndexedView, FollowsAModel) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    std::vector<std::pair<int, std::string>> model = {{40, "d"}, {10, "a"}, {30, "c"}};
    c7_View data = Table(model);
    c7_View map = pRow;
    RunIndexedModel(data, map, unique, unique ? 7302 : 7303, 2000, model);
  }
}

// Indexed views on plain and on blocked data, committed and reopened in both datafile
// modes (unique keys in the first, repeated keys in the second): the stored map fits
// the data and is used as it is.
TEST(IndexedView, FollowsAModelThroughCommitAndReopen) {
  for (int mode = 1; mode <= 2; ++mode) {
    for (bool blocked : {false, true}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + (blocked ? " blocked" : " plain"));
      dv7test::TempDir dir;
      std::string path = dir.File("indexed.dat");
      const char* layout = blocked ? "data[_B[key:I,name:S]]" : "data[key:I,name:S]";
      std::vector<std::pair<int, std::string>> model;
      std::vector<int> mapRows;
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        c7_Storage storage(path.c_str(), mode);
        c7_View stored = storage.GetAs(layout);
        c7_View data = blocked ? stored.Blocked() : stored;
        c7_View map = storage.GetAs("map[row:I]");
        ASSERT_EQ(mapRows, Ints(map, pRow));
        RunIndexedModel(data, map, mode == 1, 7320 + 10 * mode + round, 300, model);
        mapRows = Ints(map, pRow);
        ASSERT_TRUE(storage.Commit());
      }
    }
  }
}

/////////////////////////////////////////////////////////////////////////////
// Read-only views

TEST(ReadOnlyView, RefusesEveryChange) {
  c7_View data = Table({{1, "a"}, {2, "b"}});
  c7_View ro = data.ReadOnly();
  ro.Add(Entry(3, "c"));
  ro.InsertAt(0, Entry(0, "z"));
  ro.RemoveAt(0);
  pName(ro[0]) = "changed";
  pKey(ro[1]) = 9;
  ro.SetAt(0, Entry(7, "seven"));
  EXPECT_EQ(Ints(data, pKey), (std::vector<int>{1, 2}));
  EXPECT_EQ(Strings(data, pName), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Strings(ro, pName), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadOnlyView, SearchesUseTheKeyedViewBelow) {
  c7_View data = Table({{1, "a"}, {3, "b"}, {5, "c"}, {7, "d"}});
  c7_View ro = data.Ordered().ReadOnly();
  EXPECT_EQ(ro.Find(pKey[5]), 2);
  EXPECT_EQ(ro.Find(pKey[4]), -1);
  EXPECT_EQ(ro.Find(pName["d"]), 3);
}

}  // namespace

// Blocked views: one flat table over a stored view of blocks and separators, its block
// sizes kept between the merge and split limits, and blocks views that cannot be
// trusted (changed directly, inconsistent, damaged in a file).

#include "engine/remap.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "dv7.h"
#include "engine/custom.h"
#include "engine/format.h"
#include "support/bytes.h"
#include "support/temp_dir.h"
#include "support/views.h"

namespace {

using dv7test::Ints;

const c7_IntProp pK("k");
const c7_StringProp pV("v");
const c7_ViewProp pB("_B");

const char* const kLayout = "blocks[_B[k:I,v:S]]";

c7_BlockedViewer& ViewerOf(const c7_View& blocked) {
  return *static_cast<c7_BlockedViewer*>(static_cast<c7_CustomSeq*>(blocked._seq)->Viewer());
}

c7_Row Entry(int key, const std::string& text) {
  c7_Row row;
  pK(row) = key;
  pV(row) = text.c_str();
  return row;
}

// The row counts of the data blocks of a blocks view, in order (the separator block left
// out).
std::vector<int> BlockSizes(const c7_View& blocks) {
  std::vector<int> sizes;
  for (int k = 0; k + 1 < blocks.GetSize(); ++k)
    sizes.push_back(c7_View(pB(blocks[k])).GetSize());
  return sizes;
}

// What is wrong with a blocks view and its viewer's offsets ("" when nothing): one
// separator per boundary, each offset the flat position of its separator, and (with
// limits) block sizes within what the split and merge rules keep: at most 1001 rows, and
// no empty block beside another.
std::string BlocksFault(const c7_View& blocks, const c7_View& blocked, bool limits = true) {
  c7_BlockedViewer& viewer = ViewerOf(blocked);
  int count = blocks.GetSize() - 1;
  if (count < 1) return "no block";
  if (viewer.NumBlocks() != count) return "offsets for " + std::to_string(viewer.NumBlocks());
  if (c7_View(pB(blocks[count])).GetSize() != count - 1) return "separator count";
  int total = 0;
  for (int k = 0; k < count; ++k) {
    int rows = c7_View(pB(blocks[k])).GetSize();
    if (limits && rows > 1001)
      return "block " + std::to_string(k) + " has " + std::to_string(rows);
    if (limits && rows == 0 && count > 1) return "empty block " + std::to_string(k);
    total += rows;
    if (viewer.Offset(k) != total) return "offset " + std::to_string(k);
    total += 1;
  }
  if (blocked.GetSize() != total - 1) return "size";
  return "";
}

// The keys and texts of a view, with a check that both agree with the model rows.
::testing::AssertionResult SameRows(const c7_View& view,
                                    const std::vector<std::pair<int, std::string>>& rows) {
  if (view.GetSize() != (int)rows.size())
    return ::testing::AssertionFailure()
           << "size " << view.GetSize() << ", expected " << rows.size();
  for (int r = 0; r < (int)rows.size(); ++r) {
    if (pK(view[r]) != rows[r].first || rows[r].second != (const char*)pV(view[r]))
      return ::testing::AssertionFailure()
             << "row " << r << ": " << (int)pK(view[r]) << " '" << (const char*)pV(view[r])
             << "', expected " << rows[r].first << " '" << rows[r].second << "'";
  }
  return ::testing::AssertionSuccess();
}

/////////////////////////////////////////////////////////////////////////////
// Layout of blocks and separators

TEST(BlockedView, AnEmptyBlocksViewGetsOneBlockAndItsSeparatorBlock) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs(kLayout);
  c7_View blocked = blocks.Blocked();
  EXPECT_EQ(2, blocks.GetSize());
  EXPECT_EQ(0, blocked.GetSize());
  ASSERT_EQ(2, blocked.NumProperties());
  EXPECT_EQ(pK.GetId(), blocked.NthProperty(0).GetId());
  EXPECT_EQ(pV.GetId(), blocked.NthProperty(1).GetId());

  // A bare in-memory view becomes a blocks view too.
  c7_View bare;
  c7_View bareBlocked = bare.Blocked();
  EXPECT_EQ(2, bare.GetSize());
  EXPECT_EQ(0, bareBlocked.GetSize());
}

TEST(BlockedView, BlockSizesAfterAppendsAndABulkInsert) {
  struct Case {
    const char* what;
    int initial;  // rows appended one at a time
    int bulkAt;   // then one insert of bulk copies here (-1: none)
    int bulk;
    std::vector<int> sizes;
  } cases[] = {
      {"appends fill blocks to 999 rows", 2500, -1, 0, {999, 999, 500}},
      {"one block of 1001 rows splits at 999 on append", 1001, -1, 0, {999, 1}},
      {"a middle insert splits the block in half", 100, 50, 1500, {800, 799}},
      {"an insert of 2000 or more cuts pieces of 1001 from the end, then halves",
       10,
       5,
       3000,
       {503, 502, 1001, 1001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c7_Storage storage;
    c7_View blocks = storage.GetAs(kLayout);
    c7_View blocked = blocks.Blocked();
    std::vector<std::pair<int, std::string>> model;
    for (int i = 0; i < c.initial; ++i) {
      blocked.Add(Entry(i, "a"));
      model.push_back({i, "a"});
    }
    if (c.bulkAt >= 0) {
      blocked.InsertAt(c.bulkAt, Entry(-1, "bulk"), c.bulk);
      model.insert(model.begin() + c.bulkAt, c.bulk, {-1, "bulk"});
    }
    EXPECT_EQ(c.sizes, BlockSizes(blocks));
    EXPECT_TRUE(SameRows(blocked, model));
    // 1001-row pieces are what a cut leaves: the fault check allows exactly that.
    EXPECT_EQ("", BlocksFault(blocks, blocked));
  }
}

TEST(BlockedView, SeparatorRowsAreReadAndWrittenInTheSeparatorBlock) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs(kLayout);
  c7_View blocked = blocks.Blocked();
  for (int i = 0; i < 1200; ++i) blocked.Add(Entry(i, "r"));
  c7_BlockedViewer& viewer = ViewerOf(blocked);
  ASSERT_EQ(2, viewer.NumBlocks());
  int separator = viewer.Offset(0);
  ASSERT_EQ(999, separator);
  c7_View separators = pB(blocks[2]);
  ASSERT_EQ(1, separators.GetSize());
  EXPECT_EQ(999, pK(separators[0]));
  EXPECT_EQ(999, pK(blocked[separator]));
  pV(blocked[separator]) = "sep";
  EXPECT_EQ(std::string("sep"), (const char*)pV(separators[0]));
  // Neighbours on both sides read from their blocks, the cache switching each time.
  EXPECT_EQ(998, pK(blocked[separator - 1]));
  EXPECT_EQ(1000, pK(blocked[separator + 1]));
  EXPECT_EQ(999, pK(blocked[separator]));
}

TEST(BlockedView, RemovingARangeAcrossBlocksKeepsOffsetsInStep) {
  struct Case {
    const char* what;
    int from, count;
  } cases[] = {
      {"end of a block, its separator, a whole block and the start of the next", 900, 1300},
      {"exactly one separator", 999, 1},
      {"a block's tail and its separator", 990, 10},
      {"a whole block and both separators", 999, 1001},
      {"a run that leaves a small block to merge with its neighbour", 1000, 700},
      {"from the start", 0, 1500},
      {"to the end", 2000, 1000},
      {"everything", 0, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c7_Storage storage;
    c7_View blocks = storage.GetAs(kLayout);
    c7_View blocked = blocks.Blocked();
    std::vector<std::pair<int, std::string>> model;
    for (int i = 0; i < 3000; ++i) {
      blocked.Add(Entry(i, "x"));
      model.push_back({i, "x"});
    }
    ASSERT_EQ((std::vector<int>{999, 999, 1000}), BlockSizes(blocks));
    blocked.RemoveAt(c.from, c.count);
    model.erase(model.begin() + c.from, model.begin() + c.from + c.count);
    EXPECT_TRUE(SameRows(blocked, model));
    EXPECT_EQ("", BlocksFault(blocks, blocked));
  }
}

TEST(BlockedView, ASmallBlockMergesAndALargeMergeSplitsAgain) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs(kLayout);
  c7_View blocked = blocks.Blocked();
  for (int i = 0; i < 2500; ++i) blocked.Add(Entry(i, "m"));
  ASSERT_EQ((std::vector<int>{999, 999, 500}), BlockSizes(blocks));
  // The last block drops below 500: it merges with the one before it (999 + 1 + 499 rows),
  // which is then above 1000 and split in half.
  blocked.RemoveAt(2499);
  EXPECT_EQ((std::vector<int>{999, 749, 749}), BlockSizes(blocks));
  EXPECT_EQ("", BlocksFault(blocks, blocked));
  // The first block below 500 merges with the next one.
  blocked.RemoveAt(0, 600);
  EXPECT_EQ((std::vector<int>{574, 574, 749}), BlockSizes(blocks));
  EXPECT_EQ("", BlocksFault(blocks, blocked));
}

/////////////////////////////////////////////////////////////////////////////
// A model of random changes

// Random inserts (at the start, in the middle, at the end; one row or many), removals of
// single rows and of ranges that span blocks, and cell changes, against a vector of rows,
// checked after every step.  The row counts cross the split and merge limits many times.
void RunModel(c7_View& blocks, unsigned seed, int steps,
              std::vector<std::pair<int, std::string>>& model) {
  std::mt19937 random(seed);
  c7_View blocked = blocks.Blocked();
  ASSERT_TRUE(SameRows(blocked, model));
  int next = (int)model.size();
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int size = (int)model.size();
    int op = random() % 12;
    std::string text = "t" + std::to_string(random() % 100000);
    // The size drifts up to about 6000 rows and back, so that blocks keep splitting
    // and merging.
    bool grow = size < 200 || (size < 6000 && (step / 150) % 2 == 0);
    if (op < 5 && grow) {
      int where = random() % 3;
      int pos = where == 0 ? 0 : where == 1 ? (int)(random() % (size + 1)) : size;
      int count = random() % 4 == 0 ? 1 + (int)(random() % 2500) : 1;
      blocked.InsertAt(pos, Entry(next, text), count);
      model.insert(model.begin() + pos, count, {next, text});
      ++next;
    } else if (op < 8 && size > 0) {
      int pos = random() % size;
      int count = random() % 3 == 0 ? 1 + (int)(random() % (size - pos)) % 2200 : 1;
      blocked.RemoveAt(pos, count);
      model.erase(model.begin() + pos, model.begin() + pos + count);
    } else if (op < 10 && size > 0) {
      int pos = random() % size;
      pV(blocked[pos]) = text.c_str();
      model[pos].second = text;
    } else if (size > 0) {
      int pos = random() % size;
      pK(blocked[pos]) = next;
      model[pos].first = next++;
    }
    ASSERT_EQ("", BlocksFault(blocks, blocked));
    // Every row, in a few orders: forwards, backwards and by random jumps.
    ASSERT_TRUE(SameRows(blocked, model));
    for (int i = (int)model.size() - 1; i >= 0; i -= 97)
      ASSERT_EQ(model[i].first, pK(blocked[i])) << i;
  }
}

TEST(BlockedView, FollowsAModelOfRandomChanges) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    c7_Storage storage;
    c7_View blocks = storage.GetAs(kLayout);
    std::vector<std::pair<int, std::string>> model;
    RunModel(blocks, seed, 600, model);
  }
}

// The same on a blocks view made in memory, whose rows move between blocks by value.
TEST(BlockedView, FollowsAModelInMemory) {
  c7_View blocks;
  std::vector<std::pair<int, std::string>> model;
  {
    // Block 0 gets the columns, so that the blocked view has them.
    c7_View blocked = blocks.Blocked();
    c7_View first = (c7_View(pK), pV);
    pB(blocks[0]) = first;
  }
  RunModel(blocks, 11, 300, model);
}

// Committed and reopened in both datafile modes: the blocks and separators are ordinary
// stored subviews, so the flat table comes back without any rebuilding, and can go on
// changing.
TEST(BlockedView, SurvivesCommitAndReopen) {
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    dv7test::TempDir dir;
    std::string path = dir.File("blocked.dat");
    std::vector<std::pair<int, std::string>> model;
    std::vector<int> sizes;
    {
      c7_Storage storage(path.c_str(), mode);
      c7_View blocks = storage.GetAs(kLayout);
      RunModel(blocks, 100 + mode, 200, model);
      sizes = BlockSizes(blocks);
      ASSERT_TRUE(storage.Commit());
    }
    {
      c7_Storage storage(path.c_str(), mode);
      c7_View blocks = storage.View("blocks");
      EXPECT_EQ(sizes, BlockSizes(blocks));
      c7_View blocked = blocks.Blocked();
      EXPECT_TRUE(SameRows(blocked, model));
      EXPECT_EQ("", BlocksFault(blocks, blocked));
      RunModel(blocks, 200 + mode, 100, model);
      ASSERT_TRUE(storage.Commit());
    }
    c7_Storage storage(path.c_str(), 0);
    c7_View blocks = storage.View("blocks");
    c7_View blocked = blocks.Blocked();
    EXPECT_TRUE(SameRows(blocked, model));
  }
}

/////////////////////////////////////////////////////////////////////////////
// Rows moved between blocks
//
// A split or a merge moves a run of rows from one block to another a column at a time;
// what arrives must be what moving them one by one gave: the same values, the same
// subviews, the same packed widths.

// One row of a table of every column type.
struct AllKinds {
  int k;
  long long l;
  double d;
  float f;
  std::string b, s;
  std::vector<int> sub;
};

const c7_LongProp pL("l");
const c7_DoubleProp pD("d");
const c7_FloatProp pF("f");
const c7_BytesProp pBytes("b");
const c7_StringProp pS("s");
const c7_ViewProp pSub("sub");
const c7_IntProp pX("x");

// Row n: integers of both signs, 64-bit values, empty texts, byte values with zero
// bytes, some of them long enough to be kept apart from the rest once committed, and
// subviews of up to four rows.
AllKinds KindsRow(int n) {
  AllKinds row;
  row.k = n * 37 % 1000 - 300;
  row.l = ((long long)n << 34) - n;
  row.d = n / 7.0;
  row.f = n * 0.25f;
  row.b = std::string(n % 3, '\0') + std::to_string(n) +
          std::string(n % 97 == 0 ? 1500 : n % 150, 'b');
  row.s = n % 11 == 0 ? "" : "s" + std::to_string(n);
  for (int i = 0; i < n % 5; ++i) row.sub.push_back(n + i);
  return row;
}

c7_Row KindsEntry(const AllKinds& kinds) {
  c7_Row row;
  pK(row) = kinds.k;
  pL(row) = kinds.l;
  pD(row) = kinds.d;
  pF(row) = kinds.f;
  pBytes(row) = c7_Bytes(kinds.b.data(), (int)kinds.b.size(), true);
  pS(row) = kinds.s.c_str();
  c7_View sub = c7_View(pX);
  for (int x : kinds.sub) sub.Add(pX[x]);
  pSub(row) = sub;
  return row;
}

::testing::AssertionResult SameKinds(const c7_View& view, const std::vector<AllKinds>& rows) {
  if (view.GetSize() != (int)rows.size())
    return ::testing::AssertionFailure()
           << "size " << view.GetSize() << ", expected " << rows.size();
  for (int r = 0; r < (int)rows.size(); ++r) {
    const AllKinds& want = rows[r];
    c7_Bytes bytes = pBytes(view[r]);
    c7_View sub = pSub(view[r]);
    bool same = pK(view[r]) == want.k && pL(view[r]) == want.l && pD(view[r]) == want.d &&
                pF(view[r]) == want.f && want.s == (const char*)pS(view[r]) &&
                std::string((const char*)bytes.Contents(), bytes.Size()) == want.b &&
                dv7test::Ints(sub, pX) == want.sub;
    if (!same) return ::testing::AssertionFailure() << "row " << r << " (k " << want.k << ")";
  }
  return ::testing::AssertionSuccess();
}

// Splits (by inserts in the middle and by one large insert), merges (by removals) and
// the separator taken from the next block, on a table committed and reopened first, so
// that the moved columns start out in the file (long byte values kept apart, offsets
// not yet built), then committed and reopened again.
TEST(BlockedView, SplitsAndMergesMoveEveryKindOfColumn) {
  const char* const layout = "blocks[_B[k:I,l:L,d:D,f:F,b:B,s:S,sub[x:I]]]";
  dv7test::TempDir dir;
  std::string path = dir.File("kinds.dat");
  std::vector<AllKinds> model;
  {
    c7_Storage storage(path.c_str(), 1);
    c7_View blocked = storage.GetAs(layout).Blocked();
    for (int n = 0; n < 2100; ++n) {
      model.push_back(KindsRow(n));
      blocked.Add(KindsEntry(model.back()));
    }
    ASSERT_TRUE(storage.Commit());
  }
  int next = 5000;
  {
    c7_Storage storage(path.c_str(), 1);
    c7_View blocks = storage.View("blocks");
    ASSERT_EQ((std::vector<int>{999, 999, 100}), BlockSizes(blocks));
    c7_View blocked = blocks.Blocked();
    ASSERT_TRUE(SameKinds(blocked, model));
    struct Step {
      const char* what;
      bool insert;
      int pos, count;
      std::vector<int> sizes;  // the blocks after the step
    } steps[] = {
        {"the first block reaches 1001 rows and splits in half",
         true,
         300,
         2,
         {500, 500, 999, 100}},
        {"a large insert is cut into pieces",
         true,
         1700,
         2300,
         {500, 500, 647, 647, 1001, 1001, 100}},
        {"a removal inside the first block merges it with the next",
         false,
         10,
         200,
         {801, 647, 647, 1001, 1001, 100}},
        {"a removal across blocks takes the next block's first row as separator",
         false,
         2000,
         1400,
         {801, 647, 550, 700, 100}},
        {"a small block merges with the one before, which splits again",
         false,
         900,
         300,
         {574, 574, 550, 700, 100}},
        {"the last block merges with the one before", false, 2442, 60, {574, 574, 550, 741}},
    };
    // Subviews move as the same objects: a handle taken before the first split still
    // names the cell's subview afterwards, with its rows.
    c7_View held = pSub(blocked[601]);
    ASSERT_EQ(model[601].sub, dv7test::Ints(held, pX));
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.insert) {
        AllKinds row = KindsRow(next++);
        blocked.InsertAt(step.pos, KindsEntry(row), step.count);
        model.insert(model.begin() + step.pos, step.count, row);
      } else {
        blocked.RemoveAt(step.pos, step.count);
        model.erase(model.begin() + step.pos, model.begin() + step.pos + step.count);
      }
      ASSERT_EQ(step.sizes, BlockSizes(blocks));
      ASSERT_TRUE(SameKinds(blocked, model));
      ASSERT_EQ("", BlocksFault(blocks, blocked));
      if (step.pos == 300) {
        EXPECT_EQ(held._seq, c7_View(pSub(blocked[603]))._seq);
        EXPECT_EQ(model[603].sub, dv7test::Ints(held, pX));
      }
    }
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage storage(path.c_str(), 0);
  c7_View blocked = c7_View(storage.View("blocks")).Blocked();
  EXPECT_TRUE(SameKinds(blocked, model));
}

// The packed width of a block's integer column after rows moved in.
int KeyWidth(const c7_View& blocks, int k) {
  c7_View block = pB(blocks[k]);
  return dynamic_cast<c7_FormatX&>(block._seq->NthHandler(0)).Data().AccessWidth();
}

// A new block holds what its rows need, as if each had been stored on its own: small
// values moved out of a block of large ones give a narrow column; a block receiving
// wider values widens, one receiving narrower ones keeps its width.
TEST(BlockedView, MovedRowsGetTheWidthTheirValuesNeed) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs("blocks[_B[k:I,v:S]]");
  c7_View blocked = blocks.Blocked();
  std::vector<std::pair<int, std::string>> model;
  // Rows 0 .. 449 need 32 bits, the rest 2 bits.
  for (int i = 0; i < 999; ++i) {
    int key = i < 450 ? 100000 + i : i % 4;
    blocked.Add(Entry(key, "w"));
    model.push_back({key, "w"});
  }
  // Two rows near the start: the block reaches 1001 rows and splits at 500, the rows
  // after the separator, all small, going to a new block.
  for (int i = 0; i < 2; ++i) {
    blocked.InsertAt(100, Entry(200000, "w"));
    model.insert(model.begin() + 100, {200000, "w"});
  }
  ASSERT_EQ((std::vector<int>{500, 500}), BlockSizes(blocks));
  EXPECT_EQ(32, KeyWidth(blocks, 0));
  EXPECT_EQ(2, KeyWidth(blocks, 1));
  EXPECT_TRUE(SameRows(blocked, model));

  // The second block drops below 500 and is merged into the first: narrow values into a
  // wide block.
  blocked.RemoveAt(700);
  model.erase(model.begin() + 700);
  ASSERT_EQ((std::vector<int>{1000}), BlockSizes(blocks));
  EXPECT_EQ(32, KeyWidth(blocks, 0));
  EXPECT_TRUE(SameRows(blocked, model));

  // Wide values into a narrow block: a first block of 1-bit keys (its rows and the two
  // appends that split it), the next block of wide ones; the first loses rows and takes
  // in the second.
  c7_View narrowBlocks = storage.GetAs("narrow[_B[k:I,v:S]]");
  c7_View narrow = narrowBlocks.Blocked();
  model.clear();
  for (int i = 0; i < 1500; ++i) {
    int key = i <= 1000 ? i % 2 : -70000 - i;
    narrow.Add(Entry(key, "n"));
    model.push_back({key, "n"});
  }
  ASSERT_EQ((std::vector<int>{999, 500}), BlockSizes(narrowBlocks));
  EXPECT_EQ(1, KeyWidth(narrowBlocks, 0));
  narrow.RemoveAt(0, 600);
  model.erase(model.begin(), model.begin() + 600);
  ASSERT_EQ((std::vector<int>{900}), BlockSizes(narrowBlocks));
  EXPECT_EQ(32, KeyWidth(narrowBlocks, 0));
  EXPECT_TRUE(SameRows(narrow, model));
}

// A text cell without its terminating zero (as a damaged file may hold) reads with one
// appended; moved to another block it is stored in that sound form, as setting the value
// read would store it, and reads the same.
TEST(BlockedView, DamagedTextIsMovedAsItReads) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs("blocks[_B[k:I,v:S]]");
  c7_View blocked = blocks.Blocked();
  for (int i = 0; i < 999; ++i) blocked.Add(Entry(i, "t" + std::to_string(i)));
  c7_View first = pB(blocks[0]);
  c7_FormatB& texts = dynamic_cast<c7_FormatB&>(first._seq->NthHandler(1));
  texts.SetOne(700, c7_Bytes("abc", 3));
  texts.SetOne(800, c7_Bytes("xy\0zz", 5));
  ASSERT_EQ(2, first._seq->ItemSize(700, pV.GetId()));
  blocked.InsertAt(0, Entry(-1, "new"));
  blocked.InsertAt(0, Entry(-2, "new"));
  ASSERT_EQ((std::vector<int>{500, 500}), BlockSizes(blocks));
  // Rows 700 and 800 are now flat rows 702 and 802, rows 201 and 301 of the second block.
  EXPECT_EQ(std::string("abc"), (const char*)pV(blocked[702]));
  EXPECT_EQ(std::string("xy"), (const char*)pV(blocked[802]));
  c7_View second = pB(blocks[1]);
  EXPECT_EQ(3, second._seq->ItemSize(201, pV.GetId()));
  EXPECT_EQ(5, second._seq->ItemSize(301, pV.GetId()));
  EXPECT_EQ(std::string("t701"), (const char*)pV(blocked[703]));
}

/////////////////////////////////////////////////////////////////////////////
// Positions from callers

TEST(BlockedView, OutOfRangePositionsAreRefusedWithoutChange) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs(kLayout);
  c7_View blocked = blocks.Blocked();
  for (int i = 0; i < 1500; ++i) blocked.Add(Entry(i, "p"));
  c7_BlockedViewer& viewer = ViewerOf(blocked);
  c7_Row row = Entry(7, "new");
  struct Case {
    const char* what;
    bool (*call)(c7_BlockedViewer&, c7_Row&);
  } cases[] = {
      {"insert before the start",
       [](c7_BlockedViewer& v, c7_Row& r) { return v.InsertRows(-1, &r, 1); }},
      {"insert past the end",
       [](c7_BlockedViewer& v, c7_Row& r) { return v.InsertRows(1501, &r, 1); }},
      {"insert of no rows",
       [](c7_BlockedViewer& v, c7_Row& r) { return v.InsertRows(0, &r, 0); }},
      {"insert of a negative count",
       [](c7_BlockedViewer& v, c7_Row& r) { return v.InsertRows(0, &r, -5); }},
      {"insert beyond INT_MAX rows",
       [](c7_BlockedViewer& v, c7_Row& r) { return v.InsertRows(0, &r, 0x7fffffff - 1000); }},
      {"remove before the start",
       [](c7_BlockedViewer& v, c7_Row&) { return v.RemoveRows(-1, 2); }},
      {"remove past the end",
       [](c7_BlockedViewer& v, c7_Row&) { return v.RemoveRows(1400, 101); }},
      {"remove a negative count",
       [](c7_BlockedViewer& v, c7_Row&) { return v.RemoveRows(5, -1); }},
      {"remove a count that overflows",
       [](c7_BlockedViewer& v, c7_Row&) { return v.RemoveRows(10, 0x7fffffff); }},
      {"write before the start",
       [](c7_BlockedViewer& v, c7_Row&) { return v.SetItem(-1, 0, c7_Bytes("\1\0\0\0", 4)); }},
      {"write past the end",
       [](c7_BlockedViewer& v, c7_Row&) {
         return v.SetItem(1500, 0, c7_Bytes("\1\0\0\0", 4));
       }},
      {"write a column the view lacks",
       [](c7_BlockedViewer& v, c7_Row&) { return v.SetItem(0, 2, c7_Bytes("\1\0\0\0", 4)); }},
      {"read past the end",
       [](c7_BlockedViewer& v, c7_Row&) {
         c7_Bytes out;
         return v.GetItem(1500, 0, out);
       }},
      {"read a negative column",
       [](c7_BlockedViewer& v, c7_Row&) {
         c7_Bytes out;
         return v.GetItem(0, -1, out);
       }},
  };
  std::vector<int> keys = Ints(blocked, pK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call(viewer, row));
    EXPECT_EQ(keys, Ints(blocked, pK));
    EXPECT_EQ("", BlocksFault(blocks, blocked));
  }
}

/////////////////////////////////////////////////////////////////////////////
// Blocks views that cannot be trusted

// The blocked view of 2500 rows in blocks of 999, 999 and 500, damaged through its blocks
// view after it was made.  Each damage either leaves a view that can be read as blocks
// (and the blocked view shows exactly its rows, in flat order) or one that cannot (and it
// shows nothing and refuses changes); it never reads outside a block.
TEST(BlockedView, BlocksChangedDirectlyAreFollowedOrRefused) {
  struct Damage {
    const char* what;
    bool readable;
    void (*apply)(c7_View& blocks);
  } cases[] = {
      {"rows added to a middle block", true,
       [](c7_View& b) { c7_View(pB(b[1])).InsertAt(10, Entry(-5, "in"), 30); }},
      {"rows removed from the first block", true,
       [](c7_View& b) { c7_View(pB(b[0])).RemoveAt(0, 900); }},
      {"the last block emptied", true, [](c7_View& b) { c7_View(pB(b[2])).SetSize(0); }},
      {"a block grown past 2000 rows", true,
       [](c7_View& b) { c7_View(pB(b[0])).InsertAt(0, Entry(-6, "big"), 2500); }},
      {"a separator too many", false,
       [](c7_View& b) { c7_View(pB(b[3])).Add(Entry(-7, "sep")); }},
      {"a separator missing", false, [](c7_View& b) { c7_View(pB(b[3])).RemoveAt(0); }},
      {"a block removed", false, [](c7_View& b) { b.RemoveAt(1); }},
      {"a block and its separator removed", true,
       [](c7_View& b) {
         b.RemoveAt(1);
         c7_View(pB(b[2])).RemoveAt(0);
       }},
      {"every block removed", false, [](c7_View& b) { b.SetSize(0); }},
      {"only one row left", false, [](c7_View& b) { b.SetSize(1); }},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.what);
    c7_Storage storage;
    c7_View blocks = storage.GetAs(kLayout);
    c7_View blocked = blocks.Blocked();
    for (int i = 0; i < 2500; ++i) blocked.Add(Entry(i, "d"));
    // Read a row of every block, so that the cache holds one when the damage comes.
    EXPECT_EQ(2499, pK(blocked[2499]));
    damage.apply(blocks);

    // What the blocks view now holds, flat: blocks and separators interleaved.
    std::vector<int> flat;
    int count = blocks.GetSize() - 1;
    for (int k = 0; k < count && count >= 1; ++k) {
      std::vector<int> keys = Ints(pB(blocks[k]), pK);
      flat.insert(flat.end(), keys.begin(), keys.end());
      c7_View separators = pB(blocks[count]);
      if (k + 1 < count && k < separators.GetSize()) flat.push_back(pK(separators[k]));
    }
    // Reads at every end, then the whole table.
    for (int row : {0, 998, 999, 1000, 2499, 2500, 2530, -1}) {
      c7_Bytes out;
      (void)ViewerOf(blocked).GetItem(row, 0, out);
    }
    if (damage.readable) {
      EXPECT_EQ(flat, Ints(blocked, pK));
      EXPECT_EQ("", BlocksFault(blocks, blocked, false));
      // And it goes on changing correctly from there.
      blocked.InsertAt(3, Entry(-9, "after"));
      flat.insert(flat.begin() + 3, -9);
      blocked.RemoveAt((int)flat.size() - 2);
      flat.erase(flat.end() - 2);
      EXPECT_EQ(flat, Ints(blocked, pK));
    } else {
      EXPECT_EQ(0, blocked.GetSize());
      int before = blocks.GetSize();
      blocked.Add(Entry(1, "refused"));
      blocked.RemoveAt(0);
      EXPECT_EQ(before, blocks.GetSize());
      EXPECT_EQ(0, blocked.GetSize());
    }
  }
}

// Blocks views that were wrong before the blocked view was made on them.
TEST(BlockedView, UnreadableBlocksViewsShowNothingAndStayUntouched) {
  struct Case {
    const char* what;
    c7_View (*make)();
  } cases[] = {
      {"no block column",
       []() {
         return dv7test::IntView(pK, {1, 2, 3});
       }},
      {"a block column of another type",
       []() {
         c7_View v(c7_IntProp("_B"));
         v.SetSize(3);
         return v;
       }},
      {"a read-only view of a blocks table",
       []() {
         c7_View blocks(pB);
         blocks.SetSize(2);
         pB(blocks[0]) = dv7test::IntView(pK, {1, 2});
         return blocks.ReadOnly();
       }},
      {"a sorted view of a blocks table, which drops inserts and removals",
       []() {
         c7_View blocks(pB);
         blocks.SetSize(2);
         pB(blocks[0]) = dv7test::IntView(pK, {1, 2});
         return blocks.Sort();
       }},
      {"no separator block rows",
       []() {
         c7_View blocks(pB);
         blocks.SetSize(3);
         pB(blocks[0]) = dv7test::IntView(pK, {1, 2});
         pB(blocks[1]) = dv7test::IntView(pK, {3});
         return blocks;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c7_View blocks = c.make();
    int rows = blocks.GetSize();
    c7_View blocked = blocks.Blocked();
    EXPECT_EQ(0, blocked.GetSize());
    blocked.Add(pK[5]);
    blocked.RemoveAt(0);
    EXPECT_EQ(rows, blocks.GetSize());
    EXPECT_EQ(-1, blocked.Find(pK[1]));
  }
}

// In-memory blocks whose columns differ: cells are read by property, so a block that lacks
// a column reads its empty value and refuses writes to it.
TEST(BlockedView, BlocksWithDifferentColumnsReadByProperty) {
  c7_View blocks(pB);
  blocks.SetSize(3);
  c7_View first = (c7_View(pK), pV);
  first.Add(Entry(1, "one"));
  pB(blocks[0]) = first;
  pB(blocks[1]) = dv7test::IntView(c7_IntProp("other"), {7});
  pB(blocks[2]) = dv7test::IntView(pK, {2});
  c7_View blocked = blocks.Blocked();
  ASSERT_EQ(3, blocked.GetSize());
  EXPECT_EQ((std::vector<int>{1, 2, 0}), Ints(blocked, pK));
  EXPECT_EQ(std::string(""), (const char*)pV(blocked[2]));
  pK(blocked[2]) = 5;  // block 1 has no such column: dropped
  EXPECT_EQ(0, pK(blocked[2]));
}

// Damaged in a file: the blocks and separator counts disagree after a reopen.
TEST(BlockedView, InconsistentStoredBlocksAreRefusedAfterReopen) {
  dv7test::TempDir dir;
  std::string path = dir.File("damaged.dat");
  {
    c7_Storage storage(path.c_str(), 1);
    c7_View blocks = storage.GetAs(kLayout);
    c7_View blocked = blocks.Blocked();
    for (int i = 0; i < 3000; ++i) blocked.Add(Entry(i, "f"));
    c7_View(pB(blocks[3])).RemoveAt(1);  // a separator lost
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage storage(path.c_str(), 1);
  c7_View blocks = storage.View("blocks");
  c7_View blocked = blocks.Blocked();
  EXPECT_EQ(0, blocked.GetSize());
  blocked.Add(Entry(1, "no"));
  EXPECT_EQ(1, c7_View(pB(blocks[3])).GetSize());  // the refused add left it as it was
  // Put right, the same viewer shows the rows again.
  c7_View(pB(blocks[3])).InsertAt(1, Entry(-1, "again"));
  EXPECT_EQ(3000, blocked.GetSize());
  EXPECT_EQ(-1, pK(blocked[1999]));
}

// Works a blocked view over whatever blocks view it is given: every cell, inserts at
// both ends and in the middle, removals and writes.  Under the sanitizer build any read
// outside a block fails here.
void Exercise(c7_View& blocks) {
  c7_View blocked = blocks.Blocked();
  int size = blocked.GetSize();
  ASSERT_GE(size, 0);
  volatile int sink = 0;
  for (int r = 0; r < size; ++r) {
    sink += pK(blocked[r]);
    sink += (int)strlen(pV(blocked[r]));
  }
  blocked.InsertAt(0, Entry(-1, "first"));
  blocked.InsertAt(blocked.GetSize() / 2, Entry(-2, "middle"), 3);
  blocked.Add(Entry(-3, "last"));
  if (blocked.GetSize() > 2) blocked.RemoveAt(1, blocked.GetSize() - 2);
  if (blocked.GetSize() > 0) pV(blocked[0]) = "written";
  for (int r = 0; r < blocked.GetSize(); ++r) sink += pK(blocked[r]);
  (void)sink;
}

// A small committed blocked table with every byte of its datafile damaged in turn: what
// opens is read and changed through a blocked view, giving its rows or nothing, and
// never reading outside a block.
TEST(BlockedView, DamagedDatafilesAreReadOrRefusedNeverCrash) {
  dv7test::TempDir dir;
  std::string path = dir.File("sound.dat");
  {
    c7_Storage storage(path.c_str(), 1);
    c7_View blocks = storage.GetAs(kLayout);
    blocks.SetSize(4);
    const int sizes[] = {3, 2, 4, 2};
    int key = 0;
    for (int b = 0; b < 4; ++b) {
      c7_View block = pB(blocks[b]);
      for (int r = 0; r < sizes[b]; ++r) block.Add(Entry(key++, "r"));
    }
    ASSERT_TRUE(storage.Commit());
  }
  dv7test::Bytes sound = dv7test::ReadFile(path);
  ASSERT_GT(sound.size(), 40u);
  std::string damaged = dir.File("damaged.dat");
  for (size_t at = 0; at < sound.size(); ++at) {
    for (int flip : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      dv7test::Bytes bytes = sound;
      bytes[at] ^= (t7_byte)flip;
      ASSERT_TRUE(dv7test::WriteFile(damaged, bytes));
      c7_Storage storage(damaged.c_str(), 0);
      c7_View blocks = storage.View("blocks");
      Exercise(blocks);
    }
  }
}

/////////////////////////////////////////////////////////////////////////////
// Searches

TEST(BlockedView, SearchesAndFiltersSeeTheFlatRows) {
  c7_Storage storage;
  c7_View blocks = storage.GetAs(kLayout);
  c7_View blocked = blocks.Blocked();
  for (int i = 0; i < 3000; ++i) blocked.Add(Entry(i * 2, i % 2 ? "odd" : "even"));
  EXPECT_EQ(999, blocked.Find(pK[1998]));  // a separator row
  EXPECT_EQ(1500, blocked.Find(pK[3000]));
  EXPECT_EQ(-1, blocked.Find(pK[3001]));
  EXPECT_EQ(1000, blocked.Find(pV["even"], 999));
  c7_View keys = c7_View(pK);
  EXPECT_EQ(1000, blocked.Project(keys).Search(pK[1999]));
  int pos = -1;
  EXPECT_EQ(1, blocked.Locate(pK[1998], &pos));
  EXPECT_EQ(999, pos);
  int from = 0, count = blocked.GetSize();
  EXPECT_EQ(0, blocked.RestrictSearch(pK[4], from, count));
  EXPECT_EQ(0, from);
  EXPECT_EQ(3000, count);
  c7_View odd = blocked.Select(pV["odd"]);
  EXPECT_EQ(1500, odd.GetSize());
  EXPECT_EQ(1998, pK(odd[499]));
  c7_View range = blocked.SelectRange(pK[1990], pK[2002]);
  EXPECT_EQ((std::vector<int>{1990, 1992, 1994, 1996, 1998, 2000, 2002}), Ints(range, pK));
  // A read-only view passes the searches through.
  c7_View readOnly = blocked.ReadOnly();
  EXPECT_EQ(999, readOnly.Find(pK[1998]));
  readOnly.RemoveAt(0);
  EXPECT_EQ(3000, blocked.GetSize());

  // A filter on the blocked view follows removals made through it.
  blocked.RemoveAt(100, 2850);
  ASSERT_EQ(150, blocked.GetSize());
  std::vector<int> expected;
  for (int r = 0; r < blocked.GetSize(); ++r)
    if (std::string("odd") == (const char*)pV(blocked[r])) expected.push_back(pK(blocked[r]));
  EXPECT_EQ(expected, Ints(odd, pK));
}

}  // namespace

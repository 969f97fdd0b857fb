// Row counts and sizes at the 32-bit limits: what a column cannot hold is refused before
// anything changes, searches over 2^31 - 1 rows end, and tiny files that claim vast row
// counts cost what they hold.  Every table here holds its rows at no bytes per row (or
// is refused before it would), so no test allocates more than a few kilobytes.

#include "dv7.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "engine/format.h"
#include "engine/handler.h"
#include "support/bytes.h"
#include "support/mem_strategy.h"

namespace {

using dv7test::Bytes;
using dv7test::MemStrategy;

Bytes FromHex(const char* hex) {
  Bytes out;
  for (const char* p = hex; p[0] != 0 && p[1] != 0; p += 2) {
    char pair[3] = {p[0], p[1], 0};
    out.push_back((t7_byte)strtol(pair, nullptr, 16));
  }
  return out;
}

// A table with one column of type letter type and the given number of rows.
c7_View Table(char type, int rows) {
  c7_View view;
  view.AddProperty(c7_Property(type, "x"));
  view.SetSize(rows);
  return view;
}

/////////////////////////////////////////////////////////////////////////////
// Row counts

// Each row count is one that some column of the table cannot hold (64-bit columns at
// eight bytes a row, or more than INT_MAX rows), or one that every column holds at no
// bytes a row.  A refused resize or insertion leaves the table as it was.
TEST(RowLimitTest, ResizeAndInsertRefuseWhatAColumnCannotHold) {
  struct Case {
    const char* trace;
    char type;
    int start;     // rows before
    int insertAt;  // -1: SetSize(count) instead of an insertion
    int count;
    int expected;  // rows after
  };
  const Case cases[] = {
      {"D: 2^28 rows need 2^31 bytes", 'D', 0, -1, 268435456, 0},
      // 2^31 - 8 bytes: under 2^31, but with the slack of its last segment a column of
      // that size would pass the int offsets its segments are addressed by.
      {"D: 2^28 - 1 rows leave no room for a segment's slack", 'D', 0, -1, 268435455, 0},
      {"L: INT_MAX rows", 'L', 0, -1, INT_MAX, 0},
      {"L: insertion past 2^31 bytes", 'L', 3, 1, INT_MAX / 8, 3},
      {"I at width 0 holds INT_MAX rows", 'I', 0, -1, INT_MAX, INT_MAX},
      {"F at width 0 holds INT_MAX rows", 'F', 0, -1, INT_MAX, INT_MAX},
      {"S of empty strings holds INT_MAX rows", 'S', 0, -1, INT_MAX, INT_MAX},
      {"B of empty values holds INT_MAX rows", 'B', 0, -1, INT_MAX, INT_MAX},
      {"S: one row plus INT_MAX", 'S', 1, 0, INT_MAX, 1},
      {"I: INT_MAX rows plus one", 'I', INT_MAX, 0, 1, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    c7_View view = Table(c.type, c.start);
    ASSERT_EQ(c.start, view.GetSize());
    if (c.insertAt < 0)
      view.SetSize(c.count);
    else
      view.InsertAt(c.insertAt, c7_Row(), c.count);
    EXPECT_EQ(c.expected, view.GetSize());
  }
}

// Values that land in the middle of the offsets push them past what they can hold
// however few bytes the values have.
TEST(RowLimitTest, InsertionIntoStringsRefusedWhenTheOffsetsCannotGrow) {
  c7_StringProp s("x");
  c7_View view;
  view.AddProperty(s);
  view.SetSize(c7_FormatB::kMaxOffsets - 10);
  view.SetAt(3, s["abc"]);  // the offsets now cover rows 0 to 3

  view.InsertAt(view.GetSize(), c7_Row(), 5);  // empty rows at the end: nothing per row
  EXPECT_EQ(c7_FormatB::kMaxOffsets - 5, view.GetSize());
  // One offset each: with the five entries there are, two more than the offsets hold.
  view.InsertAt(0, s["z"], c7_FormatB::kMaxOffsets - 4);
  EXPECT_EQ(c7_FormatB::kMaxOffsets - 5, view.GetSize());
  EXPECT_STREQ("abc", s(view[3]));
  EXPECT_STREQ("", s(view[0]));
}

// The view's callers that grow it first and then write rows stop when the growth is
// refused, instead of writing rows that do not exist.
TEST(RowLimitTest, CallersThatGrowFirstStopWhenRefused) {
  c7_IntProp x("x");
  c7_View view = Table('L', 2);

  view.SetAtGrow(INT_MAX / 8 + 1, x[7]);
  EXPECT_EQ(2, view.GetSize());
  view.SetAtGrow(INT_MAX, x[7]);
  EXPECT_EQ(2, view.GetSize());

  c7_View source = Table('I', INT_MAX);
  view.InsertAt(1, source);
  EXPECT_EQ(2, view.GetSize());
}

TEST(RowLimitTest, ColumnAddedOnlyWhenItHoldsEveryRow) {
  c7_View view = Table('I', INT_MAX);
  EXPECT_EQ(-1, view.AddProperty(c7_LongProp("wide")));
  EXPECT_EQ(1, view.NumProperties());
  EXPECT_EQ(1, view.AddProperty(c7_StringProp("text")));
  EXPECT_EQ(2, view.NumProperties());
}

/////////////////////////////////////////////////////////////////////////////
// Cell values

// In a table of INT_MAX rows at width 0, a value that needs wider entries widens every
// row: up to 4 bits that is at most 2^30 bytes, from 8 bits on more than a column holds.
// Refused values are dropped; the checks of the accepted ones stop short of storing them.
TEST(CellLimitTest, IntegerWideningRefusedPastTheColumnLimit) {
  struct Case {
    int value;
    bool fits;
  };
  const Case cases[] = {{0, true},    {1, true},     {15, true},     {100, false},
                        {200, false}, {-129, false}, {100000, false}};
  c7_IntProp x("x");
  c7_View view = Table('I', INT_MAX);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.fits, f7_CanSet(view[5], x, c7_Bytes(&c.value, 4)));
    if (!c.fits) {
      x(view[5]) = c.value;
      EXPECT_EQ(0, (int)x(view[5]));
    }
  }
  c7_HandlerSeq* seq = dynamic_cast<c7_HandlerSeq*>((&view[0])._seq);
  ASSERT_NE(nullptr, seq);
  c7_FormatX* format = dynamic_cast<c7_FormatX*>(&seq->NthHandler(0));
  ASSERT_NE(nullptr, format);
  EXPECT_EQ(0, format->Data().ColSize());
  EXPECT_EQ(0, format->Data().AccessWidth());
}

TEST(CellLimitTest, StringBeyondTheOffsetsReachRefused) {
  c7_StringProp s("x");
  c7_View view = Table('S', INT_MAX);
  const char hello[] = "hello";
  const char empty[] = "";
  EXPECT_FALSE(f7_CanSet(view[INT_MAX - 1], s, c7_Bytes(hello, 6)));
  EXPECT_TRUE(f7_CanSet(view[INT_MAX - 1], s, c7_Bytes(empty, 1)));
  EXPECT_TRUE(f7_CanSet(view[5], s, c7_Bytes(hello, 6)));

  s(view[INT_MAX - 1]) = hello;
  s(view[5]) = hello;
  EXPECT_STREQ("", s(view[INT_MAX - 1]));
  EXPECT_STREQ("hello", s(view[5]));
  EXPECT_EQ(INT_MAX, view.GetSize());
}

/////////////////////////////////////////////////////////////////////////////
// Searches over INT_MAX rows (every row 0)

TEST(SearchLimitTest, SearchAndLocateEndOnTheLargestView) {
  c7_IntProp x("x");
  c7_View view = Table('I', INT_MAX);
  struct Case {
    int key;
    int search;
    int count;
    int pos;
  };
  const Case cases[] = {{5, INT_MAX, 0, INT_MAX}, {0, 0, INT_MAX, 0}, {-1, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.search, view.Search(x[c.key]));
    int pos = -2;
    EXPECT_EQ(c.count, view.Locate(x[c.key], &pos));
    EXPECT_EQ(c.pos, pos);
  }
}

/////////////////////////////////////////////////////////////////////////////
// Small files that claim vast row counts

int BytesWritten(const MemStrategy& strategy) {
  int total = 0;
  for (const MemStrategy::Op& op : strategy.Log())
    if (op.kind == MemStrategy::Op::kWrite) total += (int)op.bytes.size();
  return total;
}

// Two old-format files: a string view of 100 million empty strings (24 bytes), and one
// of 682 million rows whose string column holds a single string (87 bytes).  Such a
// string column describes one row, not all of them, and loads as empty strings; a
// column of empty values costs nothing per row.  A read-write commit then writes a few
// hundred bytes instead of a size entry for every claimed row.
TEST(ClaimedRowsTest, OldFormatFilesCommitInProportionToTheirBytes) {
  struct Case {
    const char* trace;
    const char* hex;
    int rows;
  };
  const Case cases[] = {
      {"24 bytes", "4a4c1a80080000008086745b733a535d2f57428080808080", 100000000},
      {"87 bytes",
       "4a4c1a8023000000e8030000feffffff6162000058595a51030168656c6c6f05001a008092745b693a49"
       "2c733a532c623a9f82a10000000000000000422c6d3a4d5d828888849084948298829f82a10000000000"
       "000000",
       682398077},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Bytes file = FromHex(c.hex);
    MemStrategy strategy(file.data(), (int)file.size());
    {
      c7_Storage storage(strategy, false, 1);
      c7_View t = storage.View("t");
      ASSERT_EQ(c.rows, t.GetSize());
      c7_StringProp s("x");
      EXPECT_STREQ("", s(t[0]));
      EXPECT_STREQ("", s(t[c.rows - 1]));
      strategy.ClearLog();
      EXPECT_TRUE(storage.Commit());
      EXPECT_LT(BytesWritten(strategy), 1000);
    }
    c7_Storage reopened(strategy, false, 0);
    EXPECT_EQ(c.rows, reopened.View("t").operator c7_View().GetSize());
  }
}

// Root structures that claim millions of rows for the one-row root (found by the datafile
// fuzzer; the second also has a subview column far too short for them).  The root keeps
// one row, so a commit writes what one row holds instead of two bytes for every claimed
// row of each subview column.
TEST(ClaimedRowsTest, TheRootKeepsOneRowWhateverItsStructureClaims) {
  const char* const files[] = {
      "4a4c1a000000003f0102030480077f5d2c755b793a495d81898c8893800000000000002c755b793a495d"
      "81898c8893800000000000002f800000140000001b",
      "4a4c1a000000003f0102030480077f5d2c755b793a495d81898c8893803a495d81898c8893800000000081"
      "793a8893800000000000002f800000140000001b",
  };
  for (const char* hex : files) {
    SCOPED_TRACE(hex);
    Bytes file = FromHex(hex);
    MemStrategy strategy(file.data(), (int)file.size());
    {
      c7_Storage storage(strategy, false, 1);
      EXPECT_EQ(1, storage.GetSize());
      strategy.ClearLog();
      storage.GetAs("added[x:I]");
      storage.Commit();
      EXPECT_LT(BytesWritten(strategy), 1000);
    }
    c7_Storage reopened(strategy, false, 0);
    EXPECT_EQ(1, reopened.GetSize());
  }
}

}  // namespace

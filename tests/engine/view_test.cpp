// Properties and their registry, typed cell references, rows, the view handle and the
// view searches, driven through in-memory views the way an application uses them.

#include "dv7.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "engine/handler.h"
#include "support/temp_dir.h"
#include "support/views.h"

namespace {

using dv7test::Ints;
using dv7test::IntView;
using dv7test::Strings;

// Ids depend on everything registered before; tests that look at id numbers start from
// an empty registry.  No property object outlives a test, so dropping it is sound.
class FreshRegistry : public ::testing::Test {
 protected:
  void SetUp() override { c7_Property::CleanupInternalData(); }
};

int UserCount(const c7_Property& prop) {
  c7_ThreadLock::Hold hold;
  return prop.Refs(0);
}

/////////////////////////////////////////////////////////////////////////////
// The property registry

TEST_F(FreshRegistry, NamesDifferingInCaseShareOneIdAndTheFirstSpelling) {
  c7_Property upper('I', "Name");
  c7_Property lower('S', "name");
  c7_Property other('I', "nAmE2");
  EXPECT_EQ(upper.GetId(), lower.GetId());
  EXPECT_NE(upper.GetId(), other.GetId());
  EXPECT_STREQ("Name", upper.Name());
  EXPECT_STREQ("Name", lower.Name());
  EXPECT_EQ('I', upper.Type());
  EXPECT_EQ('S', lower.Type());
  EXPECT_EQ(2, UserCount(upper));
}

// '@' and '`' (like '[' and '{') differ only in the bit that separates the cases of
// letters, but they are not letters: they must stay apart.
TEST_F(FreshRegistry, CaseFoldingTouchesLettersOnly) {
  c7_Property at('I', "@x");
  c7_Property grave('I', "`x");
  c7_Property bracket('I', "[x");
  c7_Property brace('I', "{x");
  EXPECT_NE(bracket.GetId(), brace.GetId());
  c7_Property empty('I', "");
  c7_Property empty2('S', "");
  EXPECT_NE(at.GetId(), grave.GetId());
  EXPECT_EQ(empty.GetId(), empty2.GetId());
  EXPECT_STREQ("", empty.Name());
}

TEST_F(FreshRegistry, UnusedIdsAreReusedOnlyByUnregisteredNames) {
  {
    c7_Property a('I', "a");
    c7_Property b('I', "b");
    EXPECT_EQ(0, a.GetId());
    EXPECT_EQ(1, b.GetId());
  }
  c7_Property c('I', "c");
  EXPECT_EQ(0, c.GetId());  // the lowest id nobody uses
  c7_Property b('I', "b");
  EXPECT_EQ(1, b.GetId());  // an unused name keeps its slot
  c7_Property a('I', "A");
  EXPECT_EQ(2, a.GetId());  // "a"'s slot went to "c"
  EXPECT_STREQ("A", a.Name());
}

TEST_F(FreshRegistry, CopiesAssignmentsAndDestructionCountUsers) {
  c7_Property p('I', "counted");
  c7_Property q('S', "other");
  EXPECT_EQ(1, UserCount(p));
  {
    c7_Property copy(p);
    EXPECT_EQ(copy.GetId(), p.GetId());
    EXPECT_EQ(2, UserCount(p));
    c7_Property assigned('D', "scratch");
    c7_Property scratchWatcher(assigned);
    assigned = p;
    EXPECT_EQ(3, UserCount(p));
    EXPECT_EQ(1, UserCount(scratchWatcher));
    EXPECT_EQ('I', assigned.Type());
    assigned = assigned;  // self-assignment leaves the count alone
    EXPECT_EQ(3, UserCount(p));
  }
  EXPECT_EQ(1, UserCount(p));
  EXPECT_EQ(1, UserCount(q));
}

TEST_F(FreshRegistry, CleanupDropsEveryNameAndTheNextPropertyStartsAgain) {
  { c7_Property('I', "first"); }
  c7_Property::CleanupInternalData();
  c7_Property again('I', "second");
  EXPECT_EQ(0, again.GetId());
  EXPECT_STREQ("second", again.Name());
}

// Many threads making and dropping properties of a few names at once: afterwards every
// name still has one id and no count was lost or doubled.
TEST_F(FreshRegistry, ConcurrentUseKeepsIdsAndCountsExact) {
  const int kThreads = 4, kRounds = 3000, kNames = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      char name[16];
      for (int i = 0; i < kRounds; ++i) {
        snprintf(name, sizeof name, "n%d", (i * 7 + t) % kNames);
        c7_Property made('I', name);
        c7_Property copy(made);
        c7_Property other('S', "shared");
        other = copy;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<c7_Property> again;
  again.reserve(kNames);
  std::vector<int> ids;
  char name[16];
  for (int k = 0; k < kNames; ++k) {
    snprintf(name, sizeof name, "N%d", k);
    again.emplace_back('I', name);
    EXPECT_EQ(1, UserCount(again.back())) << name;
    ids.push_back(again.back().GetId());
  }
  c7_Property shared('S', "SHARED");
  EXPECT_EQ(1, UserCount(shared));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.end(), std::unique(ids.begin(), ids.end()));
}

// A structure can name more columns than ids exist.  The extra properties get no id:
// they read as missing, write nothing and never index past the registry or a map.
TEST_F(FreshRegistry, PropertiesBeyondTheLastIdNameNoColumn) {
  std::vector<c7_Property> held;
  held.reserve(32768);
  char name[16];
  for (int i = 0; i < 32768; ++i) {
    snprintf(name, sizeof name, "p%d", i);
    held.emplace_back('I', name);
  }
  EXPECT_EQ(32767, held.back().GetId());

  c7_IntProp extra("one.too.many");
  EXPECT_EQ(-1, extra.GetId());
  EXPECT_STREQ("", extra.Name());
  c7_View view;
  view.SetSize(2);
  extra(view[0]) = 5;
  EXPECT_EQ(0, view.NumProperties());
  EXPECT_EQ(0, (int)extra(view[0]));
  EXPECT_EQ(-1, view.FindProperty(extra.GetId()));
  c7_Row row;
  extra(row) = 1;
  view.Add(row);
  EXPECT_EQ(3, view.GetSize());
  EXPECT_EQ(0, view.NumProperties());

  held.pop_back();  // an id comes free again
  c7_IntProp late("late");
  EXPECT_EQ(32767, late.GetId());
  late(view[1]) = 9;
  EXPECT_EQ(9, (int)late(view[1]));
  held.clear();
  c7_Property::CleanupInternalData();
}

/////////////////////////////////////////////////////////////////////////////
// Typed references

TEST(TypedRefs, EveryTypeRoundTripsThroughAnInMemoryView) {
  c7_IntProp pInt("i");
  c7_LongProp pLong("l");
  c7_FloatProp pFloat("f");
  c7_DoubleProp pDouble("d");
  c7_StringProp pString("s");
  c7_BytesProp pBytes("b");
  c7_View view;
  view.SetSize(2);
  const t7_byte blob[] = {1, 0, 2, 255};

  pInt(view[1]) = -7;
  pLong(view[1]) = (1LL << 40) + 3;
  pFloat(view[1]) = 1.5;
  pDouble(view[1]) = -2.25;
  pString(view[1]) = "hello";
  pBytes(view[1]) = c7_Bytes(blob, 4);

  EXPECT_EQ(6, view.NumProperties());
  EXPECT_EQ(-7, (int)pInt(view[1]));
  EXPECT_EQ((1LL << 40) + 3, (long long)pLong(view[1]));
  EXPECT_EQ(1.5, (double)pFloat(view[1]));
  EXPECT_EQ(-2.25, (double)pDouble(view[1]));
  EXPECT_STREQ("hello", pString(view[1]));
  c7_Bytes got = pBytes(view[1]);
  ASSERT_EQ(4, got.Size());
  EXPECT_EQ(0, memcmp(blob, got.Contents(), 4));

  // Row 0 existed before any column: it holds every type's default.
  EXPECT_EQ(0, (int)pInt(view[0]));
  EXPECT_EQ(0LL, (long long)pLong(view[0]));
  EXPECT_EQ(0.0, (double)pFloat(view[0]));
  EXPECT_EQ(0.0, (double)pDouble(view[0]));
  EXPECT_STREQ("", pString(view[0]));
  EXPECT_EQ(0, ((c7_Bytes)pBytes(view[0])).Size());

  // A float reference narrows.
  pFloat(view[0]) = 0.1;
  EXPECT_EQ((double)0.1f, (double)pFloat(view[0]));
}

TEST(TypedRefs, MissingColumnsReadAsDefaultsAndWritesAddThem) {
  c7_IntProp pInt("absent.i");
  c7_DoubleProp pDouble("absent.d");
  c7_StringProp pString("absent.s");
  c7_ViewProp pView("absent.v");
  c7_View view;
  view.SetSize(3);

  EXPECT_EQ(0, (int)pInt(view[1]));
  EXPECT_EQ(0.0, (double)pDouble(view[1]));
  EXPECT_STREQ("", pString(view[1]));
  c7_View nested = pView(view[1]);
  EXPECT_EQ(0, nested.GetSize());
  EXPECT_EQ(-1, c7_Reference(view[1], pInt).GetSize());
  c7_Bytes untouched(&view, 3);
  EXPECT_FALSE(c7_Reference(view[1], pInt).GetData(untouched));
  EXPECT_EQ(3, untouched.Size());
  EXPECT_EQ(0, view.NumProperties());

  pString(view[1]) = "x";
  ASSERT_EQ(1, view.NumProperties());
  EXPECT_EQ((std::vector<std::string>{"", "x", ""}), Strings(view, pString));
}

TEST(TypedRefs, EmptyBytesStoreTheColumnsDefault) {
  c7_IntProp pInt("num");
  c7_BytesProp pSameName("num");  // same id, other class: writes into the int column
  c7_StringProp pString("str");
  c7_View view = IntView(pInt, {42});
  pString(view[0]) = "text";
  pSameName(view[0]) = c7_Bytes();
  c7_Reference(view[0], pString).SetData(c7_Bytes());
  EXPECT_EQ(0, (int)pInt(view[0]));
  EXPECT_STREQ("", pString(view[0]));
  EXPECT_EQ(0, c7_Reference(view[0], pString).GetSize());
}

// A reference of another type than its column never reads past the cell's bytes and
// never takes bytes for a subview's address.
TEST(TypedRefs, MismatchedTypesStaySafe) {
  c7_BytesProp pBytes("mix.b");
  c7_IntProp pBytesAsInt("mix.b");
  c7_DoubleProp pBytesAsDouble("mix.b");
  c7_StringProp pBytesAsString("mix.b");
  c7_IntProp pInt("mix.i");
  c7_LongProp pIntAsLong("mix.i");
  c7_ViewProp pIntAsView("mix.i");
  c7_ViewProp pView("mix.v");
  c7_IntProp pViewAsInt("mix.v");
  c7_View view;
  view.SetSize(1);
  const t7_byte one = 0x7F;
  pBytes(view[0]) = c7_Bytes(&one, 1);
  pInt(view[0]) = 123;

  EXPECT_EQ(0, (int)pBytesAsInt(view[0]));  // 1 byte is too short for an int
  EXPECT_EQ(0.0, (double)pBytesAsDouble(view[0]));
  EXPECT_EQ(0LL, (long long)pIntAsLong(view[0]));  // 4 bytes are too short for 8
  EXPECT_STREQ("\x7F", pBytesAsString(view[0]));   // terminated copy of the bytes
  c7_View notAView = pIntAsView(view[0]);
  EXPECT_EQ(0, notAView.GetSize());
  EXPECT_EQ(0, notAView.NumProperties());

  c7_IntProp inner("mix.inner");
  c7_View sub = IntView(inner, {1, 2});
  pView(view[0]) = sub;
  pViewAsInt(view[0]) = 99;  // would overwrite a sequence address: dropped
  c7_View back = pView(view[0]);
  EXPECT_EQ((std::vector<int>{1, 2}), Ints(back, inner));
  EXPECT_FALSE(c7_BytesProp("mix.v")(view[0]).Modify(c7_Bytes(&one, 1), 0));

  // A write that would create a subview column from a non-view reference is dropped too.
  c7_IntProp pNewAsInt(c7_Property('V', "mix.newv"));
  pNewAsInt(view[0]) = 1;
  EXPECT_EQ(-1, view.FindProperty(pNewAsInt.GetId()));
}

TEST(TypedRefs, ViewCellsHoldPrivateCopies) {
  c7_ViewProp pSub("sub");
  c7_IntProp pVal("val");
  c7_View outer;
  outer.SetSize(2);
  c7_View source = IntView(pVal, {5, 6, 7});
  pSub(outer[0]) = source;
  pVal(source[0]) = 50;  // the cell took a copy
  c7_View stored = pSub(outer[0]);
  EXPECT_EQ((std::vector<int>{5, 6, 7}), Ints(stored, pVal));
  c7_View empty = pSub(outer[1]);
  EXPECT_EQ(0, empty.GetSize());
}

TEST(References, EqualityTreatsAMissingColumnAsZeroBytes) {
  c7_IntProp pX("eq.x");
  c7_View withX = IntView(pX, {0, 1, 2});
  c7_View withoutX;
  withoutX.SetSize(1);
  EXPECT_TRUE(c7_Reference(withX[0], pX) == c7_Reference(withoutX[0], pX));
  EXPECT_TRUE(c7_Reference(withoutX[0], pX) == c7_Reference(withX[0], pX));
  EXPECT_FALSE(c7_Reference(withX[1], pX) == c7_Reference(withoutX[0], pX));
  // Two cells of one column: the second read must not overwrite the first.
  EXPECT_FALSE(c7_Reference(withX[1], pX) == c7_Reference(withX[2], pX));
  EXPECT_TRUE(c7_Reference(withX[2], pX) == c7_Reference(withX[2], pX));
}

TEST(References, AssignmentCopiesTheOtherCell) {
  c7_StringProp pName("ref.name");
  c7_View view;
  view.SetSize(3);
  pName(view[0]) = "alpha";
  c7_Reference target(view[2], pName);
  target = c7_Reference(view[0], pName);
  c7_Reference(view[0], pName) = c7_Reference(view[1], pName);  // copies the empty value
  EXPECT_EQ((std::vector<std::string>{"", "", "alpha"}), Strings(view, pName));
}

/////////////////////////////////////////////////////////////////////////////
// Rows

TEST(Rows, RowsCollectTheirPropertiesAndConcatenate) {
  c7_IntProp pA("row.a");
  c7_StringProp pB("row.b");
  c7_Row row;
  EXPECT_EQ(0, row.Container().NumProperties());
  EXPECT_EQ(1, row.Container().GetSize());
  pA(row) = 1;
  pB(row) = "one";
  EXPECT_EQ(2, row.Container().NumProperties());

  c7_Row other;
  pB(other) = "two";
  c7_IntProp pC("row.c");
  pC(other) = 3;
  c7_Row both = row + other;
  EXPECT_EQ(1, (int)pA(both));
  EXPECT_STREQ("two", pB(both));  // the right side overwrites
  EXPECT_EQ(3, (int)pC(both));
  EXPECT_STREQ("one", pB(row));  // the operands are untouched

  c7_Row copy(both);
  pA(copy) = 10;
  EXPECT_EQ(1, (int)pA(both));
  copy = row;  // columns row lacks take their defaults
  EXPECT_EQ(1, (int)pA(copy));
  EXPECT_EQ(0, (int)pC(copy));
  both.ConcatRow(both);  // concatenating a row with itself changes nothing
  EXPECT_STREQ("two", pB(both));

  // Rows of views join as free-standing rows do.
  c7_View left = IntView(pA, {7});
  c7_View right(pC);
  right.Add(pC[8]);
  c7_Row joined = left[0] + right[0];
  EXPECT_EQ(2, joined.Container().NumProperties());
  EXPECT_EQ(7, (int)pA(joined));
  EXPECT_EQ(8, (int)pC(joined));
}

TEST(Rows, RowRefAssignmentCopiesValuesIntoTheView) {
  c7_IntProp pA("rr.a");
  c7_StringProp pB("rr.b");
  c7_View view = IntView(pA, {1, 2});
  c7_Row row;
  pB(row) = "new";
  view[1] = row;  // adds b, resets a
  EXPECT_EQ((std::vector<int>{1, 0}), Ints(view, pA));
  EXPECT_EQ((std::vector<std::string>{"", "new"}), Strings(view, pB));
  view[0] = view[0];  // the same row: nothing happens
  EXPECT_EQ(1, (int)pA(view[0]));
  view[0] = view[1];
  EXPECT_EQ((std::vector<std::string>{"new", "new"}), Strings(view, pB));
}

TEST(Rows, ComparisonRunsOverTheLeftRowsColumnsOnly) {
  c7_IntProp pX("cmp.x");
  c7_IntProp pY("cmp.y");
  c7_Row zeroX;
  pX(zeroX) = 0;
  c7_Row nothing;
  EXPECT_TRUE(zeroX == nothing);  // the missing x counts as 0

  c7_Row a;
  pX(a) = 5;
  pY(a) = 1;
  c7_Row b;
  pX(b) = 5;
  EXPECT_TRUE(b == a);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a > b);
  EXPECT_TRUE(a >= b);
  EXPECT_FALSE(a <= b);
  EXPECT_TRUE(b <= a);
  EXPECT_TRUE(b >= a);

  c7_Row c;
  pX(c) = 6;
  EXPECT_TRUE(b < c);
  EXPECT_TRUE(b != c);
  EXPECT_TRUE(c > a);  // c's x decides before a's y is looked at
}

/////////////////////////////////////////////////////////////////////////////
// View handle

TEST(ViewHandle, DefaultViewGrowsColumnsFromAddedRows) {
  c7_View view;
  EXPECT_EQ(0, view.GetSize());
  EXPECT_EQ(0, view.NumProperties());
  EXPECT_EQ(1, view._seq->NumRefs());
  EXPECT_EQ(nullptr, view.Persist());
  c7_IntProp pA("vh.a");
  c7_StringProp pB("vh.b");
  c7_Row row;
  pA(row) = 4;
  pB(row) = "four";
  EXPECT_EQ(0, view.Add(row));
  EXPECT_EQ(1, view.Add(row));
  EXPECT_EQ(2, view.NumProperties());
  EXPECT_EQ(pA.GetId(), view.NthProperty(0).GetId());
  EXPECT_EQ(pB.GetId(), view.NthProperty(1).GetId());
  EXPECT_EQ((std::vector<int>{4, 4}), Ints(view, pA));

  c7_View single(pB);
  EXPECT_EQ(1, single.NumProperties());
  EXPECT_EQ(0, single.GetSize());
}

TEST(ViewHandle, HandlesShareOneCountedSequence) {
  c7_View first;
  c7_Sequence* seq = first._seq;
  {
    c7_View second(first);
    EXPECT_EQ(2, seq->NumRefs());
    c7_View third;
    third = second;
    EXPECT_EQ(3, seq->NumRefs());
    third = third;
    EXPECT_EQ(3, seq->NumRefs());
  }
  EXPECT_EQ(1, seq->NumRefs());
  c7_View other;
  other = first;
  EXPECT_EQ(2, seq->NumRefs());
}

TEST(ViewHandle, SizingAddsDefaultsAndRemovesFromTheEnd) {
  c7_IntProp pA("size.a");
  c7_View view(pA);
  view.SetSize(3);
  EXPECT_EQ((std::vector<int>{0, 0, 0}), Ints(view, pA));
  pA(view[0]) = 7;
  view.SetSize(1);
  EXPECT_EQ((std::vector<int>{7}), Ints(view, pA));

  c7_View two = IntView(pA, {1, 2});
  c7_Row row;
  pA(row) = 9;
  two.SetAtGrow(5, row);
  EXPECT_EQ((std::vector<int>{1, 2, 0, 0, 0, 9}), Ints(two, pA));
  two.SetAtGrow(0, row);
  EXPECT_EQ(6, two.GetSize());
  EXPECT_EQ(9, (int)pA(two[0]));
  two.RemoveAt(1, 4);
  EXPECT_EQ((std::vector<int>{9, 9}), Ints(two, pA));
}

TEST(ViewHandle, InsertingAViewCopiesItsRowsEvenIntoItself) {
  c7_IntProp pA("ins.a");
  c7_View view = IntView(pA, {1, 2, 3});
  c7_View other = IntView(pA, {8, 9});
  view.InsertAt(1, other);
  EXPECT_EQ((std::vector<int>{1, 8, 9, 2, 3}), Ints(view, pA));
  c7_View self = IntView(pA, {1, 2, 3});
  self.InsertAt(1, self);
  EXPECT_EQ((std::vector<int>{1, 1, 2, 3, 2, 3}), Ints(self, pA));
  self.InsertAt(0, c7_View());
  EXPECT_EQ(6, self.GetSize());

  c7_Row row;
  pA(row) = 4;
  view.InsertAt(0, row, 2);
  EXPECT_EQ((std::vector<int>{4, 4, 1, 8, 9, 2, 3}), Ints(view, pA));
}

TEST(ViewHandle, ColumnsByNameListsClonesAndDuplicates) {
  c7_IntProp pA("Col.A");
  c7_StringProp pB("col.b");
  c7_View view = IntView(pA, {3, 4});
  pB(view[1]) = "b";
  EXPECT_EQ(0, view.FindPropIndexByName("COL.A"));
  EXPECT_EQ(1, view.FindPropIndexByName("Col.B"));
  EXPECT_EQ(-1, view.FindPropIndexByName("col.c"));
  EXPECT_EQ(-1, view.FindPropIndexByName(nullptr));
  EXPECT_EQ(1, view.FindProperty(pB.GetId()));
  EXPECT_EQ(1, view.AddProperty(pB));

  // A list may start from a view or from a property; either way each id comes once.
  c7_View fromView = (c7_View(pA), pB, pA);
  c7_View fromProps = (pA, pB, pA);
  for (const c7_View& list : {fromView, fromProps}) {
    ASSERT_EQ(2, list.NumProperties());
    EXPECT_EQ(pA.GetId(), list.NthProperty(0).GetId());
    EXPECT_EQ(pB.GetId(), list.NthProperty(1).GetId());
    EXPECT_EQ('I', list.NthProperty(0).Type());
    EXPECT_EQ('S', list.NthProperty(1).Type());
    EXPECT_EQ(0, list.GetSize());
  }
  EXPECT_EQ(1, (pA, pA).NumProperties());

  c7_View clone = view.Clone();
  EXPECT_EQ(2, clone.NumProperties());
  EXPECT_EQ(0, clone.GetSize());
  c7_View dup = view.Duplicate();
  pA(dup[0]) = 30;
  EXPECT_EQ((std::vector<int>{30, 4}), Ints(dup, pA));
  EXPECT_EQ((std::vector<int>{3, 4}), Ints(view, pA));
  EXPECT_EQ((std::vector<std::string>{"", "b"}), Strings(dup, pB));
}

TEST(ViewHandle, GetItemAndSetItemWorkByColumnNumber) {
  c7_IntProp pA("item.a");
  c7_View view = IntView(pA, {5});
  c7_Bytes out;
  ASSERT_TRUE(view.GetItem(0, 0, out));
  int value;
  ASSERT_EQ(4, out.Size());
  memcpy(&value, out.Contents(), 4);
  EXPECT_EQ(5, value);
  EXPECT_FALSE(view.GetItem(0, 1, out));
  int six = 6;
  view.SetItem(0, 0, c7_Bytes(&six, 4));
  view.SetItem(0, 3, c7_Bytes(&six, 4));  // no such column: nothing happens
  EXPECT_EQ(6, (int)pA(view[0]));
  EXPECT_EQ(1, view.NumProperties());
}

TEST(ViewHandle, ComparisonIsLexicographicByRows) {
  c7_IntProp pA("order.a");
  c7_View base = IntView(pA, {1, 2});
  c7_View same(base);
  EXPECT_EQ(0, base.Compare(base));
  EXPECT_EQ(0, base.Compare(same));
  EXPECT_EQ(0, base.Compare(IntView(pA, {1, 2})));
  EXPECT_EQ(-1, base.Compare(IntView(pA, {1, 2, 3})));
  EXPECT_EQ(+1, base.Compare(IntView(pA, {1, 1, 9})));
  EXPECT_EQ(+1, IntView(pA, {1, 2, 3}).Compare(base));
  EXPECT_TRUE(base < IntView(pA, {2}));
  EXPECT_TRUE(c7_View() == c7_View());
}

TEST(ViewHandle, RelocatingInMemoryRowsMovesTheirValues) {
  c7_IntProp pA("move.a");
  c7_View source = IntView(pA, {1, 2, 3});
  c7_View dest = IntView(pA, {9});
  source.RelocateRows(0, -1, dest, -1);
  EXPECT_EQ(0, source.GetSize());
  EXPECT_EQ((std::vector<int>{9, 1, 2, 3}), Ints(dest, pA));

  // Within one view: forward (the insertion lies after the rows) and backward.
  c7_View rows = IntView(pA, {10, 11, 12, 13});
  rows.RelocateRows(0, 1, rows, 3);
  EXPECT_EQ((std::vector<int>{11, 12, 10, 13}), Ints(rows, pA));
  rows.RelocateRows(2, 2, rows, 0);
  EXPECT_EQ((std::vector<int>{10, 13, 11, 12}), Ints(rows, pA));
  rows.RelocateRows(1, 0, rows, 0);
  EXPECT_EQ(4, rows.GetSize());
}

TEST(ViewHandle, InMemoryViewsAreNeverCompatible) {
  c7_IntProp pA("compat.a");
  c7_View one = IntView(pA, {1});
  c7_View two = IntView(pA, {2});
  EXPECT_FALSE(one.IsCompatibleWith(two));
  EXPECT_FALSE(one.IsCompatibleWith(one));
  EXPECT_FALSE(c7_View().IsCompatibleWith(c7_View()));
  EXPECT_EQ(nullptr, one.Description());
}

// Stored tables of one storage with the same shape exchange rows without copying: the
// subview objects themselves change tables.
TEST(StoredViews, CompatibleTablesRelocateRowsWithoutCopying) {
  dv7test::TempDir dir;
  std::string path = dir.File("relocate.dat");
  c7_Storage db(path.c_str(), 1);
  c7_View a = db.GetAs("a[x:I,s:S,sub[v:I]]");
  c7_View b = db.GetAs("b[x:I,s:S,sub[v:I]]");  // only the table's name differs
  c7_View other = db.GetAs("c[x:I,s:S]");
  c7_View renamed = db.GetAs("d[x:I,t:S,sub[v:I]]");
  ASSERT_NE(nullptr, a.Persist());
  EXPECT_TRUE(a.IsCompatibleWith(b));
  EXPECT_FALSE(a.IsCompatibleWith(other));
  EXPECT_FALSE(a.IsCompatibleWith(renamed));

  c7_IntProp pX("x"), pV("v");
  c7_StringProp pS("s");
  c7_ViewProp pSub("sub");
  for (int i = 0; i < 3; ++i) {
    c7_Row row;
    pX(row) = i + 1;
    pS(row) = std::string(i + 1, 'a').c_str();
    a.Add(row);
    c7_View nested = pSub(a[i]);
    nested.Add(pV[10 * (i + 1)]);
  }
  b.Add(pX[99]);
  c7_View secondSub = pSub(a[1]);
  c7_Sequence* secondSeq = secondSub._seq;

  a.RelocateRows(0, -1, b, -1);
  EXPECT_EQ(0, a.GetSize());
  EXPECT_EQ((std::vector<int>{99, 1, 2, 3}), Ints(b, pX));
  EXPECT_EQ((std::vector<std::string>{"", "a", "aa", "aaa"}), Strings(b, pS));
  c7_View moved = pSub(b[2]);
  EXPECT_EQ(secondSeq, moved._seq);  // the subview itself changed tables
  EXPECT_EQ((std::vector<int>{20}), Ints(moved, pV));

  // Rows moved to an in-memory view are copied instead.
  c7_View memory = b.Clone();
  b.RelocateRows(1, 2, memory, 0);
  EXPECT_EQ((std::vector<int>{99, 3}), Ints(b, pX));
  EXPECT_EQ((std::vector<int>{1, 2}), Ints(memory, pX));
  EXPECT_EQ((std::vector<std::string>{"a", "aa"}), Strings(memory, pS));
  EXPECT_EQ((std::vector<int>{20}), Ints(c7_View(pSub(memory[1])), pV));

  // A column added on the fly, or a table of another storage, breaks compatibility.
  std::string otherPath = dir.File("other.dat");
  c7_Storage db2(otherPath.c_str(), 1);
  c7_View twin = db2.GetAs("a[x:I,s:S,sub[v:I]]");
  EXPECT_FALSE(a.IsCompatibleWith(twin));
  c7_IntProp("extra")(b[0]) = 1;
  EXPECT_FALSE(a.IsCompatibleWith(b));
  EXPECT_FALSE(b.IsCompatibleWith(a));
}

/////////////////////////////////////////////////////////////////////////////
// Searches

TEST(Searches, FindScansForwardOverTheKeysColumns) {
  c7_IntProp pA("find.a");
  c7_StringProp pB("find.b");
  c7_View view = IntView(pA, {3, 1, 3, 0});
  pB(view[2]) = "x";
  EXPECT_EQ(0, view.Find(pA[3]));
  EXPECT_EQ(2, view.Find(pA[3], 1));
  EXPECT_EQ(-1, view.Find(pA[3], 3));
  EXPECT_EQ(-1, view.Find(pA[3], view.GetSize()));
  EXPECT_EQ(-1, view.Find(pA[7]));
  EXPECT_EQ(2, view.Find(pA[3] + pB["X"]));  // strings compare without case
  EXPECT_EQ(0, view.Find(c7_Row()));         // a key without columns matches at once
  EXPECT_EQ(2, view.Find(c7_Row(), 2));

  // A key column the view lacks matches rows where the default would be.
  c7_IntProp pMissing("find.missing");
  EXPECT_EQ(0, view.Find(pMissing[0]));
  EXPECT_EQ(-1, view.Find(pMissing[1]));
  EXPECT_EQ(3, view.Find(pMissing[0] + pA[0]));
}

TEST(Searches, SearchFindsTheFirstRowNotBeforeTheKey) {
  c7_IntProp pA("search.a");
  EXPECT_EQ(0, c7_View(pA).Search(pA[5]));
  c7_View view = IntView(pA, {10, 20, 30});
  struct {
    int key, expected;
  } cases[] = {{5, 0}, {10, 0}, {20, 1}, {25, 2}, {30, 2}, {35, 3}};
  for (auto& c : cases) EXPECT_EQ(c.expected, view.Search(pA[c.key])) << "key " << c.key;
}

TEST(Searches, LocateCountsTheEqualRun) {
  c7_IntProp pA("locate.a");
  c7_View view = IntView(pA, {1, 2, 2, 2, 5});
  struct {
    int key, count, pos;
  } cases[] = {{2, 3, 1}, {3, 0, 4}, {1, 1, 0}, {5, 1, 4}, {0, 0, 0}, {9, 0, 5}};
  for (auto& c : cases) {
    int pos = -1;
    EXPECT_EQ(c.count, view.Locate(pA[c.key], &pos)) << "key " << c.key;
    EXPECT_EQ(c.pos, pos) << "key " << c.key;
  }
  EXPECT_EQ(3, view.Locate(pA[2], nullptr));
  EXPECT_EQ(3, view.Locate(pA[2]));  // the position is optional
  int pos = -1;
  EXPECT_EQ(0, c7_View(pA).Locate(pA[2], &pos));
  EXPECT_EQ(0, pos);
}

// The end of the run is found by probing forward from its first row: runs of every
// length up to past a few doublings, at the start, in the middle and at the end.
TEST(Searches, LocateFindsTheEndOfRunsOfEveryLength) {
  c7_IntProp pA("locate.run");
  for (int before : {0, 1, 5})
    for (int after : {0, 1, 6})
      for (int run = 1; run <= 70; ++run) {
        c7_View view(pA);
        for (int i = 0; i < before; ++i) view.Add(pA[0]);
        for (int i = 0; i < run; ++i) view.Add(pA[1]);
        for (int i = 0; i < after; ++i) view.Add(pA[2]);
        int pos = -1;
        ASSERT_EQ(run, view.Locate(pA[1], &pos)) << before << "+" << run << "+" << after;
        ASSERT_EQ(before, pos);
      }
}

TEST(Searches, RestrictSearchOfAPlainViewAllowsEveryRow) {
  c7_IntProp pA("restrict.a");
  c7_View view = IntView(pA, {1, 2, 3});
  int pos = 0, count = 3;
  EXPECT_EQ(0, view.RestrictSearch(pA[2], pos, count));
  EXPECT_EQ(0, pos);
  EXPECT_EQ(3, count);
}

TEST(Searches, GetIndexOfRejectsRowsOfUnrelatedViews) {
  c7_IntProp pA("index.a");
  c7_View view = IntView(pA, {1, 2, 3});
  c7_View other = IntView(pA, {1, 2, 3});
  EXPECT_EQ(2, view.GetIndexOf(view[2]));
  EXPECT_EQ(-1, view.GetIndexOf(other[2]));
  c7_Row row;
  EXPECT_EQ(-1, view.GetIndexOf(row));
}

}  // namespace

// Tests of the handler interface and of handler sequences: empty values, copies and
// comparisons, moving entries, restructuring (with type changes), detaching, exchanging
// rows, and the root's commit on destruction.

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "dv7.h"
#include "engine/format.h"
#include "engine/handler.h"
#include "storage_util.h"
#include "support/mem_strategy.h"

using namespace dv7test;

namespace {

// pB_S and pBytes share the name b but differ in type, so a test has to use the one that fits its
// structure: pB_S for b:S and pBytes for b:B.
c7_IntProp pA("a"), pK("k"), pX("x");
c7_DoubleProp pC("c");
c7_StringProp pS("s"), pB_S("b");
c7_BytesProp pBytes("b");
c7_ViewProp pSub("sub"), pT("t"), pU("u");

// The last argument asks for a copy. It is needed because v ends with this call, and a value that
// only pointed at it would be left dangling.
c7_Bytes Int(int v) { return c7_Bytes(&v, 4, true); }

// This is meant for integer columns only, since it takes four bytes without looking at the length.
// memcpy is used because the returned pointer need not be aligned for an int.
int IntAt(c7_Handler& h, int row) {
  int length, v;
  memcpy(&v, h.Get(row, length), 4);
  return v;
}

// The length is ignored and the text ends at its zero byte, so the tests must insert strings with
// their terminator counted in the size.
std::string TextAt(c7_Handler& h, int row) {
  int length;
  return std::string((const char*)h.Get(row, length));
}

// An in-memory table holding its handlers directly.
struct Table {
  // The cast selects the constructor that takes a persistence manager, and null means there is
  // none. hold is what keeps the sequence alive; it is declared after seq because members are
  // initialized in that order and it is built from seq.
  Table() : seq(new c7_HandlerSeq((c7_Persist*)nullptr)), hold(seq) {}
  c7_Handler& Add(char type, const char* name) {
    c7_Handler* h = seq->CreateHandler(c7_Property(type, name));
    seq->AddHandler(h);
    return *h;
  }
  c7_HandlerSeq* seq;
  c7_View hold;
};

// The cast is unchecked, so this may be used only on views whose sequence really is a
// c7_HandlerSeq, such as the stored tables here, and not on computed views. The reference is valid
// only while something holds the sequence.
c7_HandlerSeq& SeqOf(const c7_View& view) { return *(c7_HandlerSeq*)view._seq; }

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// c7_Handler

TEST(Handler, ClearBytesComeFromOneSharedZeroBuffer) {
  Table table;
  const char* types = "ILFDSBVQ";
  const t7_byte* shared = nullptr;
  for (const char* t = types; *t; ++t) {
    c7_Handler& h = table.Add(*t, (std::string("c") + *t).c_str());
    c7_Bytes empty;
    h.ClearBytes(empty);
    EXPECT_EQ(empty.Size(), f7_ClearFormat(h.Property().Type())) << *t;
    for (int i = 0; i < empty.Size(); ++i) EXPECT_EQ(empty.Contents()[i], 0);
    // A format whose empty value has no bytes is left out of the pointer check. The first one that
    // has bytes sets the address which the later ones must match.
    if (empty.Size() > 0) {
      if (shared == nullptr) shared = empty.Contents();
      EXPECT_EQ(empty.Contents(), shared) << *t;  // referred to, not copied
    }
  }
}

TEST(Handler, GetBytesCopiesOnlySmallValuesWhenAsked) {
  Table table;
  c7_Handler& ints = table.Add('I', "i");
  c7_Handler& texts = table.Add('S', "s");
  // The last argument is a repeat count, so rows 0 and 1 both hold 42.
  ints.Insert(0, Int(42), 2);
  std::string longText(100, 'z');
  // The size is 101 because the terminator is stored along with the 100 characters.
  texts.Insert(0, c7_Bytes(longText.c_str(), 101), 2);

  c7_Bytes copied, referred, big;
  // Only this call asks for a copy. The read of row 1 below uses the default and merely refers to
  // the column, although both values are four bytes long.
  ints.GetBytes(0, copied, true);
  ints.GetBytes(1, referred);
  EXPECT_TRUE(copied.IsOwned());
  EXPECT_FALSE(referred.IsOwned());
  texts.GetBytes(0, big, true);  // more than 8 bytes: still refers to the column
  EXPECT_FALSE(big.IsOwned());
  EXPECT_EQ(big.Size(), 101);
}

TEST(Handler, CompareCopiesAValueReadFromTheSameHandler) {
  Table table;
  c7_Handler& h = table.Add('I', "i");
  int values[] = {10, -3, 10, 7};
  for (int r = 0; r < 4; ++r) h.Insert(r, Int(values[r]), 1);
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      c7_Bytes other;
      // Compare has to read row a, which can overwrite the buffer other points to. Without a copy
      // taken first, row a would be compared with itself: for 10 against -3 the result would be 0
      // where a positive number is wanted.
      h.GetBytes(b, other);  // points into the column's item buffer
      int got = h.Compare(a, other);
      // Only the sign of the result is specified, so both sides are reduced to -1, 0 or 1. Rows 0
      // and 2 are equal, which covers the zero case with two different rows.
      int want = (values[a] > values[b]) - (values[a] < values[b]);
      EXPECT_EQ((got > 0) - (got < 0), want) << a << " vs " << b;
    }
}

TEST(Handler, MoveKeepsEveryValue) {
  {
    // One-bit entries: the moved value is copied before its row is removed.
    Table table;
    c7_Handler& bits = table.Add('I', "bit");
    int values[] = {1, 0, 0, 0, 1, 1, 0, 1};
    for (int r = 0; r < 8; ++r) bits.Insert(r, Int(values[r]), 1);
    // The target is counted before the entry is taken out. Row 0 goes in front of old row 3 and so
    // ends up at index 2.
    bits.Move(0, 3);
    int expected[] = {0, 0, 1, 0, 1, 1, 0, 1};
    for (int r = 0; r < 8; ++r) EXPECT_EQ(IntAt(bits, r), expected[r]) << r;
  }
  // A target equal to the number of rows moves the entry to the end (0 to 4 gives BCDA), and a
  // move onto itself changes nothing (1 to 1). Moves in both directions are covered because
  // removing the entry shifts the later rows.
  struct {
    int from, to;
    const char* result;
  } cases[] = {
      {0, 2, "BACD"}, {2, 0, "CABD"}, {1, 1, "ABCD"}, {0, 4, "BCDA"}, {3, 0, "DABC"},
  };
  for (auto& c : cases) {
    Table table;
    c7_Handler& h = table.Add('S', "s");
    const char* names[] = {"A", "B", "C", "D"};
    for (int r = 0; r < 4; ++r) h.Insert(r, c7_Bytes(names[r], 2), 1);
    h.Move(c.from, c.to);
    std::string got;
    for (int r = 0; r < 4; ++r) got += TextAt(h, r);
    EXPECT_EQ(got, c.result) << c.from << " -> " << c.to;
  }
}

TEST(Handler, MovingASubviewMovesTheSubviewItself) {
  c7_View t = (c7_View(pA), pSub);
  t.SetSize(4);
  for (int r = 0; r < 4; ++r) {
    pA(t[r]) = r;
    c7_View sub = pSub(t[r]);
    sub.SetSize(r);
  }
  // The sequence's address is kept, so a copy with the same contents would not pass the check
  // below.
  c7_Sequence* moved = ((c7_View)pSub(t[1]))._seq;
  // Row r has a = r and a subview of r rows. Moving row 1 to the end gives 0, 2, 3, 1, and moving
  // the last row to the front then gives 1, 0, 2, 3.
  t._seq->Move(1, 4);
  t._seq->Move(3, 0);
  EXPECT_EQ(((c7_View)pSub(t[0]))._seq, moved);
  int sizes[] = {1, 0, 2, 3};
  for (int r = 0; r < 4; ++r) EXPECT_EQ(((c7_View)pSub(t[r])).GetSize(), sizes[r]) << r;
  int values[] = {1, 0, 2, 3};
  for (int r = 0; r < 4; ++r) EXPECT_EQ((int)pA(t[r]), values[r]) << r;
}

/////////////////////////////////////////////////////////////////////////////
// c7_HandlerSeq: structure

TEST(HandlerSeq, RootDefinitionDescriptionAndSubviewEntries) {
  c7_HandlerSeq* root = new c7_HandlerSeq((c7_Persist*)nullptr);
  c7_View hold(root);
  // This gives the sequence its own definition: a root with one row and, until Restructure is
  // called, no fields. Each table then becomes a subview column in that single row.
  root->DefineRoot();
  EXPECT_TRUE(root->IsRoot());
  EXPECT_EQ(root->NumRows(), 1);
  EXPECT_EQ(root->NumFields(), 0);
  EXPECT_STREQ(root->Description(), "");

  root->Restructure(*f7_ParseStructure("t[a:I,sub[k:I]],n:S"), false);
  EXPECT_STREQ(root->Description(), "t[a:I,sub[k:I]],n:S");
  ASSERT_EQ(root->NumHandlers(), 2);
  EXPECT_TRUE(root->IsNested(0));
  EXPECT_FALSE(root->IsNested(1));
  EXPECT_EQ(root->ColumnType(1), 'S');
  EXPECT_EQ(root->FindField(&root->NthHandler(0)), &root->Field(0));

  c7_HandlerSeq& t = root->SubEntry(0, 0);
  EXPECT_EQ(t.Parent(), root);
  // The subview's definition is the parent's field object itself and not a copy of it, hence the
  // comparison of addresses.
  EXPECT_EQ(t.Definition(), &root->Field(0));
  EXPECT_STREQ(t.Description(), "a:I,sub[k:I]");
  EXPECT_EQ(&root->SubEntry(0, 0), &t);  // the same subview each time
  // A handler that is not among the defined columns has no field.
  c7_Handler* stray = f7_CreateFormat(c7_Property('I', "stray"), *root);
  EXPECT_EQ(root->FindField(stray), nullptr);
  delete stray;
}

TEST(HandlerSeq, RestructureReordersKeepsAndAddsColumns) {
  // The strategy holds the committed bytes and outlives the first storage, so a second storage can
  // be opened on the same data.
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[a:I,b:S]");
    t.SetSize(2);
    pA(t[0]) = 1;
    pA(t[1]) = 2;
    pB_S(t[0]) = "one";
    pB_S(t[1]) = "two";
    ASSERT_TRUE(storage.Commit());

    // The table changes under the open handle t, which shows the new columns without being fetched
    // again. Columns are matched by name: a and b keep their values in new positions, and c starts
    // at 0.
    storage.GetAs("t[b:S,c:D,a:I]");
    ASSERT_EQ(t.NumProperties(), 3);
    EXPECT_STREQ(t.NthProperty(0).Name(), "b");
    EXPECT_STREQ(t.NthProperty(1).Name(), "c");
    EXPECT_STREQ(t.NthProperty(2).Name(), "a");
    EXPECT_EQ(DumpView(t), "[b='one' c=0 a=1; b='two' c=0 a=2]");
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage again(strategy, false, 1);
  EXPECT_EQ(DumpStorage(again), "t[b:S,c:D,a:I] [t=[b='one' c=0 a=1; b='two' c=0 a=2]]");

  // Dropping b leaves its handler beyond the definition until a read-write commit.
  c7_View t = again.View("t");
  again.GetAs("t[a:I]");
  c7_HandlerSeq& seq = SeqOf(t);
  // Both b and c were dropped, so one field is defined while all three handlers are still present.
  // Until the commit a dropped column can be read through its property, as the next check of b
  // shows.
  EXPECT_EQ(seq.NumFields(), 1);
  EXPECT_EQ(seq.NumHandlers(), 3);
  EXPECT_STREQ((const char*)pB_S(t[1]), "two");
  ASSERT_TRUE(again.Commit());
  EXPECT_EQ(seq.NumHandlers(), 1);
  again.GetAs("t[a:I,b:S]");  // b comes back empty
  EXPECT_EQ(DumpView(t), "[a=1 b=''; a=2 b='']");
}

TEST(HandlerSeq, RestructureReachesSubviewsNeverAccessed) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[sub[k:I]]");
    t.SetSize(3);
    for (int r = 0; r < 3; ++r) {
      c7_View sub = pSub(t[r]);
      // Row r gets r subview rows holding 10 * r + k, so an empty subview is among those that have
      // to be converted.
      sub.SetSize(r);
      for (int k = 0; k < r; ++k) pK(sub[k]) = 10 * r + k;
    }
    ASSERT_TRUE(storage.Commit());
  }
  {
    c7_Storage storage(strategy, false, 1);
    storage.SetStructure("t[sub[n:S,k:I]]");  // no subview was touched before
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage again(strategy, false, 0);
  EXPECT_EQ(DumpStorage(again),
            "t[sub[n:S,k:I]] [t=[sub=[]; sub=[n='' k=10]; sub=[n='' k=20; n='' k=21]]]");
}

TEST(HandlerSeq, ChangingAColumnTypeConvertsItsValues) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    // This layout and the one set below use the same names in the same order but different types,
    // so each column is converted in place. Fields left unset in row 1 cover the conversion of
    // empty values.
    c7_View t = storage.GetAs("t[i:I,d:D,l:L,s:S,b:B,v[k:I],n:I]");
    t.SetSize(2);
    c7_IntProp pi("i"), pn("n");
    c7_DoubleProp pd("d");
    c7_LongProp pl("l");
    c7_StringProp ps("s");
    c7_BytesProp pb("b");
    pi(t[0]) = -7;
    pi(t[1]) = 123456;
    pd(t[0]) = 2.75;
    pd(t[1]) = -1e20;  // beyond a 32-bit integer: clamped
    pl(t[0]) = 1LL << 40;
    ps(t[0]) = "text";
    // The zero byte in the middle shows what becomes of bytes turned into a string: the text reads
    // back as 'raw', without the x.
    t7_byte raw[] = {'r', 'a', 'w', 0, 'x'};
    pb(t[0]) = c7_Bytes(raw, 5);
    pb(t[1]) = c7_Bytes("ok", 2);
    // A number does not become its decimal text. After the change to a string, n is empty and not
    // '5'.
    pn(t[0]) = 5;
    c7_View v = c7_ViewProp("v")(t[0]);
    v.SetSize(1);
    ASSERT_TRUE(storage.Commit());
  }
  {
    c7_Storage storage(strategy, false, 1);
    storage.SetStructure("t[i:D,d:I,l:F,s:B,b:S,v:I,n:S]");
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage again(strategy, false, 0);
  // 2.75 is cut to 2 and -1e20 is clamped to the smallest 32-bit integer. The string becomes its
  // four characters without the terminator, and the subview column v, which has no integer
  // equivalent, becomes 0.
  EXPECT_EQ(DumpStorage(again),
            "t[i:D,d:I,l:F,s:B,b:S,v:I,n:S] [t=["
            "i=-7 d=2 l=1.09951163e+12 s=<74 65 78 74> b='raw' v=0 n=''; "
            "i=123456 d=-2147483648 l=0 s=<> b='ok' v=0 n='']]");
}

/////////////////////////////////////////////////////////////////////////////
// c7_HandlerSeq: detaching, exchanging, destruction

TEST(HandlerSeq, ViewsOutliveTheirStorageWithoutStoredColumns) {
  MemStrategy strategy;
  // The handles are declared outside the block so that they are still in use when the storage is
  // destroyed.
  c7_View t, sub;
  {
    c7_Storage storage(strategy, false, 1);
    t = storage.GetAs("t[a:I,sub[k:I]]");
    t.SetSize(4);
    sub = pSub(t[2]);
    sub.SetSize(2);
    pA(t[0]) = 9;
  }
  EXPECT_EQ(t.GetSize(), 4);
  EXPECT_EQ(t.NumProperties(), 0);
  EXPECT_EQ(sub.GetSize(), 2);
  EXPECT_EQ(sub.NumProperties(), 0);
  // The 9 went with the stored column. The row still exists, and a property without a column reads
  // as its default.
  EXPECT_EQ((int)pA(t[0]), 0);
}

TEST(HandlerSeq, ExchangeEntriesSwapsValuesAndMovesSubviews) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[a:I,s:S,sub[k:I]]");
    c7_View u = storage.GetAs("u[a:I,s:S,sub[k:I]]");
    t.SetSize(2);
    u.SetSize(1);
    pA(t[1]) = 1;
    pS(t[1]) = "from t";
    c7_View ts = pSub(t[1]);
    ts.SetSize(2);
    pK(ts[1]) = 11;
    pA(u[0]) = 2;
    pS(u[0]) = "from u";
    c7_View us = pSub(u[0]);
    us.SetSize(1);
    pK(us[0]) = 22;
    ASSERT_TRUE(storage.Commit());

    c7_Sequence* tSub = ((c7_View)pSub(t[1]))._seq;
    c7_Sequence* uSub = ((c7_View)pSub(u[0]))._seq;
    // Row 1 of t trades places with row 0 of u. Plain values are swapped while the subviews change
    // owner, and neither table changes its number of rows.
    SeqOf(t).ExchangeEntries(1, SeqOf(u), 0);
    EXPECT_EQ(((c7_View)pSub(t[1]))._seq, uSub);  // moved, not copied
    EXPECT_EQ(((c7_View)pSub(u[0]))._seq, tSub);
    // The parent pointers have to follow the move, or each subview would still belong to the table
    // it came from.
    EXPECT_EQ(((c7_HandlerSeq*)uSub)->Parent(), &SeqOf(t));
    EXPECT_EQ(((c7_HandlerSeq*)tSub)->Parent(), &SeqOf(u));
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage again(strategy, false, 0);
  EXPECT_EQ(DumpStorage(again),
            "t[a:I,s:S,sub[k:I]],u[a:I,s:S,sub[k:I]] "
            "[t=[a=0 s='' sub=[]; a=2 s='from u' sub=[k=22]] "
            "u=[a=1 s='from t' sub=[k=0; k=11]]]");
}

TEST(HandlerSeq, TheRootCommitsOnDestructionWhenAsked) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    // Commit is not called in this block; the write happens when the storage is destroyed at the
    // closing brace.
    storage.AutoCommit(true);
    c7_View t = storage.GetAs("t[a:I]");
    t.SetSize(1);
    pA(t[0]) = 77;
  }
  c7_Storage again(strategy, false, 1);
  EXPECT_EQ(DumpStorage(again), "t[a:I] [t=[a=77]]");
  again.AutoCommit(false);
  pA(again.View("t").operator c7_View()[0]) = 1;
}

TEST(HandlerSeq, DroppedColumnsLetGoOfAMappingThatIsRebuilt) {
  // In extend mode nothing removes a dropped column before a commit, and the commit
  // rebuilds the mapping the column read from: it must not keep pointing into it.
  MemStrategy strategy;
  Bytes blob(6000, 0x3C);
  {
    c7_Storage storage(strategy, false, 2);
    c7_View t = storage.GetAs("t[s:S,b:B]");
    t.SetSize(1);
    pBytes(t[0]) = c7_Bytes(blob.data(), (int)blob.size());
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage storage(strategy, false, 2);
  c7_View t = storage.View("t");
  // This value must not be read after the commit below, because its bytes lie in the mapping that
  // is then rebuilt.
  c7_Bytes before = pBytes(t[0]);  // read in place from the mapping
  ASSERT_EQ(before.Size(), 6000);
  // An edit in the middle: one private segment, the others still in the mapping.
  ASSERT_TRUE(pBytes(t[0]).Modify(c7_Bytes("Z", 1), 5000));
  blob[5000] = 'Z';
  storage.GetAs("t[s:S]");
  pS(t[0]) = "changed";
  ASSERT_TRUE(storage.Commit());
  // The dropped column can still be read through its property after the commit. All 6000 bytes are
  // compared, so both the edited part and the parts that came from the old mapping must have
  // survived.
  c7_Bytes after = pBytes(t[0]);
  ASSERT_EQ(after.Size(), 6000);
  EXPECT_EQ(Bytes(after.Contents(), after.Contents() + after.Size()), blob);
}

// A row appended to a dropped column read from the mapping leaves a segment of the old
// mapping behind the column's gap, holding none of its bytes: that pointer too must go
// before the commit rebuilds the mapping, for columns of each format.
TEST(HandlerSeq, DroppedColumnsGrownAtTheEndLetGoOfTheMapping) {
  // Each layout keeps x and drops its second column, once a double, once an integer and once a
  // string. The value 70000 does not fit in 16 bits, so the integer column has to use full-width
  // entries.
  struct Case {
    const char* layout;
    std::function<void(c7_View&)> fill;
    const char* expected;
  } cases[] = {
      {"t[x:I,c:D]", [](c7_View& t) { pC(t[1]) = 2.5; },
       "[x=0 c=0; x=0 c=2.5; x=3 c=0; x=4 c=0]"},
      {"t[x:I,a:I]", [](c7_View& t) { pA(t[1]) = 70000; },
       "[x=0 a=0; x=0 a=70000; x=3 a=0; x=4 a=0]"},
      {"t[x:I,s:S]", [](c7_View& t) { pS(t[1]) = "kept"; },
       "[x=0 s=''; x=0 s='kept'; x=3 s=''; x=4 s='']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    MemStrategy strategy;
    {
      c7_Storage storage(strategy, false, 1);
      c7_View t = storage.GetAs(c.layout);
      t.SetSize(2);
      c.fill(t);
      ASSERT_TRUE(storage.Commit());
    }
    c7_Storage storage(strategy, false, 2);
    c7_View t = storage.View("t");
    storage.GetAs("t[x:I]");
    // One row is added before the commit and one after it, so the dropped column has to grow both
    // while it still reads from the old mapping and after that mapping was rebuilt.
    t.Add(pX[3]);
    ASSERT_TRUE(storage.Commit());
    t.Add(pX[4]);
    EXPECT_EQ(DumpView(t), c.expected);
  }
}

TEST(HandlerSeq, DetachingFromParentAndStorage) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[a:I,sub[k:I]]");
    t.SetSize(2);
    pA(t[1]) = 5;
    c7_View sub = pSub(t[1]);
    sub.SetSize(1);
    pK(sub[0]) = 3;
    ASSERT_TRUE(storage.Commit());
  }
  // Opening the data afresh leaves the subviews stored but not yet loaded, which is the state the
  // first check requires.
  c7_Storage storage(strategy, false, 1);
  c7_View t = storage.View("t");
  c7_HandlerSeq& seq = SeqOf(t);
  // The cast to a reference throws if column 1 is not a subview column, so a wrong layout cannot
  // go unnoticed.
  c7_FormatV& subviews = dynamic_cast<c7_FormatV&>(seq.NthHandler(1));
  EXPECT_FALSE(subviews.IsSetUp());

  // A partial detach sets up every stored subview (so their columns claim their space).
  seq.DetachFromStorage(false);
  EXPECT_TRUE(subviews.IsSetUp());
  c7_HandlerSeq* nested = subviews.Subview(1);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->Definition(), &seq.Field(1));

  // Detaching from the parent strips the definitions below, keeping handlers and data.
  seq.DetachFromParent();
  EXPECT_EQ(seq.Definition(), nullptr);
  EXPECT_EQ(seq.Parent(), nullptr);
  EXPECT_EQ(nested->Definition(), nullptr);
  EXPECT_EQ(seq.NumHandlers(), 2);
  EXPECT_EQ((int)pA(t[1]), 5);

  // A full detach drops every stored column and the persistence manager.
  c7_View keep(nested);
  seq.DetachFromStorage(true);
  EXPECT_EQ(seq.NumHandlers(), 0);
  EXPECT_EQ(seq.Persist(), nullptr);
  // Detaching removes the columns but not the row counts, both in the subview and in the table
  // above it.
  EXPECT_EQ(keep.GetSize(), 1);
  EXPECT_EQ(keep.NumProperties(), 0);
  EXPECT_EQ(t.GetSize(), 2);
}

TEST(HandlerSeq, SubviewCellsCompareAsViews) {
  c7_View t = (c7_View(pA), pSub);
  t.SetSize(3);
  // Only the first sizes[r] entries of a row are used: the subviews hold 1, 2 and 1, 2, 3 and 1,
  // 1, 9, and the 0 is padding. Column a is 0 in all rows, so the subviews alone decide the order.
  int contents[3][3] = {{1, 2, 0}, {1, 2, 3}, {1, 1, 9}};
  int sizes[3] = {2, 3, 3};
  for (int r = 0; r < 3; ++r) {
    c7_View sub = (c7_View(pK));
    for (int k = 0; k < sizes[r]; ++k) sub.Add(pK[contents[r][k]]);
    pSub(t[r]) = sub;
  }
  EXPECT_LT(t[0], t[1]);  // a prefix sorts first
  EXPECT_GT(t[0], t[2]);  // 1, 2 after 1, 1, 9
  // This row belongs to no table and its subview is a separate sequence, so it can equal t[0] only
  // if subviews are compared by contents.
  c7_Row same;
  pA(same) = 0;
  c7_View copy = (c7_View(pK));
  copy.Add(pK[1]);
  copy.Add(pK[2]);
  pSub(same) = copy;
  EXPECT_EQ(t[0], same);
}

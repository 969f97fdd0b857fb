// Tests of the column formats: fixed-width values, bytes and strings, subviews; their
// stored layout, their loading from hand-built serialized structures, and their
// behaviour on damaged bytes.

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dv7.h"
#include "engine/column.h"
#include "engine/format.h"
#include "engine/persist.h"
#include "storage_util.h"
#include "support/mem_strategy.h"

using namespace dv7test;

namespace {

c7_IntProp pX("x"), pK("k"), pA("a");
c7_LongProp pL("l");
c7_FloatProp pF("f");
c7_DoubleProp pD("d");
c7_StringProp pS("s"), pName("name");
c7_BytesProp pB("b");
c7_ViewProp pSub("sub"), pKids("kids"), pT("t");

c7_Bytes Int(int v) { return c7_Bytes(&v, 4, true); }
c7_Bytes Long(long long v) { return c7_Bytes(&v, 8, true); }
c7_Bytes Float(float v) { return c7_Bytes(&v, 4, true); }
c7_Bytes Double(double v) { return c7_Bytes(&v, 8, true); }
c7_Bytes Text(const char* s) { return c7_Bytes(s, (int)strlen(s) + 1, true); }
c7_Bytes Raw(const Bytes& b) { return c7_Bytes(b.data(), (int)b.size(), true); }

// The bytes a column holds now.
Bytes ColumnBytes(c7_Column& column) {
  c7_Bytes buf;
  int size = column.ColSize();
  const t7_byte* p = size > 0 ? column.FetchBytes(0, size, buf, false) : nullptr;
  return Bytes(p, p + size);
}

// The handler of a column of a view on a handler sequence.
template <class T>
T& HandlerOf(const c7_View& view, const c7_Property& prop) {
  int col = view.FindProperty(prop.GetId());
  EXPECT_GE(col, 0);
  T* handler = dynamic_cast<T*>(&view._seq->NthHandler(col));
  EXPECT_NE(handler, nullptr);
  return *handler;
}

// Reads back a non-negative integer that PushValue wrote.
int Pull(const Bytes& in, size_t& at) {
  int v = 0;
  while (at < in.size()) {
    t7_byte b = in[at++];
    v = v * 128 + b;
    if (b & 0x80) break;
  }
  return v - 128;
}

// A datafile image with column bytes placed from position 8 on, and a root that loads
// a hand-written root structure from it (read-only, not through the commit engine).
class HandBuilt {
 public:
  int Column(const Bytes& bytes) { return layout_.Column(bytes); }
  // Prepares a root from structure; the structure bytes sit in a buffer of exactly
  // their size, so that reading past them is caught by the address sanitizer.
  bool Load(const Bytes& structure) {
    const Bytes& file = layout_.Image();
    strategy_.reset(new MemStrategy(file.data(), (int)file.size(), true));
    c7_Persist* persist = new c7_Persist(*strategy_, false, 0);
    c7_HandlerSeq* seq = new c7_HandlerSeq(persist);
    seq->DefineRoot();
    root_ = c7_View(seq);
    buffer_.reset(new t7_byte[structure.size() + 1]);
    if (!structure.empty()) memcpy(buffer_.get(), structure.data(), structure.size());
    const t7_byte* p = buffer_.get();
    bool ok = seq->Prepare(&p, true, buffer_.get() + structure.size());
    consumed_ = (int)(p - buffer_.get());
    return ok;
  }
  c7_HandlerSeq& Root() { return *(c7_HandlerSeq*)root_._seq; }
  c7_View Top(const char* name) {
    c7_ViewProp prop(name);
    return prop(root_[0]);
  }
  int Consumed() const { return consumed_; }
  ~HandBuilt() { root_ = c7_View(); }

 private:
  FileBuilder layout_;
  std::unique_ptr<MemStrategy> strategy_;
  std::unique_ptr<t7_byte[]> buffer_;
  c7_View root_;
  int consumed_ = 0;
};

// A root structure: 0, the description, one row, then the given references.
Bytes RootStructure(const char* description, const Bytes& refs) {
  Bytes out = Sequence(description, 1, {});
  out.insert(out.end(), refs.begin(), refs.end());
  return out;
}

Bytes Ref(int size, int position) {
  Bytes out;
  PushRef(out, size, position);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes of the committed root structure of a datafile image, and a reader for the
// columns it refers to.
struct CommittedFile {
  explicit CommittedFile(const Bytes& file) : file(file) {
    size_t end = file.size();
    const t7_byte* tail = file.data() + end - 8;
    int length = (tail[1] << 16) | (tail[2] << 8) | tail[3];
    int position = (tail[4] << 24) | (tail[5] << 16) | (tail[6] << 8) | tail[7];
    root.assign(file.begin() + position, file.begin() + position + length);
  }
  Bytes At(int position, int size) const {
    return Bytes(file.begin() + position, file.begin() + position + size);
  }
  Bytes file;
  Bytes root;
};

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// Free functions

TEST(FormatFunctions, ClearFormatSizes) {
  struct {
    char type;
    int size;
  } cases[] = {
      {'I', 4}, {'F', 4}, {'L', 8},
      {'D', 8}, {'S', 1}, {'B', 0},
      {'M', 0}, {'Q', 0}, {'V', (int)sizeof(void*)},
  };
  for (auto& c : cases) EXPECT_EQ(f7_ClearFormat(c.type), c.size) << c.type;
}

TEST(FormatFunctions, CompareFormatOrders) {
  float nanF = nanf("");
  double nanD = nan("");
  struct {
    char type;
    c7_Bytes a, b;
    int expected;  // exact result, or the sign when exactSign is false
    bool exact;
  } cases[] = {
      {'I', Int(-5), Int(3), -1, true},
      {'I', Int(7), Int(7), 0, true},
      {'Q', Int(1), Int(2), 0, true},  // unknown letters compare equal
      {'L', Long(-1), Long(1), -1, true},
      {'L', Long(1LL << 32), Long(1), 1, true},
      {'L', Long(0x100000000LL), Long(0xFFFFFFFFLL), 1, true},
      {'F', Float(nanF), Float(1.0f), 1, true},
      {'F', Float(1.0f), Float(nanF), 1, true},
      {'F', Float(-2.5f), Float(1.0f), -1, true},
      {'D', Double(-0.0), Double(0.0), 0, true},
      {'D', Double(nanD), Double(nanD), 1, true},
      {'D', Double(1e300), Double(-1e300), 1, true},
      {'B', Raw({1, 2}), Raw({1}), 1, true},
      {'B', Raw({1, 0xFF}), Raw({2, 0}), -1, true},
      {'B', Raw({5, 9}), Raw({5, 2}), 7, true},  // the first byte difference itself
      {'B', Raw({}), Raw({}), 0, true},
      {'S', Text("abc"), Text("ABC"), 0, true},
      {'S', Text("abc"), Text("abd"), -1, false},
      {'S', Text("ab"), Text("abc"), -1, false},
      {'S', Text("Zeta"), Text("alpha"), 1, false},
  };
  for (auto& c : cases) {
    int got = f7_CompareFormat(c.type, c.a, c.b);
    if (c.exact)
      EXPECT_EQ(got, c.expected) << c.type;
    else
      EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.type;
  }
}

// The string order folds ASCII letters only, as strcasecmp does in the C locale, and
// gives the difference of the first folded bytes that differ; a value's end or its first
// zero byte ends the string.
TEST(FormatFunctions, StringCompareFoldsAsciiOnlyAndGivesTheByteDifference) {
  struct {
    c7_Bytes a, b;
    int expected;
  } cases[] = {
      {Text("abc"), Text("ABD"), 'c' - 'd'},
      {Text("["), Text("a"), '[' - 'a'},          // '[' lies between 'Z' and 'a'
      {Text("_"), Text("A"), '_' - 'a'},          // 'A' folds to 'a', above '_'
      {Text("\xC9"), Text("\xE9"), 0xC9 - 0xE9},  // no folding above ASCII
      {Text("a\x80"), Text("A\x7F"), 0x80 - 0x7F},
      {Text("ab"), Text("ABC"), -'c'},
      {Text("abcdefghij"), Text("ABCDEFGHIJ"), 0},
      {Raw({'a', 'b'}), Raw({'A', 'B', 0}), 0},     // the end counts as the zero
      {Raw({'a', 0, 'x'}), Raw({'A', 0, 'y'}), 0},  // nothing after the first zero counts
      {Raw({}), Text(""), 0},
      {Raw({}), Text("b"), -'b'},
      {Text("\xFF"), Raw({}), 0xFF},
  };
  for (auto& c : cases) {
    EXPECT_EQ(f7_CompareFormat('S', c.a, c.b), c.expected)
        << (const char*)c.a.Contents() << " vs " << (const char*)c.b.Contents();
    EXPECT_EQ(f7_CompareFormat('S', c.b, c.a), -c.expected);
  }
}

// Sort keys must agree with the comparison on every pair: keys that differ order as the
// values do, equal exact keys belong to equal values, and a NaN has none.
TEST(FormatFunctions, SortKeysAgreeWithTheComparison) {
  struct Column {
    char type;
    std::vector<c7_Bytes> values;
  };
  double inf = HUGE_VAL;
  Column columns[] = {
      {'I', {Int(INT_MIN), Int(-1), Int(0), Int(1), Int(255), Int(256), Int(INT_MAX)}},
      {'L',
       {Long(LLONG_MIN), Long(-1), Long(0), Long(1), Long(0xFFFFFFFFLL), Long(1LL << 32),
        Long(LLONG_MAX)}},
      {'F',
       {Float(-inf), Float(-1.5f), Float(-0.0f), Float(0.0f), Float(1e-40f), Float(2.0f),
        Float(inf)}},
      {'D',
       {Double(-inf), Double(-1e300), Double(-0.0), Double(0.0), Double(4.9e-324), Double(1.0),
        Double(1.0 + 1e-15), Double(inf)}},
      {'B',
       {Raw({}), Raw({0}), Raw({0, 0}), Raw({1}), Raw({1, 0}), Raw({0x80}), Raw({0xFF}),
        Raw({1, 2, 3, 4, 5, 6, 7, 8}), Raw({1, 2, 3, 4, 5, 6, 7, 8, 9}),
        Raw({1, 2, 3, 4, 5, 6, 7, 8, 0}),
        Raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {'S',
       {Raw({}), Text(""), Text("a"), Text("A"), Text("_"), Text("["), Text("abcdefg"),
        Text("ABCDEFG"), Text("abcdefgh"), Text("abcdefgH"), Text("abcdefghi"),
        Text("ABCDEFGHIJ"), Text("abcdefgh\xE9"), Text("\x80"), Text("\xFF\xFF"),
        Raw({'a', 'b', 0, 'z'}), Raw({'A', 'B'})}},
  };
  for (const Column& column : columns)
    for (size_t i = 0; i < column.values.size(); ++i)
      for (size_t j = 0; j < column.values.size(); ++j) {
        SCOPED_TRACE(std::string(1, column.type) + " values " + std::to_string(i) + " and " +
                     std::to_string(j));
        unsigned long long ka, kb;
        t7_SortKeyKind a = f7_SortKeyFormat(column.type, column.values[i], ka);
        t7_SortKeyKind b = f7_SortKeyFormat(column.type, column.values[j], kb);
        ASSERT_NE(a, kNoSortKey);
        ASSERT_NE(b, kNoSortKey);
        int order = f7_CompareFormat(column.type, column.values[i], column.values[j]);
        if (ka != kb) {
          EXPECT_EQ(ka < kb, order < 0);
        } else if (a == kSortKeyExact || b == kSortKeyExact) {
          EXPECT_TRUE(a == b && order == 0);
        }
      }
  // Keys as the sort needs them to be: strings that end within the key are exact, longer
  // ones and bytes are prefixes; NaNs and subviews have none.
  unsigned long long key;
  EXPECT_EQ(f7_SortKeyFormat('S', Text("abcdefg"), key), kSortKeyExact);
  EXPECT_EQ(f7_SortKeyFormat('S', Text("abcdefgh"), key), kSortKeyPrefix);
  EXPECT_EQ(f7_SortKeyFormat('B', Raw({1}), key), kSortKeyPrefix);
  EXPECT_EQ(f7_SortKeyFormat('D', Double(nan("")), key), kNoSortKey);
  EXPECT_EQ(f7_SortKeyFormat('F', Float(nanf("")), key), kNoSortKey);
  EXPECT_EQ(f7_SortKeyFormat('V', Raw({}), key), kNoSortKey);
}

TEST(FormatFunctions, CreateFormatPicksTheClassAndTreatsUnknownLettersAsIntegers) {
  c7_HandlerSeq* seq = new c7_HandlerSeq((c7_Persist*)nullptr);
  c7_View hold(seq);
  struct {
    char type;
    char propType;
  } cases[] = {
      {'I', 'I'}, {'L', 'L'}, {'F', 'F'}, {'D', 'D'},
      {'S', 'S'}, {'B', 'B'}, {'V', 'V'}, {'Q', 'I'},
  };
  for (auto& c : cases) {
    c7_Handler* h = f7_CreateFormat(c7_Property(c.type, "col"), *seq);
    EXPECT_EQ(h->Property().Type(), c.propType) << c.type;
    EXPECT_STREQ(h->Property().Name(), "col");
    bool right = false;
    switch (c.type) {
      case 'I':
      case 'Q': right = typeid(*h) == typeid(c7_FormatX); break;
      case 'L': right = typeid(*h) == typeid(c7_FormatL); break;
      case 'F': right = typeid(*h) == typeid(c7_FormatF); break;
      case 'D': right = typeid(*h) == typeid(c7_FormatD); break;
      case 'S': right = typeid(*h) == typeid(c7_FormatS); break;
      case 'B': right = typeid(*h) == typeid(c7_FormatB); break;
      case 'V': right = typeid(*h) == typeid(c7_FormatV); break;
    }
    EXPECT_TRUE(right) << c.type;
    delete h;
  }
}

/////////////////////////////////////////////////////////////////////////////
// Fixed-width formats

TEST(FixedFormats, StoredBytesFollowTheWidth) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[x:I,f:F,l:L,q:Q]");
    t.SetSize(4);
    for (int r = 0; r < 4; ++r) pX(t[r]) = r;  // 0..3: two bits each, one byte
    c7_IntProp pQ("q");
    pQ(t[1]) = 300;  // Q behaves as an integer column
    ASSERT_TRUE(storage.Commit());
    EXPECT_EQ(HandlerOf<c7_FormatX>(t, pX).Data().ColSize(), 1);
    EXPECT_EQ(HandlerOf<c7_FormatX>(t, pF).Data().ColSize(), 0);  // all 0.0: no bytes
    EXPECT_EQ(HandlerOf<c7_FormatL>(t, pL).Data().ColSize(), 32);
  }
  c7_Storage again(strategy, false, 0);
  EXPECT_EQ(DumpStorage(again),
            "t[x:I,f:F,l:L,q:Q] [t=[x=0 f=0 l=0 q=0; x=1 f=0 l=0 q=300; x=2 f=0 l=0 q=0; "
            "x=3 f=0 l=0 q=0]]");
  c7_View t = again.View("t");
  c7_IntProp pQ("q");
  EXPECT_EQ(t.NthProperty(3).Type(), 'I');
  EXPECT_LT(t[0], t[1]);  // compares as integers: 0 < 300 in q
  EXPECT_EQ(ColumnBytes(HandlerOf<c7_FormatX>(t, pX).Data()), Bytes({0xE4}));
}

TEST(FixedFormats, NewWideColumnsReadZeroAndStoreEightBytesPerRow) {
  MemStrategy strategy;
  c7_Storage storage(strategy, false, 1);
  c7_View t = storage.GetAs("t[x:I]");
  t.SetSize(3);
  storage.GetAs("t[x:I,l:L,d:D]");
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ((long long)pL(t[r]), 0);
    EXPECT_EQ((double)pD(t[r]), 0.0);
  }
  pL(t[1]) = 1LL << 40;  // low 32 bits zero
  pD(t[2]) = -0.5;
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(HandlerOf<c7_FormatL>(t, pL).Data().ColSize(), 24);
  EXPECT_EQ(HandlerOf<c7_FormatD>(t, pD).Data().ColSize(), 24);
  EXPECT_EQ((long long)pL(t[1]), 1LL << 40);
  EXPECT_EQ((double)pD(t[2]), -0.5);
}

TEST(FixedFormats, ShortValuesArePaddedNotOverread) {
  // A 4-byte value written into an 8-byte column (a caller mixing property types).
  c7_HandlerSeq* seq = new c7_HandlerSeq((c7_Persist*)nullptr);
  c7_View hold(seq);
  c7_FormatL format(c7_Property('L', "l"), *seq);
  format.Define(0, nullptr);
  int* small = new int(7);  // exactly four bytes on the heap
  format.Insert(0, c7_Bytes(small, 4), 2);
  format.Set(1, c7_Bytes(small, 4));
  delete small;
  for (int r = 0; r < 2; ++r) {
    int length;
    long long v;
    memcpy(&v, format.Get(r, length), 8);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(v, 7);
  }
}

/////////////////////////////////////////////////////////////////////////////
// Byte and string formats

TEST(ByteFormats, StringLayoutSizesAndItemSizes) {
  MemStrategy strategy;
  c7_Storage storage(strategy, false, 1);
  c7_View t = storage.GetAs("t[s:S]");
  t.SetSize(3);
  pS(t[0]) = "abc";
  pS(t[1]) = "";
  pS(t[2]) = "x";
  c7_FormatS& format = HandlerOf<c7_FormatS>(t, pS);
  EXPECT_EQ(ColumnBytes(format.DataColumn()), Bytes({'a', 'b', 'c', 0, 'x', 0}));
  int length;
  const char* middle = (const char*)format.Get(1, length);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(middle[0], 0);
  EXPECT_EQ(format.ItemSize(0), 3);
  EXPECT_EQ(format.ItemSize(1), 0);
  EXPECT_EQ(format.ItemSize(2), 1);
  EXPECT_TRUE(format.LayoutChanged());
  ASSERT_TRUE(storage.Commit());
  EXPECT_FALSE(format.LayoutChanged());
  c7_ColOfInts& sizes = format.SizeColumn();
  ASSERT_EQ(sizes.RowCount(), 3);
  EXPECT_EQ(sizes.GetInt(0), 4);
  EXPECT_EQ(sizes.GetInt(1), 0);
  EXPECT_EQ(sizes.GetInt(2), 2);

  // A 1-byte value (just the terminating zero) is the empty string, stored as nothing.
  format.Set(0, c7_Bytes("", 1));
  EXPECT_EQ(ColumnBytes(format.DataColumn()), Bytes({'x', 0}));
  EXPECT_STREQ((const char*)pS(t[0]), "");
}

TEST(ByteFormats, MemoThresholdDependsOnRows) {
  struct {
    int rows;
    int length;
    bool memo;
  } cases[] = {
      {9900, 101, true},
      {9899, 101, false},
      {10, 10000, false},
      {10, 10001, true},
      {20000, 100, false},  // short values stay in data however many rows
                            // there are
      {20000, 101, true},
  };
  for (auto& c : cases) {
    MemStrategy strategy;
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[b:B]");
    t.SetSize(c.rows);
    Bytes value((size_t)c.length, 0x5A);
    pB(t[c.rows / 2]) = Raw(value);
    ASSERT_TRUE(storage.Commit());
    c7_FormatB& format = HandlerOf<c7_FormatB>(t, pB);
    EXPECT_EQ(format.NumMemos(), c.memo ? 1 : 0) << c.rows << " rows, " << c.length;
    EXPECT_EQ(format.DataColumn().ColSize(), c.memo ? 0 : c.length);
    c7_Storage again(strategy, false, 0);
    c7_Bytes read = pB(again.View("t").operator c7_View()[c.rows / 2]);
    EXPECT_EQ(Bytes(read.Contents(), read.Contents() + read.Size()), value);
  }
}

TEST(ByteFormats, MemoItemsMoveInlineAndReferToStoredBytes) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[b:B]");
    t.SetSize(10);
    pB(t[3]) = Raw(Bytes(20000, 'm'));
    pB(t[4]) = Raw(Bytes(5000, 'i'));  // inline with 10 rows
    ASSERT_TRUE(storage.Commit());
    EXPECT_EQ(HandlerOf<c7_FormatB>(t, pB).NumMemos(), 1);
  }
  c7_Storage storage(strategy, false, 1);
  c7_View t = storage.View("t");
  c7_FormatB& format = HandlerOf<c7_FormatB>(t, pB);

  // A partial-access column for an inline value of a clean data column refers to the
  // stored bytes.
  int dataPos = format.DataColumn().Position();
  ASSERT_GT(dataPos, 0);
  c7_Column* memo = format.GetNthMemoCol(4, true);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->Position(), dataPos + format.Offset(4));
  EXPECT_FALSE(memo->IsDirty());

  // With 300 rows the 5000-byte value becomes a memo item: stored where it already is.
  t.SetSize(300);
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(format.NumMemos(), 2);
  EXPECT_EQ(format.GetNthMemoCol(4)->Position(), dataPos);

  // The big item shrinks to 50 bytes: back inline at the next commit.
  pB(t[3]) = Raw(Bytes(50, 's'));
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(format.NumMemos(), 1);
  EXPECT_EQ(format.GetNthMemoCol(3), nullptr);
  EXPECT_EQ(format.DataColumn().ColSize(), 50);

  c7_Storage again(strategy, false, 0);
  c7_View u = again.View("t");
  EXPECT_EQ(c7_Bytes(pB(u[3])).Size(), 50);
  c7_Bytes four = pB(u[4]);
  EXPECT_EQ(Bytes(four.Contents(), four.Contents() + four.Size()), Bytes(5000, 'i'));
}

TEST(ByteFormats, StoredValuesAreReadInPlaceFromTheMapping) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[s:S,b:B]");
    t.SetSize(1000);
    for (int r = 0; r < 1000; ++r) pS(t[r]) = ("value " + std::to_string(r)).c_str();
    pB(t[500]) = Raw(Bytes(9000, 0x42));  // a memo item spanning three segments
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage storage(strategy, false, 0);
  c7_View t = storage.View("t");
  const Bytes& image = strategy.Image();
  ASSERT_FALSE(image.empty());
  auto mapped = [&](const void* p) {
    const t7_byte* b = (const t7_byte*)p;
    return b >= image.data() && b < image.data() + image.size();
  };
  for (int r : {0, 499, 999}) {
    const char* s = pS(t[r]);
    EXPECT_TRUE(mapped(s)) << r;
    EXPECT_EQ(std::string(s), "value " + std::to_string(r));
  }
  c7_Bytes memo = pB(t[500]);
  EXPECT_EQ(memo.Size(), 9000);
  EXPECT_TRUE(mapped(memo.Contents()));
}

TEST(ByteFormats, EmptyDataStoresNoSizeReference) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[b:B]");
    t.SetSize(2);
    ASSERT_TRUE(storage.Commit());
  }
  CommittedFile committed(strategy.File());
  size_t at = 0;
  ASSERT_EQ(Pull(committed.root, at), 0);
  at += (size_t)Pull(committed.root, at);  // the description
  ASSERT_EQ(Pull(committed.root, at), 1);
  int size = Pull(committed.root, at);
  int pos = Pull(committed.root, at);
  // t's subview column: 0, 2 rows, then b's data (0 bytes) and memo list (0 bytes).
  EXPECT_EQ(committed.At(pos, size), Bytes({0x80, 0x82, 0x80, 0x80}));
  c7_Storage again(strategy, false, 0);
  EXPECT_EQ(DumpStorage(again), "t[b:B] [t=[b=<>; b=<>]]");
}

// A table committed empty stores no column references, so the next commit may reuse
// the space of its old size column and memo list.  Rows that come back later must not
// keep those stored copies, even when the rebuilt bytes match them.
TEST(ByteFormats, ColumnsOfATableCommittedEmptyAreStoredAnew) {
  MemStrategy strategy;
  c7_Storage storage(strategy, false, 1);
  c7_View t = storage.GetAs("t[x:I,s:S,b:B]");
  std::string big(20000, 'm');  // a memo item, listed in the memo list
  auto fill = [&](int seed) {
    t.SetSize(3);
    for (int r = 0; r < 3; ++r) {
      pX(t[r]) = seed + r;
      pS(t[r]) = ("text" + std::to_string(r)).c_str();
      pB(t[r]) = c7_Bytes(big.data(), r == 1 ? (int)big.size() : 5);
    }
  };
  fill(100);
  ASSERT_TRUE(storage.Commit());
  t.SetSize(0);
  ASSERT_TRUE(storage.Commit());
  // Same value sizes, other integers: the rebuilt sizes and memo list equal the old ones.
  fill(-100000);
  ASSERT_TRUE(storage.Commit());
  const std::string expected = DumpStorage(storage);
  ASSERT_NE(expected.find("x=-100000 s='text0'"), std::string::npos);

  MemStrategy copy(strategy.File().data(), (int)strategy.File().size());
  c7_Storage reopened(copy, false, 0);
  EXPECT_EQ(DumpStorage(reopened), expected);
}

TEST(ByteFormats, SettingACellFromAnotherCellOfTheSameColumn) {
  // Values spread over several segments; each copy reads a value that lives in the very
  // segments the write shifts around.
  c7_View t = (c7_View(pS), pB);
  t.SetSize(12);
  for (int r = 0; r < 12; ++r) {
    std::string text(700 + 90 * r, (char)('a' + r));
    pS(t[r]) = text.c_str();
    pB(t[r]) = Raw(Bytes((size_t)(600 + 100 * r), (t7_byte)r));
  }
  struct {
    int to, from;
  } moves[] = {{0, 5}, {11, 1}, {6, 7}, {3, 3}, {2, 10}};
  for (auto& m : moves) {
    std::string expectS = (const char*)pS(t[m.from]);
    c7_Bytes b = pB(t[m.from]);
    Bytes expectB(b.Contents(), b.Contents() + b.Size());
    c7_Bytes src;
    ASSERT_TRUE(t.GetItem(m.from, t.FindProperty(pS.GetId()), src));
    t.SetItem(m.to, t.FindProperty(pS.GetId()), src);
    ASSERT_TRUE(t.GetItem(m.from, t.FindProperty(pB.GetId()), src));
    t.SetItem(m.to, t.FindProperty(pB.GetId()), src);
    EXPECT_EQ(std::string((const char*)pS(t[m.to])), expectS);
    c7_Bytes got = pB(t[m.to]);
    EXPECT_EQ(Bytes(got.Contents(), got.Contents() + got.Size()), expectB);
  }
  // Inserting a copy of a row of the same view reads from the column being grown.
  std::string expect = (const char*)pS(t[4]);
  t.InsertAt(1, t[4], 3);
  for (int r = 1; r <= 3; ++r) EXPECT_EQ(std::string((const char*)pS(t[r])), expect);
  EXPECT_EQ(std::string((const char*)pS(t[7])), expect);
}

// A value that spans two segments of an in-memory column is handed out as a copy; that
// copy must survive the next read of the same column, because comparisons read two
// values of one handler before comparing them.
TEST(ByteFormats, AValueThatSpansSegmentsSurvivesTheNextRead) {
  const int kRows = 400;
  for (const c7_Property* prop : {(const c7_Property*)&pS, (const c7_Property*)&pB}) {
    SCOPED_TRACE(prop->Name());
    c7_View t(*prop);
    std::vector<std::string> values;
    t.SetSize(kRows);
    for (int r = 0; r < kRows; ++r) {
      char text[40];
      snprintf(text, sizeof text, "value-%05d-abcdefghijklmnopqrst", kRows - r);
      values.push_back(text);
      t.SetItem(r, 0, Text(text));
    }
    c7_Handler& handler = t._seq->NthHandler(0);
    std::vector<int> spanning;
    for (int r = 0; r < kRows; ++r)
      if ((33 * r) / 4096 != (33 * r + 32) / 4096) spanning.push_back(r);
    ASSERT_GE(spanning.size(), 2u);
    for (size_t k = 0; k < spanning.size(); ++k) {
      int a = spanning[k], b = spanning[(k + 1) % spanning.size()];
      int lengthA = 0, lengthB = 0;
      const void* first = handler.Get(a, lengthA);
      const void* second = handler.Get(b, lengthB);
      ASSERT_EQ(33, lengthA);
      ASSERT_EQ(33, lengthB);
      EXPECT_EQ(values[a], std::string((const char*)first)) << "row " << a;
      EXPECT_EQ(values[b], std::string((const char*)second)) << "row " << b;

      // The same pair through the comparisons that read both values from this handler.
      int expect = a < b ? 1 : -1;  // values descend with the row number
      c7_Bytes theirs;
      handler.GetBytes(b, theirs);
      EXPECT_EQ(expect, handler.Compare(a, theirs) > 0 ? 1 : -1) << a << " vs " << b;
      int seqDiff = t._seq->Compare(a, c7_Cursor(*t._seq, b));
      EXPECT_EQ(expect, seqDiff > 0 ? 1 : -1) << a << " vs " << b;
    }
  }
}

// A loaded string column builds its offsets as it is read, not when the file is opened,
// a block of 4096 rows at a time.  Whatever comes first after the open (reads in any
// order, far apart or backwards, at the rows around a block's start, an edit, rows
// inserted or removed, a commit, a rollback), every row must read back as stored.  The
// rows span several blocks (and end inside one), with strings of varied lengths (sizes
// at 8 bits), short ones (4 bits) or long ones (16 bits), and a few empty ones.
TEST(ByteFormats, OffsetsBuiltLazilyGiveEveryRowItsValue) {
  struct Shape {
    int rows;
    int longest;
    int sizeBits;
  } shapes[] = {{30000, 12, 4}, {30000, 40, 8}, {7000, 140, 16}};
  for (const Shape& shape : shapes) {
    const int longest = shape.longest;
    SCOPED_TRACE("strings up to " + std::to_string(longest));
    const int rows = shape.rows;
    std::vector<std::string> values;
    for (int r = 0; r < rows; ++r)
      values.push_back(r % 97 == 0 ? ""
                                   : std::string(1 + (r * 7) % (longest - 1), 'a' + r % 26));
    auto make = [&](MemStrategy& strategy) {
      c7_Storage storage(strategy, false, 1);
      c7_View t = storage.GetAs("t[s:S,x:I]");
      t.SetSize(rows);
      for (int r = 0; r < rows; ++r) pS(t[r]) = values[r].c_str();
      return storage.Commit();
    };
    std::unique_ptr<MemStrategy> file;  // the file of the step that runs
    auto check = [&](const c7_View& t, const std::vector<std::string>& expected) {
      ASSERT_EQ(t.GetSize(), (int)expected.size());
      for (int r = 0; r < t.GetSize(); ++r)
        if (expected[r] != (const char*)pS(t[r])) {
          ADD_FAILURE() << "row " << r << ": " << (const char*)pS(t[r]);
          return;
        }
    };
    struct Step {
      const char* what;
      std::function<void(c7_Storage&, c7_View&, std::vector<std::string>&)> first;
    } steps[] = {
        {"read from the start", [](c7_Storage&, c7_View&, std::vector<std::string>&) {}},
        {"read backwards from the end",
         [&](c7_Storage&, c7_View& t, std::vector<std::string>& expected) {
           for (int r = rows - 1; r >= 0; r -= 1 + r % 5000)
             EXPECT_EQ(expected[r], (const char*)pS(t[r])) << r;
         }},
        {"read far apart, then near the start",
         [&](c7_Storage&, c7_View& t, std::vector<std::string>& expected) {
           for (int r : {rows * 2 / 3, 5, 4100, rows - 1, 8191, 8192, 0})
             if (r < rows) {
               EXPECT_EQ(expected[r], (const char*)pS(t[r])) << r;
             }
         }},
        {"item sizes first",
         [&](c7_Storage&, c7_View& t, std::vector<std::string>& expected) {
           EXPECT_EQ((int)expected[rows - 2].size(), pS(t[rows - 2]).GetSize());
         }},
        {"a write past the first rows",
         [&](c7_Storage&, c7_View& t, std::vector<std::string>& expected) {
           pS(t[rows * 5 / 6]) = "changed";
           expected[rows * 5 / 6] = "changed";
         }},
        {"another column's write",
         [](c7_Storage&, c7_View& t, std::vector<std::string>&) { pX(t[100]) = 7; }},
        {"an insert and a removal",
         [&](c7_Storage&, c7_View& t, std::vector<std::string>& expected) {
           t.InsertAt(rows * 2 / 5, pS["new"]);
           expected.insert(expected.begin() + rows * 2 / 5, "new");
           t.RemoveAt(3, 2);
           expected.erase(expected.begin() + 3, expected.begin() + 5);
         }},
        {"a commit of a change elsewhere",
         [&](c7_Storage& storage, c7_View& t, std::vector<std::string>&) {
           pX(t[5]) = 1;
           ASSERT_TRUE(storage.Commit());
         }},
        {"a commit with the column changed, read back after a reopen",
         [&](c7_Storage& storage, c7_View& t, std::vector<std::string>& expected) {
           pS(t[rows - 1000]) = "late";
           expected[rows - 1000] = "late";
           ASSERT_TRUE(storage.Commit());
           c7_Storage again(*file, false, 0);
           check(again.View("t"), expected);
         }},
        {"a change rolled back",
         [&](c7_Storage& storage, c7_View& t, std::vector<std::string>&) {
           pS(t[7]) = "gone";
           ASSERT_TRUE(storage.Rollback());
           t = storage.View("t");
         }},
        {"the last row first, then around block starts, then near the start",
         [&](c7_Storage&, c7_View& t, std::vector<std::string>& expected) {
           for (int r : {rows - 1, 4097, 4096, 4095, rows - 2, 1, 0, 4094})
             EXPECT_EQ(expected[r], (const char*)pS(t[r])) << r;
         }},
        {"far reads, then edits at a block's start",
         [&](c7_Storage&, c7_View& t, std::vector<std::string>& expected) {
           EXPECT_EQ(expected[rows - 1], (const char*)pS(t[rows - 1]));
           EXPECT_EQ(expected[4097], (const char*)pS(t[4097]));
           pS(t[4096]) = "a longer value at the block start";
           expected[4096] = "a longer value at the block start";
           t.InsertAt(4095, pS["in"]);
           expected.insert(expected.begin() + 4095, "in");
           t.RemoveAt(4097);
           expected.erase(expected.begin() + 4097);
         }},
        {"a far read, a commit with the column changed, read back after a reopen",
         [&](c7_Storage& storage, c7_View& t, std::vector<std::string>& expected) {
           EXPECT_EQ(expected[4096], (const char*)pS(t[4096]));
           pS(t[4095]) = "";
           expected[4095] = "";
           pS(t[rows - 1]) = "last";
           expected[rows - 1] = "last";
           ASSERT_TRUE(storage.Commit());
           c7_Storage again(*file, false, 0);
           c7_View reopened = again.View("t");
           for (int r : {rows - 1, 4096, 4095})
             EXPECT_EQ(expected[r], (const char*)pS(reopened[r])) << r;
           check(reopened, expected);
         }},
        {"a far read, a change rolled back, far rows read again",
         [&](c7_Storage& storage, c7_View& t, std::vector<std::string>& expected) {
           EXPECT_EQ(expected[rows - 1], (const char*)pS(t[rows - 1]));
           pS(t[4096]) = "gone";
           ASSERT_TRUE(storage.Rollback());
           t = storage.View("t");
           for (int r : {rows - 1, 4097, 4096})
             EXPECT_EQ(expected[r], (const char*)pS(t[r])) << r;
         }},
    };
    for (Step& step : steps) {
      SCOPED_TRACE(step.what);
      std::vector<std::string> expected = values;
      file.reset(new MemStrategy());
      ASSERT_TRUE(make(*file));
      c7_Storage storage(*file, false, 1);
      c7_View t = storage.View("t");
      ASSERT_EQ(shape.sizeBits, HandlerOf<c7_FormatS>(t, pS).SizeColumn().AccessWidth());
      step.first(storage, t, expected);
      check(t, expected);
    }
  }
}

// A first read builds the offsets of its own block only, whichever row it reads; a
// change to the column gives every row its offsets first.
TEST(ByteFormats, AFarFirstReadBuildsItsBlockOnly) {
  const int rows = 3 * 4096 + 10;
  MemStrategy file;
  {
    c7_Storage storage(file, false, 1);
    c7_View t = storage.GetAs("t[s:S]");
    t.SetSize(rows);
    for (int r = 0; r < rows; ++r) pS(t[r]) = std::to_string(r).c_str();
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage storage(file, false, 1);
  c7_View t = storage.View("t");
  c7_FormatS& format = HandlerOf<c7_FormatS>(t, pS);
  ASSERT_TRUE(format.OffsetsPending());
  EXPECT_EQ(0, format.NumBuiltBlocks());
  struct Read {
    int row;
    int built;  // blocks built after the read
  } reads[] = {{rows - 1, 1}, {2 * 4096 - 1, 2}, {4096, 2}, {2 * 4096 + 5, 3}, {1, 4}};
  for (const Read& read : reads) {
    EXPECT_EQ(std::to_string(read.row), (const char*)pS(t[read.row]));
    EXPECT_EQ(read.built, format.NumBuiltBlocks()) << "after reading row " << read.row;
  }
  pS(t[5]) = "five";
  EXPECT_FALSE(format.OffsetsPending());
  EXPECT_EQ(0, format.NumBuiltBlocks());
  EXPECT_EQ(std::to_string(rows - 1), (const char*)pS(t[rows - 1]));
}

TEST(ByteFormats, OldFormatBytesGetASizeColumnAtTheFirstCommit) {
  // t[b:B] with three rows in the old layout: data "abcdef" and sizes 1, 2, 3.
  FileBuilder fb;
  int data = fb.Column({'a', 'b', 'c', 'd', 'e', 'f'});
  int sizes = fb.Column({1, 2, 3});
  Bytes stream = Sequence("t[b:B]", 3, {{6, data}, {3, sizes}});
  Bytes file = fb.FinishOld(stream);

  MemStrategy strategy(file.data(), (int)file.size());
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.View("t");
    EXPECT_EQ(DumpStorage(storage), "t[b:B] [t=[b=<61>; b=<62 63>; b=<64 65 66>]]");
    c7_FormatB& format = HandlerOf<c7_FormatB>(t, pB);
    EXPECT_TRUE(format.LayoutChanged());
    EXPECT_EQ(format.SizeColumn().ColSize(), 0);
    ASSERT_TRUE(storage.Commit());
    ASSERT_GT(format.SizeColumn().ColSize(), 0);
    EXPECT_EQ(format.SizeColumn().GetInt(2), 3);
    // The commit stored the rebuilt layout: the next one has nothing to rebuild.
    EXPECT_FALSE(format.LayoutChanged());
  }
  c7_Storage again(strategy, false, 0);
  EXPECT_EQ(DumpStorage(again), "t[b:B] [t=[b=<61>; b=<62 63>; b=<64 65 66>]]");
}

TEST(ByteFormats, OldFormatColumnsThatDoNotFitReadAsDefaults) {
  // t[l:L,x:I,b:B] with two rows: l's 5 bytes fit no width for two rows, b's columns
  // fail the size check in either order; x is intact.
  FileBuilder fb;
  int l = fb.Column({1, 2, 3, 4, 5});
  int x = fb.Column({7, 9});
  int bData = fb.Column({'a', 'b', 'c'});
  int bSizes = fb.Column({5, 5});
  Bytes stream = Sequence("t[l:L,x:I,b:B]", 2, {{5, l}, {2, x}, {3, bData}, {2, bSizes}});
  Bytes file = fb.FinishOld(stream);

  MemStrategy strategy(file.data(), (int)file.size());
  c7_Storage storage(strategy, false, 0);
  EXPECT_EQ(DumpStorage(storage), "t[l:L,x:I,b:B] [t=[l=0 x=7 b=<>; l=0 x=9 b=<>]]");
}

/////////////////////////////////////////////////////////////////////////////
// Loading hand-written structures

TEST(Define, RootWithOneIntegerView) {
  HandBuilt hb;
  int x = hb.Column({0x64});
  Bytes seq = Cat({{0x80, 0x81}, Ref(1, x)});
  ASSERT_EQ(seq, Bytes({0x80, 0x81, 0x81, 0x88}));
  int sub = hb.Column(seq);
  Bytes root = RootStructure("t[x:I]", Ref(4, sub));
  ASSERT_EQ(Hex(Bytes(root.begin(), root.begin() + 9)), "80 86 74 5B 78 3A 49 5D 81");
  ASSERT_TRUE(hb.Load(root));
  EXPECT_EQ(hb.Consumed(), (int)root.size());
  EXPECT_STREQ(hb.Root().Description(), "t[x:I]");
  c7_View t = hb.Top("t");
  ASSERT_EQ(t.GetSize(), 1);
  EXPECT_EQ((int)pX(t[0]), 100);
}

TEST(Define, RowCountZeroReadsNoColumnReferences) {
  HandBuilt hb;
  // t has columns, but its only row's subview has no rows: "80 80" and nothing else.
  int sub = hb.Column({0x80, 0x80});
  ASSERT_TRUE(hb.Load(RootStructure("t[x:I,s:S,v[y:I]]", Ref(2, sub))));
  c7_View t = hb.Top("t");
  EXPECT_EQ(t.GetSize(), 0);
  EXPECT_EQ(t.NumProperties(), 3);
}

TEST(Define, StringsWithAMemoItem) {
  HandBuilt hb;
  int data = hb.Column({'a', 'b', 0, 'c', 'd', 0});
  int sizes = hb.Column({3, 0, 3});  // three rows of 8 bits
  Bytes text(299, 'M');
  text.push_back(0);
  int item = hb.Column(text);
  Bytes list;
  PushValue(list, 1);  // one inline row before the item
  Bytes itemRef = Ref(300, item);
  list.insert(list.end(), itemRef.begin(), itemRef.end());
  int memo = hb.Column(list);
  Bytes seq = Cat({{0x80, 0x83}, Ref(6, data), Ref(3, sizes), Ref((int)list.size(), memo)});
  int sub = hb.Column(seq);
  ASSERT_TRUE(hb.Load(RootStructure("t[s:S]", Ref((int)seq.size(), sub))));
  c7_View t = hb.Top("t");
  ASSERT_EQ(t.GetSize(), 3);
  EXPECT_STREQ((const char*)pS(t[0]), "ab");
  EXPECT_EQ(std::string((const char*)pS(t[1])), std::string(299, 'M'));
  EXPECT_STREQ((const char*)pS(t[2]), "cd");
  c7_FormatS& format = HandlerOf<c7_FormatS>(t, pS);
  EXPECT_EQ(format.NumMemos(), 1);
  c7_Column* itemCol = format.GetNthMemoCol(1);
  ASSERT_NE(itemCol, nullptr);
  EXPECT_EQ(itemCol->Position(), item);
  EXPECT_EQ(format.ItemSize(1), 299);
}

// A valid t[x:I,l:L,s:S,v[y:I]] of three rows, with one part replaced to damage it.
struct Parts {
  Bytes x = {1, 2, 3};     // 8 bits
  Bytes l = Bytes(24, 0);  // 3 x 64 bits
  Bytes data = {'a', 0, 'b', 'c', 0};
  Bytes sizes = {2, 0, 3};
  Bytes memoList;                                             // none
  Bytes subs = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80};          // three empty subviews
  int xSize = -1, lSize = -1, sizesSize = -1, subsSize = -1;  // -1: the bytes' size
  int xPos = 0;                                               // 0: where the bytes are
  int rows = 3;
};

bool LoadParts(HandBuilt& hb, const Parts& p) {
  int x = hb.Column(p.x), l = hb.Column(p.l), data = hb.Column(p.data);
  int sizes = hb.Column(p.sizes), memo = hb.Column(p.memoList), subs = hb.Column(p.subs);
  auto size = [](int given, const Bytes& b) { return given >= 0 ? given : (int)b.size(); };
  Bytes seq;
  PushValue(seq, 0);
  PushValue(seq, p.rows);
  Bytes refs = Cat({Ref(size(p.xSize, p.x), p.xPos ? p.xPos : x), Ref(size(p.lSize, p.l), l),
                    Ref((int)p.data.size(), data), Ref(size(p.sizesSize, p.sizes), sizes),
                    Ref((int)p.memoList.size(), memo), Ref(size(p.subsSize, p.subs), subs)});
  seq.insert(seq.end(), refs.begin(), refs.end());
  int at = hb.Column(seq);
  return hb.Load(RootStructure("t[x:I,l:L,s:S,v[y:I]]", Ref((int)seq.size(), at)));
}

TEST(Damage, ColumnsThatDoNotFitTheRowCountLeaveTheViewEmpty) {
  {
    HandBuilt hb;
    ASSERT_TRUE(LoadParts(hb, Parts()));
    EXPECT_EQ(DumpView(hb.Top("t")),
              "[x=1 l=0 s='a' v=[]; x=2 l=0 s='' v=[]; x=3 l=0 s='bc' v=[]]");
  }
  std::vector<std::pair<const char*, Parts>> cases;
  Parts p;
  p = Parts();
  p.x = {1, 2, 3, 4, 5};
  cases.push_back({"integer size fits no width", p});
  p = Parts();
  p.l = Bytes(16, 0);
  cases.push_back({"64-bit column too short", p});
  p = Parts();
  p.x = Bytes(24, 1);
  cases.push_back({"64 bits in a 32-bit column", p});
  p = Parts();
  p.sizes = {2, 0, 4};
  cases.push_back({"sizes pass the data", p});
  p = Parts();
  p.sizes = {2, 0, 2};
  cases.push_back({"sizes short of the data", p});
  p = Parts();
  p.sizes = {0xFF, 3, 3};
  cases.push_back({"negative size", p});
  p = Parts();
  p.sizes = {};
  cases.push_back({"data without sizes", p});
  p = Parts();
  PushValue(p.memoList, 3);
  p.memoList.push_back(0x80);
  cases.push_back({"memo item past the last row", p});
  p = Parts();
  PushValue(p.memoList, 0);
  p.memoList.push_back(0x85);
  cases.push_back({"memo list cut off", p});
  p = Parts();
  p.subs = {0x80, 0x80, 0x80, 0x80};
  cases.push_back({"subviews too short", p});
  p = Parts();
  p.xSize = 3;
  p.xPos = 1 << 20;
  cases.push_back({"column past the file", p});
  for (auto& c : cases) {
    HandBuilt hb;
    ASSERT_TRUE(LoadParts(hb, c.second)) << c.first;  // the root itself is intact
    c7_View t = hb.Top("t");
    EXPECT_EQ(t.GetSize(), 0) << c.first;
    EXPECT_EQ(t.NumProperties(), 4) << c.first;
  }
}

TEST(Damage, EveryCutOfTheRootStructureIsRefused) {
  HandBuilt source;
  int x = source.Column({0x64});
  Bytes seq = Cat({{0x80, 0x81}, Ref(1, x)});
  int sub = source.Column(seq);
  int empty = source.Column({0x80, 0x80});
  Bytes root = RootStructure("t[x:I],u[s:S]", Cat({Ref(4, sub), Ref(2, empty)}));
  for (size_t cut = 0; cut < root.size(); ++cut) {
    HandBuilt hb;
    hb.Column({0x64});
    hb.Column(seq);
    hb.Column({0x80, 0x80});
    Bytes prefix(root.begin(), root.begin() + cut);
    EXPECT_FALSE(hb.Load(prefix)) << cut;
    EXPECT_LE(hb.Consumed(), (int)cut);
    // Left safe: one row, no rows in any view, nothing pointing at unchecked bytes.
    EXPECT_EQ(hb.Root().NumRows(), 1);
    for (int i = 0; i < hb.Root().NumFields(); ++i) {
      c7_View v = c7_ViewProp(hb.Root().NthHandler(i).Property())(c7_View(&hb.Root())[0]);
      EXPECT_EQ(v.GetSize(), 0) << cut;
    }
  }
  HandBuilt whole;
  whole.Column({0x64});
  whole.Column(seq);
  whole.Column({0x80, 0x80});
  ASSERT_TRUE(whole.Load(root));
  EXPECT_EQ((int)pX(whole.Top("t")[0]), 100);
}

TEST(Damage, HugeRowCountsOfEmptyColumnsCostNoMemory) {
  // A view claiming 2^31 - 1 rows whose columns hold nothing (all zero, all empty) is
  // consistent: it loads without per-row allocations and reads defaults.
  HandBuilt hb;
  Bytes seq;
  PushValue(seq, 0);
  PushValue(seq, 0x7FFFFFFF);
  // x: no bytes; s: data and memo list empty; b: the same.
  seq.insert(seq.end(), {0x80, 0x80, 0x80, 0x80, 0x80});
  int at = hb.Column(seq);
  ASSERT_TRUE(hb.Load(RootStructure("t[x:I,s:S,b:B]", Ref((int)seq.size(), at))));
  c7_View t = hb.Top("t");
  ASSERT_EQ(t.GetSize(), 0x7FFFFFFF);
  EXPECT_EQ((int)pX(t[0x7FFFFFFE]), 0);
  EXPECT_STREQ((const char*)pS(t[0x7FFFFFFE]), "");
  EXPECT_EQ(c7_Bytes(pB(t[12345678])).Size(), 0);
  // A subview column claiming that many rows needs two bytes per row: refused.
  HandBuilt big;
  Bytes vseq;
  PushValue(vseq, 0);
  PushValue(vseq, 0x7FFFFFFF);
  Bytes vref = Ref(6, 8);
  vseq.insert(vseq.end(), vref.begin(), vref.end());
  big.Column({0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
  int vat = big.Column(vseq);
  ASSERT_TRUE(big.Load(RootStructure("t[v[y:I]]", Ref((int)vseq.size(), vat))));
  EXPECT_EQ(big.Top("t").GetSize(), 0);
}

// Entries of bits bits each, packed as a size column stores them (lowest bits first,
// wider entries in machine order).
Bytes PackInts(const std::vector<int>& values, int bits) {
  Bytes out(((long long)values.size() * bits + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (bits < 8) {
      out[i * bits / 8] |= (t7_byte)((values[i] & ((1 << bits) - 1)) << (i * bits % 8));
    } else {
      for (int k = 0; k < bits / 8; ++k)
        out[i * bits / 8 + k] = (t7_byte)(values[i] >> (8 * k));
    }
  }
  return out;
}

// The bytes of a value.
Bytes BytesOf(const c7_Bytes& value) {
  return Bytes(value.Contents(), value.Contents() + value.Size());
}

// A hand-built t[b:B] of rows rows: data, a size column of the given bytes, no memos.
bool LoadBytesColumn(HandBuilt& hb, int rows, const Bytes& data, const Bytes& sizes) {
  int d = hb.Column(data), z = hb.Column(sizes), m = hb.Column({});
  Bytes seq;
  PushValue(seq, 0);
  PushValue(seq, rows);
  Bytes refs = Cat({Ref((int)data.size(), d), Ref((int)sizes.size(), z), Ref(0, m)});
  seq.insert(seq.end(), refs.begin(), refs.end());
  int at = hb.Column(seq);
  return hb.Load(RootStructure("t[b:B]", Ref((int)seq.size(), at)));
}

// Stored sizes at every width: the load checks them in one pass and a read builds the
// block of its row, so every row reads its own bytes, the rows around block starts and
// the last one included, whichever is read first.
TEST(Define, SizesAtEveryWidthGiveEachRowItsBytes) {
  const int rows = 10000;  // two whole blocks and part of a third
  struct Case {
    int bits;
    std::function<int(int)> size;
  } cases[] = {
      {1, [](int r) { return r % 3 == 0 ? 1 : 0; }},
      {2, [](int r) { return r % 4; }},
      {4, [](int r) { return (r * 5) % 16; }},
      {8, [](int r) { return (r * 3) % 128; }},
      {16, [](int r) { return 100 + (r * 11) % 300; }},
      {32, [](int r) { return r == 9000 ? 70000 : (r * 7) % 50; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.bits) + "-bit sizes");
    std::vector<int> sizes, starts;
    Bytes data;
    for (int r = 0; r < rows; ++r) {
      starts.push_back((int)data.size());
      sizes.push_back(test.size(r));
      for (int k = 0; k < sizes[r]; ++k) data.push_back((t7_byte)(r * 31 + k));
    }
    HandBuilt hb;
    ASSERT_TRUE(LoadBytesColumn(hb, rows, data, PackInts(sizes, test.bits)));
    c7_View t = hb.Top("t");
    ASSERT_EQ(rows, t.GetSize());
    ASSERT_EQ(test.bits, HandlerOf<c7_FormatB>(t, pB).SizeColumn().AccessWidth());
    auto expect = [&](int r) {
      return Bytes(data.begin() + starts[r], data.begin() + starts[r] + sizes[r]);
    };
    for (int r : {rows - 1, 4097, 4096, 4095, 8192, 8191, 0, 1})
      EXPECT_EQ(expect(r), BytesOf(pB(t[r]))) << r;
    for (int r = 0; r < rows; ++r) {
      if (expect(r) != BytesOf(pB(t[r]))) {
        ADD_FAILURE() << "row " << r;
        break;
      }
    }
  }
}

// Sizes that do not describe the data refuse the view whatever their width and
// wherever the fault lies, also when their sum comes out right in 32-bit arithmetic;
// nothing is read outside the columns (the sanitized build checks).
TEST(Damage, SizesThatDoNotDescribeTheDataLeaveTheViewEmpty) {
  const int rows = 10000;
  struct Case {
    const char* what;
    int bits;
    std::function<void(std::vector<int>&)> damage;
    int rows;  // the row count the view claims
  } cases[] = {
      {"a negative size made up for by the next, 8 bits", 8,
       [](std::vector<int>& s) { s[5000] = -3, s[5001] += 3 + 1; }, rows},
      {"a negative size made up for by the next, 16 bits", 16,
       [](std::vector<int>& s) { s[5000] = -300, s[5001] += 300 + 1; }, rows},
      {"a negative size made up for by the next, 32 bits", 32,
       [](std::vector<int>& s) { s[9999] = -70000, s[9998] += 70000 + 1; }, rows},
      {"sizes whose sum wraps an int to the data size", 32,
       [](std::vector<int>& s) { s[100] = INT_MAX, s[101] = INT_MAX, s[102] += 2 + 1; }, rows},
      {"sizes one byte short of the data in the last block", 4,
       [](std::vector<int>& s) { s[rows - 1] = 0; }, rows},
      {"sizes one byte past the data in the first block", 4,
       [](std::vector<int>& s) { s[0] += 2; }, rows},
      {"a row count near 2^31 for sizes of ten thousand rows", 8, [](std::vector<int>&) {},
       0x7FFFFFF0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Every row one byte, except row 0 with 2; the damage keeps one byte more than the
    // data holds where it moves sizes around.
    std::vector<int> sizes(rows, 1);
    sizes[0] = 2;
    Bytes data(rows + 1, 'x');
    test.damage(sizes);
    HandBuilt hb;
    ASSERT_TRUE(LoadBytesColumn(hb, test.rows, data, PackInts(sizes, test.bits)));
    EXPECT_EQ(0, hb.Top("t").GetSize());
  }
}

// Sizes that fail the check a block makes when it is built (they changed after the
// load's check) leave the column without bytes: every row, built or not, reads empty.
TEST(Damage, ABlockThatFailsItsCheckEmptiesTheColumn) {
  const int rows = 10000;
  std::vector<int> sizes;
  Bytes data;
  for (int r = 0; r < rows; ++r) {
    sizes.push_back(1 + r % 50);
    data.insert(data.end(), sizes[r], (t7_byte)('a' + r % 26));
  }
  for (int damaged : {4096, 5000, rows - 1}) {
    SCOPED_TRACE("size of row " + std::to_string(damaged) + " changed");
    HandBuilt hb;
    ASSERT_TRUE(LoadBytesColumn(hb, rows, data, PackInts(sizes, 8)));
    c7_View t = hb.Top("t");
    c7_FormatB& format = HandlerOf<c7_FormatB>(t, pB);
    EXPECT_EQ(sizes[10], c7_Bytes(pB(t[10])).Size());  // builds the first block
    format.SizeColumn().SetInt(damaged, sizes[damaged] + 1);
    EXPECT_EQ(0, c7_Bytes(pB(t[damaged])).Size());
    EXPECT_EQ(0, format.DataColumn().ColSize());
    EXPECT_FALSE(format.OffsetsPending());
    for (int r : {0, 10, 4095, 4096, rows - 1}) EXPECT_EQ(0, c7_Bytes(pB(t[r])).Size()) << r;
    EXPECT_EQ(rows, t.GetSize());
  }
}

// A size column may claim more rows than the offsets can hold when the rows past the
// last one with bytes are empty: only the rows up to it need offsets, and a read of a
// row far down builds just its block.  A byte in a row the offsets cannot reach refuses
// the view.  (Sizes of 1 bit: 64 MiB for the rows claimed.)
TEST(Damage, RowsPastTheOffsetLimitMustBeEmpty) {
  const int rows = c7_FormatB::kMaxOffsets + 100;
  struct Case {
    int lastWithBytes;
    bool loads;
  } cases[] = {{c7_FormatB::kMaxOffsets - 2, true}, {c7_FormatB::kMaxOffsets - 1, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE("a byte in row " + std::to_string(test.lastWithBytes));
    Bytes sizes((rows + 7) / 8, 0);
    for (int r : {0, 2, test.lastWithBytes}) sizes[r / 8] |= (t7_byte)(1 << (r % 8));
    HandBuilt hb;
    ASSERT_TRUE(LoadBytesColumn(hb, rows, {'a', 'b', 'c'}, sizes));
    c7_View t = hb.Top("t");
    if (!test.loads) {
      EXPECT_EQ(0, t.GetSize());
      continue;
    }
    ASSERT_EQ(rows, t.GetSize());
    c7_FormatB& format = HandlerOf<c7_FormatB>(t, pB);
    ASSERT_EQ(1, format.SizeColumn().AccessWidth());
    EXPECT_EQ(Bytes{'c'}, BytesOf(pB(t[test.lastWithBytes])));
    EXPECT_EQ(1, format.NumBuiltBlocks());
    EXPECT_EQ(Bytes{'b'}, BytesOf(pB(t[2])));
    EXPECT_EQ(0, c7_Bytes(pB(t[1])).Size());
    EXPECT_EQ(0, c7_Bytes(pB(t[test.lastWithBytes - 1])).Size());
    EXPECT_EQ(0, c7_Bytes(pB(t[rows - 1])).Size());
  }
}

TEST(Damage, ADamagedSubviewShowsEmptyFromThereOn) {
  // u[v[y:I]] of three rows; row 0's subview has one row (y = 5), row 1's is cut off.
  HandBuilt hb;
  int y = hb.Column({5});
  Bytes subs = Cat({{0x80, 0x81}, Ref(1, y), {0x80, 0x82, 0x81}});
  int v = hb.Column(subs);
  Bytes seq = Cat({{0x80, 0x83}, Ref((int)subs.size(), v)});
  int at = hb.Column(seq);
  ASSERT_TRUE(hb.Load(RootStructure("u[v[y:I]]", Ref((int)seq.size(), at))));
  c7_View u = hb.Top("u");
  ASSERT_EQ(u.GetSize(), 3);
  c7_ViewProp pV("v");
  c7_IntProp pY("y");
  EXPECT_EQ(DumpView(u), "[v=[y=5]; v=[]; v=[]]");
}

/////////////////////////////////////////////////////////////////////////////
// Subview format

TEST(SubviewFormat, SerializedColumnOfEmptyAndFilledSubviews) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[sub[k:I]]");
    t.SetSize(3);
    c7_View middle = pSub(t[1]);
    middle.SetSize(2);
    pK(middle[0]) = 5;
    pK(middle[1]) = 7;
    ASSERT_TRUE(storage.Commit());
  }
  CommittedFile committed(strategy.File());
  size_t at = 0;
  Pull(committed.root, at);
  at += (size_t)Pull(committed.root, at);
  ASSERT_EQ(Pull(committed.root, at), 1);
  int tSize = Pull(committed.root, at), tPos = Pull(committed.root, at);
  Bytes tSeq = committed.At(tPos, tSize);
  // t's sequence: 0, 3 rows, then its subview column's reference.
  ASSERT_EQ(Bytes(tSeq.begin(), tSeq.begin() + 2), Bytes({0x80, 0x83}));
  size_t p = 2;
  int subSize = Pull(tSeq, p), subPos = Pull(tSeq, p);
  Bytes subs = committed.At(subPos, subSize);
  // 80 80 | 80 82 <k: 1 byte at kPos> | 80 80
  ASSERT_EQ(subs.size(), 8u);
  EXPECT_EQ(Bytes(subs.begin(), subs.begin() + 5), Bytes({0x80, 0x80, 0x80, 0x82, 0x81}));
  size_t q = 5;
  int kPos = Pull(subs, q);
  EXPECT_EQ(Bytes(subs.begin() + (long)q, subs.end()), Bytes({0x80, 0x80}));
  EXPECT_EQ(committed.At(kPos, 1), Bytes({0x75}));  // 5 and 7 at 4 bits each

  c7_Storage again(strategy, false, 1);
  c7_View t = again.View("t");
  c7_FormatV& format = HandlerOf<c7_FormatV>(t, pSub);
  EXPECT_FALSE(format.IsSetUp());
  EXPECT_FALSE(format.HasSubview(0));
  EXPECT_TRUE(format.HasSubview(1));
  EXPECT_FALSE(format.HasSubview(2));
  EXPECT_EQ(format.ItemSize(1), 2);
  int length;
  format.Get(2, length);  // makes an empty subview object
  EXPECT_TRUE(format.HasSubview(2));

  // Unchanged subviews: a commit keeps the stored copy of the subview column.
  int before = format.DataColumn().Position();
  size_t fileSize = strategy.File().size();
  ASSERT_TRUE(again.Commit());
  EXPECT_EQ(format.DataColumn().Position(), before);
  EXPECT_EQ(strategy.File().size(), fileSize);
}

TEST(SubviewFormat, AssignedViewsAreCopiedAndOnlyDefinedColumnsStored) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[sub[a:I]]");
    t.SetSize(1);
    c7_View source = (c7_View(pA), pS);
    source.SetSize(2);
    pA(source[0]) = 1;
    pA(source[1]) = 2;
    pS(source[1]) = "extra";
    pSub(t[0]) = source;
    pA(source[0]) = 99;  // the cell holds a copy
    c7_View sub = pSub(t[0]);
    EXPECT_EQ(DumpView(sub), "[a=1 s=''; a=2 s='extra']");
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage again(strategy, false, 0);
  EXPECT_EQ(DumpStorage(again), "t[sub[a:I]] [t=[sub=[a=1; a=2]]]");
}

TEST(SubviewFormat, AViewOfTheCellItselfCanBeAssignedToIt) {
  // kids[^] nests the same structure; a cell gets the subview of one of its own rows.
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[name:S,kids[^]]");
    t.SetSize(1);
    pName(t[0]) = "root";
    c7_View kids = pKids(t[0]);
    kids.SetSize(1);
    pName(kids[0]) = "child";
    c7_View grand = pKids(kids[0]);
    grand.SetSize(2);
    pName(grand[0]) = "g0";
    pName(grand[1]) = "g1";
    ASSERT_TRUE(storage.Commit());
  }
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.View("t");
    EXPECT_EQ(DumpView(t),
              "[name='root' kids=[name='child' kids=[name='g0' kids=[]; "
              "name='g1' kids=[]]]]");
    c7_View kids = pKids(t[0]);
    pKids(t[0]) = (c7_View)pKids(kids[0]);  // the grandchildren replace the child
    EXPECT_EQ(DumpView(t), "[name='root' kids=[name='g0' kids=[]; name='g1' kids=[]]]");
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage again(strategy, false, 0);
  EXPECT_EQ(DumpStorage(again),
            "t[name:S,kids[^]] [t=[name='root' kids=[name='g0' kids=[]; name='g1' kids=[]]]]");
}

TEST(SubviewFormat, RemovedSubviewsLiveOnDetachedInHeldViews) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[sub[k:I]]");
    t.SetSize(2);
    c7_View sub = pSub(t[1]);
    sub.SetSize(3);
    ASSERT_TRUE(storage.Commit());
  }
  c7_View held;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.View("t");
    held = pSub(t[1]);
    EXPECT_EQ(held.NumProperties(), 1);
    t.RemoveAt(1);
    EXPECT_EQ(held.GetSize(), 3);
    EXPECT_EQ(held.NumProperties(), 0);
    EXPECT_EQ(held.Description(), nullptr);
  }
  EXPECT_EQ(held.GetSize(), 3);  // the storage is gone, the detached table is not
}

// The first edit of a subview column after loading parses the stored subviews before
// the edit: every stored row must be parsed, although the owner's row count has already
// changed by the time the column hears of an insertion or removal, and a subview put in
// place before the parse must not be overwritten by it.
TEST(SubviewFormat, FirstEditAfterLoadingKeepsEveryStoredSubview) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[sub[k:I]]");
    t.SetSize(3);
    for (int r = 0; r < 3; ++r) {
      c7_View sub = pSub(t[r]);
      sub.SetSize(r + 1);
      for (int k = 0; k <= r; ++k) pK(sub[k]) = 10 * (r + 1) + k;
    }
    ASSERT_TRUE(storage.Commit());
  }
  const Bytes file = strategy.File();

  struct Case {
    const char* edit;
    std::string expected;
  } cases[] = {
      {"remove 0", "[sub=[k=20; k=21]; sub=[k=30; k=31; k=32]]"},
      {"remove 1", "[sub=[k=10]; sub=[k=30; k=31; k=32]]"},
      {"remove 0 and 1", "[sub=[k=30; k=31; k=32]]"},
      {"insert at 0", "[sub=[]; sub=[k=10]; sub=[k=20; k=21]; sub=[k=30; k=31; k=32]]"},
      {"insert at 3", "[sub=[k=10]; sub=[k=20; k=21]; sub=[k=30; k=31; k=32]; sub=[]]"},
      {"replace 1", "[sub=[k=10]; sub=[k=99]; sub=[k=30; k=31; k=32]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    MemStrategy copy(file.data(), (int)file.size());
    c7_Storage storage(copy, false, 1);
    c7_View t = storage.View("t");
    ASSERT_FALSE(HandlerOf<c7_FormatV>(t, pSub).IsSetUp());
    std::string edit = c.edit;
    if (edit == "remove 0") t.RemoveAt(0);
    if (edit == "remove 1") t.RemoveAt(1);
    if (edit == "remove 0 and 1") t.RemoveAt(0, 2);
    if (edit == "insert at 0") t.InsertAt(0, c7_Row());
    if (edit == "insert at 3") t.Add(c7_Row());
    if (edit == "replace 1") {
      c7_View source = c7_View(pK);
      source.SetSize(1);
      pK(source[0]) = 99;
      HandlerOf<c7_FormatV>(t, pSub).Replace(1, source._seq);
    }
    EXPECT_EQ(DumpView(t), c.expected);
    ASSERT_TRUE(storage.Commit());
    c7_Storage reopened(copy, false, 0);
    EXPECT_EQ(DumpView(reopened.View("t")), c.expected);
  }
}

// Strings and byte buffers: buffer layout, sharing and saturation, the copy rule.

#include "dv7.h"
#include "engine/univ.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

int CountOf(const c7_String& s) { return c7_ValueLayout::Buffer(s)[0]; }
int CodeOf(const c7_String& s) { return c7_ValueLayout::Buffer(s)[1]; }

TEST(StringTest, BufferLayoutAndLengthCode) {
  struct Case {
    int length;    // characters put in
    int nulAt;     // position of an embedded NUL, or -1
    int code;      // expected length code
    int reported;  // expected GetLength()
  } cases[] = {
      {1, -1, 1, 1},
      {254, -1, 254, 254},
      {255, -1, 255, 255},
      {256, -1, 255, 256},
      {1000, -1, 255, 1000},
      // Below 255 the code is exact, NULs included; from 255 on the text ends at its
      // first NUL at or after character 255.
      {100, 50, 100, 100},
      {300, 260, 255, 260},
      {300, 255, 255, 255},
      {300, 100, 255, 300},
  };
  for (const Case& c : cases) {
    std::string text(c.length, 'a');
    if (c.nulAt >= 0) text[c.nulAt] = 0;
    c7_String s(text.data(), c.length);
    SCOPED_TRACE(testing::Message() << "length " << c.length << " nul " << c.nulAt);
    EXPECT_EQ(1, CountOf(s));
    EXPECT_EQ(c.code, CodeOf(s));
    EXPECT_EQ(c.reported, s.GetLength());
    EXPECT_EQ(0, memcmp(c7_ValueLayout::Buffer(s) + 2, text.data(), c.length));
    EXPECT_EQ(0, c7_ValueLayout::Buffer(s)[2 + c.length]);  // terminating NUL after all n bytes
    EXPECT_EQ(s.Data(), (const char*)c7_ValueLayout::Buffer(s) + 2);
  }
}

TEST(StringTest, EmptyStringsShareNullVec) {
  const t7_byte* nullVec = f7_NullVec();
  EXPECT_EQ(0, nullVec[0]);
  EXPECT_EQ(0, nullVec[1]);
  EXPECT_EQ(0, nullVec[2]);

  const char* text = "abc";
  c7_String fromDefault, fromNull((const char*)nullptr), fromZero(text, 0),
      fromNegative(text, -4), fromEmpty(""), fromNullPtr((const void*)nullptr, 5);
  for (const c7_String* s :
       {&fromDefault, &fromNull, &fromZero, &fromNegative, &fromEmpty, &fromNullPtr}) {
    EXPECT_EQ(nullVec, c7_ValueLayout::Buffer(*s));
    EXPECT_TRUE(s->IsEmpty());
  }

  // Copies of the empty string keep sharing it, and counting leaves it untouched.
  std::vector<c7_String> copies(400, fromDefault);
  for (const c7_String& s : copies) EXPECT_EQ(nullVec, c7_ValueLayout::Buffer(s));
  copies.clear();
  EXPECT_EQ(0, nullVec[0]);
  EXPECT_TRUE(fInc((t7_byte*)nullVec));
  fDec((t7_byte*)nullVec);
  fDec(nullptr);
  EXPECT_EQ(0, nullVec[0]);

  // A run of n copies of a character always gets a buffer of its own, even when empty.
  c7_String none('x', 0), negative('x', -3), three('x', 3);
  EXPECT_NE(nullVec, c7_ValueLayout::Buffer(none));
  EXPECT_NE(nullVec, c7_ValueLayout::Buffer(negative));
  EXPECT_NE(c7_ValueLayout::Buffer(none), c7_ValueLayout::Buffer(negative));
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(1, CountOf(none));
  EXPECT_STREQ("xxx", three.Data());
  EXPECT_TRUE(none == fromDefault);  // equal by contents though not by buffer
}

TEST(StringTest, CountSaturatesAt255Holders) {
  c7_String original("shared");
  std::vector<std::unique_ptr<c7_String>> copies;
  for (int i = 0; i < 300; ++i) copies.emplace_back(new c7_String(original));

  // The original plus its first 254 copies share; each later copy has its own buffer.
  EXPECT_EQ(255, CountOf(original));
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    if (i < 254) {
      EXPECT_EQ(c7_ValueLayout::Buffer(original), c7_ValueLayout::Buffer(*copies[i]));
    } else {
      EXPECT_NE(c7_ValueLayout::Buffer(original), c7_ValueLayout::Buffer(*copies[i]));
      EXPECT_EQ(1, CountOf(*copies[i]));
    }
    EXPECT_TRUE(*copies[i] == original);
  }

  // Assignment follows the same rule.
  c7_String assigned;
  assigned = original;
  EXPECT_NE(c7_ValueLayout::Buffer(original), c7_ValueLayout::Buffer(assigned));
  EXPECT_TRUE(assigned == "shared");

  // Releasing holders counts down; the buffer survives until the last one goes.
  copies.resize(10);
  EXPECT_EQ(11, CountOf(original));
  copies.clear();
  EXPECT_EQ(1, CountOf(original));
  EXPECT_STREQ("shared", original.Data());
}

TEST(StringTest, FIncAndFDecOnARawBuffer) {
  t7_byte* value = (t7_byte*)malloc(4);
  value[0] = 254;
  value[1] = 1;
  value[2] = 'q';
  value[3] = 0;
  EXPECT_TRUE(fInc(value));
  EXPECT_EQ(255, value[0]);
  EXPECT_FALSE(fInc(value));
  EXPECT_EQ(255, value[0]);  // saturates, never wraps
  value[0] = 2;
  fDec(value);
  EXPECT_EQ(1, value[0]);
  fDec(value);  // frees it: the sanitizer build reports a leak otherwise
}

TEST(StringTest, AssignmentTakesBeforeReleasing) {
  c7_String s(std::string(40, 'z').c_str());
  const t7_byte* buffer = c7_ValueLayout::Buffer(s);
  s = s;
  EXPECT_EQ(buffer, c7_ValueLayout::Buffer(s));
  EXPECT_EQ(1, CountOf(s));
  EXPECT_EQ(40, s.GetLength());

  c7_String other("other");
  other = s;
  EXPECT_EQ(buffer, c7_ValueLayout::Buffer(other));
  EXPECT_EQ(2, CountOf(s));
  other.Empty();
  EXPECT_EQ(f7_NullVec(), c7_ValueLayout::Buffer(other));
  EXPECT_EQ(1, CountOf(s));
}

TEST(StringTest, MidLeftRight) {
  c7_String s("abcdefghijkl");  // 12 characters
  struct Case {
    const char* op;
    int a, b;
    const char* expected;
    bool shares;  // result shares s's buffer
  } cases[] = {
      {"Mid", 10, 5, "kl", false},
      {"Mid", 12, 1, "", false},
      {"Mid", 40, 1, "", false},
      {"Mid", 0, 12, "abcdefghijkl", true},
      {"Mid", 0, 100, "abcdefghijkl", true},
      {"Mid", 3, 4, "defg", false},
      {"Mid", 0, 11, "abcdefghijk", false},
      {"Mid", 2, 0, "", false},
      {"Mid", 5, 0x7FFFFFFF, "fghijkl", false},
      {"Left", 3, 0, "abc", false},
      {"Left", 0, 0, "", false},
      {"Left", -2, 0, "", false},
      {"Left", 12, 0, "abcdefghijkl", true},
      {"Left", 20, 0, "abcdefghijkl", true},
      {"Right", 3, 0, "jkl", false},
      {"Right", 0, 0, "", false},
      {"Right", 12, 0, "abcdefghijkl", true},
      {"Right", 99, 0, "abcdefghijkl", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << "(" << c.a << "," << c.b << ")");
    c7_String r = strcmp(c.op, "Mid") == 0    ? s.Mid(c.a, c.b)
                  : strcmp(c.op, "Left") == 0 ? s.Left(c.a)
                                              : s.Right(c.a);
    EXPECT_STREQ(c.expected, r.Data());
    EXPECT_EQ((int)strlen(c.expected), r.GetLength());
    EXPECT_EQ(c.shares, c7_ValueLayout::Buffer(r) == c7_ValueLayout::Buffer(s));
    if (!*c.expected && !c.shares) {
      EXPECT_EQ(f7_NullVec(), c7_ValueLayout::Buffer(r));
    }
  }
  EXPECT_STREQ("ghijkl", s.Mid(6).Data());
  // Mid with the default count and first 0 shares the whole string.
  EXPECT_EQ(c7_ValueLayout::Buffer(s), c7_ValueLayout::Buffer(s.Mid(0)));
}

TEST(StringTest, SearchesAndSpans) {
  c7_String s("path.to/some.file");
  EXPECT_EQ(4, s.Find('.'));
  EXPECT_EQ(12, s.ReverseFind('.'));
  EXPECT_EQ(-1, s.Find('#'));
  EXPECT_EQ(-1, s.ReverseFind('#'));
  EXPECT_EQ(4, s.FindOneOf("/."));
  EXPECT_EQ(-1, s.FindOneOf("#!"));
  EXPECT_EQ(8, s.Find("some"));
  EXPECT_EQ(0, s.Find(""));
  EXPECT_EQ(-1, s.Find("sum"));
  EXPECT_STREQ("path", s.SpanExcluding("./").Data());
  EXPECT_STREQ("pat", s.SpanIncluding("apt").Data());
  EXPECT_STREQ("", s.SpanIncluding("xyz").Data());
  // A span covering the whole text shares the buffer (it is a Left of the full length).
  EXPECT_EQ(c7_ValueLayout::Buffer(s), c7_ValueLayout::Buffer(s.SpanExcluding("#")));

  c7_String empty;
  EXPECT_EQ(-1, empty.Find('a'));
  EXPECT_EQ(-1, empty.FindOneOf("abc"));
}

TEST(StringTest, CompareAndEquality) {
  c7_String s("Hello");
  EXPECT_EQ(0, s.Compare(s.Data()));
  EXPECT_EQ(0, s.Compare("Hello"));
  EXPECT_LT(s.Compare("Hellp"), 0);
  EXPECT_GT(s.Compare("Hell"), 0);
  EXPECT_NE(0, s.Compare("hello"));
  EXPECT_EQ(0, s.CompareNoCase("hELLO"));
  EXPECT_NE(0, s.CompareNoCase("hELLO!"));
  EXPECT_GT(s.Compare(nullptr), 0);  // a null text compares as ""
  EXPECT_EQ(0, c7_String().Compare(nullptr));

  EXPECT_TRUE(s == "Hello");
  EXPECT_FALSE(s == "Hello ");
  EXPECT_TRUE(s != "hello");

  // String equality runs over the full length, so NULs inside short strings count.
  const char a[] = {'a', 0, 'b'};
  const char b[] = {'a', 0, 'c'};
  c7_String sa(a, 3), sb(b, 3), sa2(a, 3), prefix("a");
  EXPECT_FALSE(sa == sb);
  EXPECT_TRUE(sa == sa2);
  EXPECT_FALSE(sa == prefix);  // lengths differ
  EXPECT_TRUE(sa == "a");      // text comparison stops at the NUL
  c7_String copy(sa);
  EXPECT_TRUE(copy == sa);
  EXPECT_TRUE(copy != sb);
}

TEST(StringTest, ConcatenationMakesFreshBuffers) {
  c7_String a("abc"), b("defg");
  c7_String ab = a + b;
  EXPECT_STREQ("abcdefg", ab.Data());
  EXPECT_EQ(7, ab.GetLength());
  EXPECT_EQ(1, CountOf(ab));
  EXPECT_STREQ("abcxy", (a + "xy").Data());
  EXPECT_STREQ("xyabc", ("xy" + a).Data());

  // Even an empty result is a fresh buffer of its own.
  c7_String e1, e2;
  c7_String ee = e1 + e2;
  EXPECT_TRUE(ee.IsEmpty());
  EXPECT_NE(f7_NullVec(), c7_ValueLayout::Buffer(ee));

  // += never writes into a buffer that is shared.
  c7_String shared = a;
  shared += b;
  EXPECT_STREQ("abc", a.Data());
  EXPECT_STREQ("abcdefg", shared.Data());
  shared += "!";
  EXPECT_STREQ("abcdefg!", shared.Data());
  shared += shared;
  EXPECT_STREQ("abcdefg!abcdefg!", shared.Data());

  // Crossing 255 characters moves to the open-ended length code.
  c7_String longer('q', 200);
  c7_String joined = longer + longer;
  EXPECT_EQ(255, CodeOf(joined));
  EXPECT_EQ(400, joined.GetLength());
}

/////////////////////////////////////////////////////////////////////////////
// c7_Bytes

TEST(BytesTest, ReferenceAndCopyRule) {
  unsigned char data[40];
  for (int i = 0; i < 40; ++i) data[i] = (unsigned char)(i * 7 + 1);

  c7_Bytes empty;
  EXPECT_EQ(nullptr, empty.Contents());
  EXPECT_EQ(0, empty.Size());
  EXPECT_FALSE(empty.IsOwned());

  c7_Bytes ref(data, 40);
  EXPECT_EQ(data, ref.Contents());
  EXPECT_FALSE(ref.IsOwned());

  struct Case {
    int size;
    bool inlined;
    bool copyFlag;
  } cases[] = {{1, true, false},
               {8, true, false},
               {16, true, false},
               {17, false, true},
               {40, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    c7_Bytes copy(data, c.size, true);
    EXPECT_EQ(c.size, copy.Size());
    EXPECT_EQ(c.inlined, c7_ValueLayout::IsInline(copy));
    EXPECT_EQ(c.copyFlag, c7_ValueLayout::IsCopyFlag(copy));
    EXPECT_NE(data, copy.Contents());
    EXPECT_EQ(0, memcmp(data, copy.Contents(), c.size));

    // A copy of an owned value owns its own bytes again, by the same rule.
    c7_Bytes second(copy);
    EXPECT_EQ(c.inlined, c7_ValueLayout::IsInline(second));
    EXPECT_EQ(c.copyFlag, c7_ValueLayout::IsCopyFlag(second));
    EXPECT_NE(copy.Contents(), second.Contents());
    EXPECT_TRUE(second == copy);

    c7_Bytes assigned(data + 1, 3);
    assigned = copy;
    EXPECT_EQ(c.inlined, c7_ValueLayout::IsInline(assigned));
    EXPECT_NE(copy.Contents(), assigned.Contents());
    EXPECT_EQ(0, memcmp(data, assigned.Contents(), c.size));
  }

  // A copy of a reference is a second reference to the same foreign memory.
  c7_Bytes refCopy(ref);
  EXPECT_EQ(data, refCopy.Contents());
  EXPECT_FALSE(refCopy.IsOwned());
  c7_Bytes refAssigned(data, 40, true);
  refAssigned = ref;  // frees the owned block first
  EXPECT_EQ(data, refAssigned.Contents());
  EXPECT_FALSE(refAssigned.IsOwned());

  // A size of 0 copies nothing.
  c7_Bytes zero(data, 0, true);
  EXPECT_EQ(0, zero.Size());
  EXPECT_FALSE(c7_ValueLayout::IsCopyFlag(zero));

  // Self-assignment keeps the bytes.
  c7_Bytes self(data, 30, true);
  const t7_byte* before = self.Contents();
  self = self;
  EXPECT_EQ(before, self.Contents());
  EXPECT_EQ(0, memcmp(data, self.Contents(), 30));
}

TEST(BytesTest, SetBuffer) {
  c7_Bytes b;
  t7_byte* small = b.SetBuffer(16);
  EXPECT_TRUE(c7_ValueLayout::IsInline(b));
  EXPECT_EQ(small, b.Contents());
  EXPECT_EQ(16, b.Size());
  memset(small, 0xAB, 16);

  t7_byte* big = b.SetBufferClear(100);
  EXPECT_TRUE(c7_ValueLayout::IsCopyFlag(b));
  EXPECT_EQ(100, b.Size());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, big[i]);
  memset(big, 0xCD, 100);

  // Going back to a small buffer releases the heap block (checked by the leak detector).
  t7_byte* again = b.SetBufferClear(5);
  EXPECT_TRUE(c7_ValueLayout::IsInline(b));
  EXPECT_FALSE(c7_ValueLayout::IsCopyFlag(b));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, again[i]);
  b.SetBufferClear(0);
  EXPECT_EQ(0, b.Size());
}

TEST(BytesTest, SwapMovesInlineBytesWithTheirOwner) {
  unsigned char foreign[3] = {7, 8, 9};
  unsigned char big[32];
  memset(big, 0x5A, sizeof big);
  unsigned char lhsBytes[4] = {1, 2, 3, 4};
  unsigned char rhsBytes[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

  enum Kind { kInline, kHeap, kForeign };
  auto make = [&](c7_Bytes& b, Kind kind, const unsigned char* inl, int n) {
    if (kind == kInline)
      b = c7_Bytes(inl, n, true);
    else if (kind == kHeap)
      b = c7_Bytes(big, 32, true);
    else
      b = c7_Bytes(foreign, 3);
  };
  Kind kinds[] = {kInline, kHeap, kForeign};
  for (Kind left : kinds) {
    for (Kind right : kinds) {
      SCOPED_TRACE(testing::Message() << left << " with " << right);
      c7_Bytes a, b;
      make(a, left, lhsBytes, 4);
      make(b, right, rhsBytes, 10);
      c7_Bytes aBefore(a.Contents(), a.Size(), true), bBefore(b.Contents(), b.Size(), true);
      const t7_byte* aHeap = a.Contents();
      const t7_byte* bHeap = b.Contents();

      a.Swap(b);
      EXPECT_TRUE(a == bBefore);
      EXPECT_TRUE(b == aBefore);
      // Inline contents point at the holder's own buffer; heap and foreign ones move.
      EXPECT_EQ(right == kInline, c7_ValueLayout::IsInline(a));
      EXPECT_EQ(left == kInline, c7_ValueLayout::IsInline(b));
      if (right != kInline) {
        EXPECT_EQ(bHeap, a.Contents());
      }
      if (left != kInline) {
        EXPECT_EQ(aHeap, b.Contents());
      }
      EXPECT_EQ(right == kHeap, c7_ValueLayout::IsCopyFlag(a));
      EXPECT_EQ(left == kHeap, c7_ValueLayout::IsCopyFlag(b));
    }
  }
}

TEST(BytesTest, Equality) {
  unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char same[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The same contents pointer is equal whatever the sizes.
  EXPECT_TRUE(c7_Bytes(data, 3) == c7_Bytes(data, 8));
  EXPECT_TRUE(c7_Bytes(data, 8) == c7_Bytes(same, 8));
  EXPECT_FALSE(c7_Bytes(data, 8) == c7_Bytes(same, 7));
  same[7] = 0;
  EXPECT_TRUE(c7_Bytes(data, 8) != c7_Bytes(same, 8));
  EXPECT_TRUE(c7_Bytes(data, 0) == c7_Bytes(same, 0));
  EXPECT_TRUE(c7_Bytes() == c7_Bytes(data, 0));
  EXPECT_TRUE(c7_Bytes(data, 8, true) == c7_Bytes(data, 8));
}

}  // namespace

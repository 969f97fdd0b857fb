// Growable arrays: 64-byte units, zero-filled growth, insert/remove, owned texts.

#include "dv7.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <string>

namespace {

// The usable size of the array's block: at least the bytes asked for, and below the next
// 64-byte unit (exact under the address sanitizer, a few bytes more with glibc).
size_t BlockSize(const c7_BaseArray& a) { return malloc_usable_size(a.GetData(0)); }

bool AllZero(const c7_BaseArray& a, int from, int to) {
  for (int i = from; i < to; ++i)
    if (*(const char*)a.GetData(i) != 0) return false;
  return true;
}

TEST(BaseArrayTest, AllocatesWholeUnitsOf64Bytes) {
  c7_BaseArray a;
  EXPECT_EQ(0, a.GetLength());
  EXPECT_EQ(nullptr, a.GetData(0));

  struct Case {
    int length;
    size_t unitBytes;  // expected block size; 0 for no block
  } cases[] = {{1, 64},   {10, 64},   {50, 64},   {64, 64},     {65, 128},
               {70, 128}, {128, 128}, {129, 192}, {1000, 1024}, {64, 64},
               {63, 64},  {0, 0},     {0, 0},     {200, 256},   {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    a.SetLength(c.length);
    EXPECT_EQ(c.length, a.GetLength());
    if (c.unitBytes == 0) {
      EXPECT_EQ(nullptr, a.GetData(0));  // SetLength(0) frees the block
    } else {
      EXPECT_GE(BlockSize(a), c.unitBytes);
      EXPECT_LT(BlockSize(a), c.unitBytes + 64);
    }
  }
}

TEST(BaseArrayTest, GrowthInsideAUnitKeepsTheBlockAndZeroFills) {
  c7_BaseArray a;
  a.SetLength(10);
  memset(a.GetData(0), 0xFF, 10);
  void* block = a.GetData(0);

  a.SetLength(50);  // same unit: the block stays
  EXPECT_EQ(block, a.GetData(0));
  EXPECT_TRUE(AllZero(a, 10, 50));
  EXPECT_EQ((char)0xFF, *(char*)a.GetData(9));

  memset(a.GetData(0), 0xEE, 50);
  a.SetLength(20);  // shrinking inside the unit keeps the bytes that stay
  EXPECT_EQ(block, a.GetData(0));
  a.SetLength(64);  // and growing again zero-fills what was cut off
  EXPECT_EQ(block, a.GetData(0));
  EXPECT_EQ((char)0xEE, *(char*)a.GetData(19));
  EXPECT_TRUE(AllZero(a, 20, 64));

  a.SetLength(70);  // the unit count changes: a block of 128
  EXPECT_GE(BlockSize(a), 128u);
  EXPECT_EQ((char)0xEE, *(char*)a.GetData(19));
  EXPECT_TRUE(AllZero(a, 20, 70));

  a.Grow(30);  // never shrinks
  EXPECT_EQ(70, a.GetLength());
  a.Grow(300);
  EXPECT_EQ(300, a.GetLength());
  EXPECT_TRUE(AllZero(a, 20, 300));
}

TEST(BaseArrayTest, InsertAndRemoveMoveTheTail) {
  c7_BaseArray a;
  a.SetLength(100);
  for (int i = 0; i < 100; ++i) *(unsigned char*)a.GetData(i) = (unsigned char)i;

  a.InsertAt(10, 5);
  ASSERT_EQ(105, a.GetLength());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i, *(unsigned char*)a.GetData(i));
  for (int i = 15; i < 105; ++i) EXPECT_EQ(i - 5, *(unsigned char*)a.GetData(i));

  a.RemoveAt(10, 5);
  ASSERT_EQ(100, a.GetLength());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, *(unsigned char*)a.GetData(i));

  // Opening a gap at the end gives zero bytes.
  a.InsertAt(100, 30);
  ASSERT_EQ(130, a.GetLength());
  EXPECT_TRUE(AllZero(a, 100, 130));

  a.RemoveAt(0, 130);
  EXPECT_EQ(0, a.GetLength());
  EXPECT_EQ(nullptr, a.GetData(0));
  a.InsertAt(0, 0);
  a.RemoveAt(0, 0);
  EXPECT_EQ(0, a.GetLength());
}

TEST(DWordArrayTest, ElementOperations) {
  c7_DWordArray a;
  EXPECT_EQ(0, a.GetSize());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(i, a.Add(i * 3 - 50));
  EXPECT_EQ(40, a.GetSize());
  EXPECT_EQ(-50, a.GetAt(0));
  EXPECT_EQ(67, a.GetAt(39));

  a.InsertAt(5, 0x7FFFFFFF, 3);
  ASSERT_EQ(43, a.GetSize());
  EXPECT_EQ(a.GetAt(4), -38);
  for (int i = 5; i < 8; ++i) EXPECT_EQ(0x7FFFFFFF, a.GetAt(i));
  EXPECT_EQ(-35, a.GetAt(8));

  a.RemoveAt(0, 5);
  EXPECT_EQ(0x7FFFFFFF, a.GetAt(0));
  a.RemoveAt(0, 3);
  EXPECT_EQ(-35, a.GetAt(0));
  a.ElementAt(1) += 1000;
  EXPECT_EQ(968, a.GetAt(1));
  a.SetAt(2, -1);
  EXPECT_EQ(-1, a.GetAt(2));

  a.SetSize(3, -1);
  a.SetSize(20, -1);  // new elements read as 0
  for (int i = 3; i < 20; ++i) EXPECT_EQ(0, a.GetAt(i));
  a.InsertAt(20, 9);  // at the end, default count of one
  EXPECT_EQ(21, a.GetSize());
  EXPECT_EQ(9, a.GetAt(20));
}

TEST(PtrArrayTest, ElementOperations) {
  int targets[10];
  c7_PtrArray a;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i, a.Add(&targets[i]));
  EXPECT_EQ(10, a.GetSize());
  a.InsertAt(0, nullptr, 2);
  a.RemoveAt(5);
  ASSERT_EQ(11, a.GetSize());
  EXPECT_EQ(nullptr, a.GetAt(0));
  EXPECT_EQ(nullptr, a.GetAt(1));
  EXPECT_EQ(&targets[2], a.GetAt(4));
  EXPECT_EQ(&targets[4], a.GetAt(5));
  EXPECT_EQ(&targets[9], a.GetAt(10));
  a.ElementAt(0) = &targets[0];
  EXPECT_EQ(&targets[0], a.GetAt(0));
  a.SetSize(30, -1);
  for (int i = 11; i < 30; ++i) EXPECT_EQ(nullptr, a.GetAt(i));
  a.SetSize(0, -1);
  EXPECT_EQ(0, a.GetSize());
}

// Entries are freed exactly once and the static empty text never: the sanitizer build
// turns any mistake here into a double free, a bad free or a leak.
TEST(StringArrayTest, OwnsItsTexts) {
  c7_StringArray a;
  std::string made = "made";
  EXPECT_EQ(0, a.Add(made.c_str()));
  made[0] = 'X';  // the array holds its own copy
  EXPECT_STREQ("made", a.GetAt(0));
  EXPECT_NE(made.c_str(), a.GetAt(0));

  EXPECT_EQ(1, a.Add(""));
  EXPECT_EQ(2, a.Add(nullptr));
  EXPECT_STREQ("", a.GetAt(1));
  EXPECT_EQ(a.GetAt(1), a.GetAt(2));  // both the one static empty text

  a.SetAt(0, "");
  EXPECT_EQ(a.GetAt(1), a.GetAt(0));
  a.SetAt(1, "one");
  a.SetAt(1, a.GetAt(1));  // setting an entry to its own text
  EXPECT_STREQ("one", a.GetAt(1));
  a.SetAt(1, nullptr);
  EXPECT_EQ(a.GetAt(0), a.GetAt(1));

  a.InsertAt(1, "dup", 3);
  ASSERT_EQ(6, a.GetSize());
  EXPECT_STREQ("", a.GetAt(0));
  for (int i = 1; i < 4; ++i) EXPECT_STREQ("dup", a.GetAt(i));
  EXPECT_NE(a.GetAt(1), a.GetAt(2));  // each entry a copy of its own
  a.RemoveAt(2, 2);
  ASSERT_EQ(4, a.GetSize());
  EXPECT_STREQ("dup", a.GetAt(1));
  EXPECT_STREQ("", a.GetAt(2));

  a.SetSize(10);  // growth reads as empty texts
  for (int i = 4; i < 10; ++i) EXPECT_STREQ("", a.GetAt(i));
  a.SetAt(9, "last");
  a.SetSize(2);  // frees "last" and the empties are left alone
  EXPECT_EQ(2, a.GetSize());
  EXPECT_STREQ("dup", a.GetAt(1));
  a.Add("tail");  // left for the destructor to free
}

}  // namespace

// The process-wide lock and the heap helpers.

#include "engine/univ.h"
#include "dv7.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define DV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DV_ASAN 1
#endif
#endif

namespace {

// Runs before any c7_ThreadLock exists in this program: the mutex must already work.
TEST(ThreadLockTest, HoldWorksBeforeAnyLockObjectExists) {
  { c7_ThreadLock::Hold hold; }
  { c7_ThreadLock::Hold hold; }  // released by the first guard, or this would hang
}

// Each thread does a read-modify-write under the lock with a yield in the middle; without
// mutual exclusion increments are lost and the total comes out short.
TEST(ThreadLockTest, HoldExcludesOtherThreads) {
  c7_ThreadLock lock;
  const int kThreads = 4, kRounds = 2000;
  volatile int counter = 0;
  int inside = 0, overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        c7_ThreadLock::Hold hold;
        if (++inside != 1) ++overlaps;
        int seen = counter;
        if (i % 64 == 0) std::this_thread::yield();
        counter = seen + 1;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads * kRounds, counter);
  EXPECT_EQ(0, overlaps);
}

TEST(ThreadLockTest, LockObjectsComeAndGoWithoutDisturbingTheMutex) {
  { c7_ThreadLock first; }
  c7_ThreadLock second;
  std::thread other([] { c7_ThreadLock::Hold hold; });
  other.join();
  c7_ThreadLock::Hold hold;  // still lockable after a lock object was destroyed
}

TEST(AllocTest, BlocksAreUsable) {
  char* p = (char*)f7_Alloc(10);
  ASSERT_NE(nullptr, p);
  memset(p, 1, 10);
  p = (char*)f7_Realloc(p, 5000);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, p[9]);
  free(p);
  void* zero = f7_Alloc(0);  // a real block even for nothing
  EXPECT_NE(nullptr, zero);
  free(zero);
}

#if !defined(DV_ASAN)
// Volatile, so that no compiler sees through the size or drops a block nobody reads.
volatile int gGiB = 1 << 30;
volatile char gSink;
char* volatile gBlock;

// Runs exhaust in a process that cannot have more than 256 MiB of address space.
void RunWithLittleAddressSpace(void (*exhaust)()) {
  struct rlimit limit = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
  exhaust();
}
#endif

// Heap exhaustion ends the process at once, with the same message whichever way the
// block was asked for: the value classes' own blocks, new, a standard container, and an
// engine object deep inside a view.  Each child limits its address space so that the
// 1 GiB its case asks for cannot be had; a path that threw bad_alloc instead, or handed
// out a null block and crashed on it, fails its case.
TEST(AllocDeathTest, ExhaustionEndsTheProcessTheSameWayOnEveryPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(DV_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves address space an rlimit cannot fit";
#else
  struct Case {
    const char* path;
    void (*exhaust)();
  };
  const Case kCases[] = {
      {"c7_BaseArray (f7_Alloc)",
       [] {
         c7_BaseArray array;
         array.SetLength(gGiB);
         gSink = *(char*)array.GetData(gGiB - 1);
       }},
      {"c7_Bytes (f7_Alloc)",
       [] {
         c7_Bytes bytes;
         gSink = (char)bytes.SetBufferClear(gGiB)[gGiB - 1];
       }},
      {"c7_String (f7_Alloc)",
       [] {
         c7_String text('x', gGiB);
         gSink = text[0];
       }},
      {"new[]",
       [] {
         gBlock = new char[(size_t)gGiB];  // kept: a compiler may drop a new and delete pair
         gSink = gBlock[0];
       }},
      {"std::vector",
       [] {
         std::vector<char> block((size_t)gGiB, 1);
         gSink = block.empty() ? 0 : block.back();
       }},
      {"a stream strategy's buffer (calloc)",
       [] {
         c7_StreamStrategy buffer(gGiB);
         gSink = (char)buffer.MapStart()[gGiB - 1];
       }},
      {"a view's column segments (new)",
       [] {
         c7_IntProp value("v");
         c7_View view(value);
         view.InsertAt(0, value[0x7fffffff], gGiB / 4);  // 32-bit entries
         gSink = (char)(int)value(view[0]);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_DEATH(RunWithLittleAddressSpace(c.exhaust), "dv7: out of memory");
  }
#endif
}

}  // namespace

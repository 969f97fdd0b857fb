// The process-wide lock and the heap helpers.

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

// Heap exhaustion ends the process at once instead of handing out a null block.  The
// child limits its address space so that a 1 GiB array cannot be had.
TEST(AllocDeathTest, ExhaustionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(DV_ASAN)
  GTEST_SKIP() << "the address sanitizer reserves address space an rlimit cannot fit";
#else
  auto exhaust = [] {
    struct rlimit limit = {256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &limit);
    c7_BaseArray array;
    array.SetLength(1 << 30);
    *(char*)array.GetData((1 << 30) - 1) = 1;
  };
  EXPECT_DEATH(exhaust(), "dv7: out of memory");
  auto exhaustBytes = [] {
    struct rlimit limit = {256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &limit);
    char data[1] = {0};
    c7_Bytes bytes;
    bytes.SetBuffer(1 << 30)[0] = data[0];
  };
  EXPECT_DEATH(exhaustBytes(), "dv7: out of memory");
#endif
}

}  // namespace

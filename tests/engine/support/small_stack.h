// small_stack.h -- runs test code on a thread with a stack of a given size, so that a
// test can show that deep recursion stays within it (an overflow ends the test program,
// which is how such a test fails).

#ifndef DV7_TESTS_SMALL_STACK_H
#define DV7_TESTS_SMALL_STACK_H

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

inline void OnSmallStack(size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*(const std::function<void()>*)arg)();
    return nullptr;
  };
  ASSERT_EQ(0, pthread_create(&thread, &attr, run, (void*)&work));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

#endif  // DV7_TESTS_SMALL_STACK_H

// univ.cpp -- the engine's one process-wide lock and the heap helpers of the value classes.

#include <assert.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>

#include "univ.h"

// Statically initialised, so the mutex is usable before the first c7_ThreadLock is made
// and after the last one is gone (a Hold taken by a static destructor at exit stays
// sound).  It is never re-initialised while it may be held and never destroyed.
static pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;

c7_ThreadLock::c7_ThreadLock() {}

c7_ThreadLock::~c7_ThreadLock() {}

c7_ThreadLock::Hold::Hold() {
  int rc = pthread_mutex_lock(&gMutex);
  assert(rc == 0);
  (void)rc;
}

c7_ThreadLock::Hold::~Hold() {
  int rc = pthread_mutex_unlock(&gMutex);
  assert(rc == 0);
  (void)rc;
}

// Writes without allocating: the heap is what just failed.
void f7_OutOfMemory() {
  static const char kMessage[] = "dv7: out of memory\n";
  ssize_t written = write(2, kMessage, sizeof kMessage - 1);
  (void)written;
  abort();
}

void* f7_Alloc(size_t n) {
  void* p = malloc(n != 0 ? n : 1);
  if (p == 0) f7_OutOfMemory();
  return p;
}

void* f7_Realloc(void* p, size_t n) {
  assert(n != 0);  // a zero size would let realloc free the block and return null
  void* q = realloc(p, n);
  if (q == 0) f7_OutOfMemory();
  return q;
}

namespace {

// Without it a failing new would throw std::bad_alloc through engine code that keeps no
// state consistent across an exception (a column half shifted, a notifier chain half
// told), and a caller that caught it would go on with damaged tables.  Installed while
// the engine's statics are made; a handler the application set before that is kept, as
// the application has chosen its own rule.
void EngineNewHandler() { f7_OutOfMemory(); }

struct NewHandlerInstaller {
  NewHandlerInstaller() {
    if (std::get_new_handler() == nullptr) std::set_new_handler(EngineNewHandler);
  }
} sNewHandlerInstaller;

}  // namespace

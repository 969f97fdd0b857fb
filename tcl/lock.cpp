// lock.cpp -- the binding lock: one process-wide lock, recursive for the thread that
// holds it, that serialises all engine work done for Tcl.
//
// Two costs shape it.  Uncontended, a command enters the lock several times (the command
// itself, then every cursor conversion and every value it frees), so a thread that
// already holds it only counts a level, in its own thread-local storage.  Contended,
// threads running commands in a loop take turns.  Handing the lock to another thread at
// every command is expensive: the engine's data then moves between processor caches at
// every command, which costs several times the command itself.  Letting a plain mutex
// decide is unfair instead: the thread that just left re-enters before a woken waiter
// runs, and some threads hardly get in.  So the lock works in turns: the thread that
// holds it may re-enter at once (its data is still in its cache) until the thread
// waiting longest has waited kTurnMicroseconds; then the lock goes to that waiter and
// newcomers queue up behind it.  Waiters queue in ticket order, so every thread's turn
// comes.

#include "dv7tcl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// How many times the calling thread has entered without leaving; above 0 exactly while
// it holds the lock.  Only its own thread reads or writes it.
// Initial-exec: the module is loaded once, early, and this one int fits the static TLS
// that the loader keeps for such modules; every access is then a plain load.
__attribute__((tls_model("initial-exec"))) thread_local int mutex_level = 0;

typedef std::chrono::steady_clock Clock;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// A lock taken in turns (see above).  Invariants: _locked is 1 exactly while some thread
// holds the lock; the waiter with ticket _nowServing is the head of the queue, the only
// waiter that tries for _locked, and tickets above it wait in order; _handoff is set only
// by the head, and while it is set no thread outside the queue takes the lock.
class TurnLock {
 public:
  void Lock() {
    if (!_handoff.load(std::memory_order_relaxed) &&
        _locked.exchange(1, std::memory_order_acquire) == 0)
      return;
    LockSlowly();
  }

  void Unlock() {
    _locked.store(0, std::memory_order_seq_cst);
    // A sleeping head counted itself before it looked at _locked (both sequentially
    // consistent), so either it sees the release or this sees it: no wake-up is lost.
    if (_headSleeping.load(std::memory_order_seq_cst) != 0) Wake(_headWake);
  }

 private:
  // How long the head lets the holder keep re-entering before it claims the lock.
  enum { kTurnMicroseconds = 50 };
  // How long a waiter spins before it sleeps.  The head spins a few turns; the others
  // wait at least a turn each and sleep almost at once, so that spinning threads do not
  // take the processors the holder and the head need.
  enum { kHeadSpinMicroseconds = 200, kQueueSpinMicroseconds = 2 };
  // Waiters sleep on the slot of their ticket, so that the head wakes only its
  // successor (and those kSlots tickets further on, who find it is not their turn).
  enum { kSlots = 16 };

  void LockSlowly() {
    unsigned ticket = _nextTicket.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = _slots[ticket % kSlots];
    WaitFor(slot.sleepers, slot.wake, kQueueSpinMicroseconds,
            [this, ticket] { return _nowServing.load(std::memory_order_seq_cst) == ticket; });
    // The head.  It looks at _locked only now and then: reading it in a tight loop would
    // take the holder's cache line away at every one of its re-entries.
    Clock::time_point start = Clock::now();
    bool claimed = false;
    for (int spin = 1;; ++spin) {
      Pause();
      if (spin % 32 != 0) continue;
      if (_locked.load(std::memory_order_relaxed) == 0 &&
          _locked.exchange(1, std::memory_order_acquire) == 0)
        break;
      Clock::duration waited = Clock::now() - start;
      if (!claimed && waited >= std::chrono::microseconds(kTurnMicroseconds)) {
        _handoff.store(true, std::memory_order_seq_cst);
        claimed = true;
      }
      if (waited >= std::chrono::microseconds(kHeadSpinMicroseconds)) {
        // The holder is in a long operation: sleep until it leaves.
        WaitFor(_headSleeping, _headWake, 0,
                [this] { return _locked.load(std::memory_order_seq_cst) == 0; });
        if (_locked.exchange(1, std::memory_order_acquire) == 0) break;
      }
    }
    if (claimed) _handoff.store(false, std::memory_order_relaxed);
    unsigned next = _nowServing.fetch_add(1, std::memory_order_seq_cst) + 1;
    Slot& successor = _slots[next % kSlots];
    if (successor.sleepers.load(std::memory_order_seq_cst) != 0) Wake(successor.wake);
  }

  // Returns once ready() holds: spins for up to spinMicroseconds, then sleeps on wake,
  // counted in sleepers, until a Wake(wake) finds ready() true.
  template <class Ready>
  void WaitFor(std::atomic<int>& sleepers, std::condition_variable& wake, int spinMicroseconds,
               Ready ready) {
    if (ready()) return;
    Clock::time_point until = Clock::now() + std::chrono::microseconds(spinMicroseconds);
    for (int spin = 1; spinMicroseconds > 0; ++spin) {
      Pause();
      if (ready()) return;
      if (spin % 64 == 0 && Clock::now() >= until) break;
    }
    std::unique_lock<std::mutex> guard(_sleepMutex);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (!ready()) wake.wait(guard);
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Taking the sleep mutex orders the notification after a sleeper's wait began.
  void Wake(std::condition_variable& wake) {
    { std::lock_guard<std::mutex> guard(_sleepMutex); }
    wake.notify_all();
  }

  // The holder reads and writes the first line at every entry; waiters spin on the
  // second.  Apart, a spinning waiter does not take the holder's line away.
  alignas(64) std::atomic<int> _locked{0};
  std::atomic<bool> _handoff{false};
  std::atomic<int> _headSleeping{0};
  alignas(64) std::atomic<unsigned> _nowServing{0};
  std::atomic<unsigned> _nextTicket{0};
  struct Slot {
    std::atomic<int> sleepers{0};
    std::condition_variable wake;
  };
  Slot _slots[kSlots];
  std::mutex _sleepMutex;
  std::condition_variable _headWake;
};

TurnLock dvMutex;

}  // namespace

void EnterMutex(Tcl_Interp*) {
  if (mutex_level++ > 0) return;
  dvMutex.Lock();
}

void LeaveMutex() {
  if (mutex_level <= 0) return;  // this thread holds nothing
  if (--mutex_level == 0) dvMutex.Unlock();
}

bool HoldsMutex() { return mutex_level > 0; }

int Dv_EvalObj(Tcl_Interp* interp, Tcl_Obj* script) {
  if (!HoldsMutex()) return Tcl_EvalObjEx(interp, script, 0);
  LeaveMutex();
  int rc = Tcl_EvalObjEx(interp, script, 0);
  EnterMutex(interp);
  return rc;
}

// lock.cpp -- the binding lock: one process-wide lock, recursive for the thread that
// holds it, that serialises all engine work done for Tcl.

#include "dv7tcl.h"

// dvMutex is the lock proper; infoMutex guards the owner and the level,
// which make the lock recursive for the thread that holds it.

namespace {

Tcl_Mutex dvMutex;
Tcl_Mutex infoMutex;
int mutex_level = 0;
Tcl_ThreadId mutex_owner = 0;

bool HoldsMutex() {
  Tcl_MutexLock(&infoMutex);
  bool held = mutex_level > 0 && mutex_owner == Tcl_GetCurrentThread();
  Tcl_MutexUnlock(&infoMutex);
  return held;
}

}  // namespace

void EnterMutex(Tcl_Interp*) {
  Tcl_ThreadId self = Tcl_GetCurrentThread();
  Tcl_MutexLock(&infoMutex);
  if (mutex_level == 0 || mutex_owner != self) {
    Tcl_MutexUnlock(&infoMutex);
    Tcl_MutexLock(&dvMutex);
    Tcl_MutexLock(&infoMutex);
    mutex_owner = self;
  }
  ++mutex_level;
  Tcl_MutexUnlock(&infoMutex);
}

void LeaveMutex() {
  Tcl_MutexLock(&infoMutex);
  if (mutex_level > 0 && mutex_owner == Tcl_GetCurrentThread()) {
    if (--mutex_level == 0) {
      mutex_owner = 0;
      Tcl_MutexUnlock(&dvMutex);
    }
  }
  Tcl_MutexUnlock(&infoMutex);
}

int Dv_EvalObj(Tcl_Interp* interp, Tcl_Obj* script) {
  if (!HoldsMutex()) return Tcl_EvalObjEx(interp, script, 0);
  LeaveMutex();
  int rc = Tcl_EvalObjEx(interp, script, 0);
  EnterMutex(interp);
  return rc;
}

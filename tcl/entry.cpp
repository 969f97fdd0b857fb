// entry.cpp -- the entry points Tcl calls when the module is loaded: binding to the
// interpreter's stub table, the workspace, the value types and the dv:: commands.
//
// The module is built against Tcl's stub table and links only the stub library, so one
// binary loads into any Tcl 8.x interpreter that offers stubs.

#include "dv7tcl.h"

#include <assert.h>

#define DV_EXPORT extern "C" __attribute__((visibility("default")))

const char kAssocKey[] = "dv7tcl";

namespace {

const char kPackageName[] = "Dv7tcl";
const char kPackageVersion[] = "2.4.9.7.1";

// The leading fields every Tcl 8 interpreter record shares; the stub table pointer sits
// right after the (now hidden) string result fields.
struct InterpHead {
  char* result;
  void (*freeProc)(char*);
  int errorLine;
  const struct TclStubs* stubTable;
};

// Binds this module to the interpreter's stub table.  Without one, nothing of the stub
// table may be used, so the message is left through the interpreter record itself.
int MyInitStubs(Tcl_Interp* interp) {
  InterpHead* head = (InterpHead*)interp;
  if (head->stubTable == 0 || head->stubTable->magic != TCL_STUB_MAGIC) {
    head->result = (char*)"This extension requires stubs-support.";
    head->freeProc = 0;  // TCL_STATIC
    return 0;
  }
  // Asks for Tcl 8.1 or later; on failure the binding is dropped again and Tcl's message
  // stays in the interpreter.
  return Tcl_InitStubs(interp, "8.1", 0) != 0;
}

// Set while ExitProc is registered; changed under the binding lock.  Cleared when it runs,
// so that a Tcl finalized and started again in the process gets it anew.
bool exitProcRegistered = false;

// The process exit handler, run by the thread that exits, while other threads may still
// be running commands of their own interpreters.  It destroys the workspaces of this
// thread only (the storages close, committing as they do on close); pulling another
// thread's workspace away would free the commands and the event source that thread is
// using.  The storages of the other threads stay open for them until the process ends,
// and each is committed here once when its auto-commit is on, shared or not: a shared
// storage belongs to the workspace that opened it, so it is committed exactly once,
// either by its own thread's close or here.
void ExitProc(ClientData) {
  MutexHold hold(0);
  exitProcRegistered = false;
  Tcl_ThreadId self = Tcl_GetCurrentThread();
  // From the last one made: destroying a workspace removes only its own entry.
  int count = DvWorkspace::_live != 0 ? DvWorkspace::_live->GetSize() : 0;
  for (int i = count; --i >= 0;) {
    assert(DvWorkspace::_live != 0 && i < DvWorkspace::_live->GetSize());
    DvWorkspace* ws = (DvWorkspace*)DvWorkspace::_live->GetAt(i);
    if (ws->_thread == self)
      delete ws;
    else
      ws->CommitStorages();
  }
}

// The interpreter is being deleted (in its own thread).
void DelProc(ClientData cd, Tcl_Interp* interp) {
  MutexHold hold(interp);
  delete (DvWorkspace*)cd;
}

int Dvtcl_Cmds(Tcl_Interp* interp, bool safe) {
  if (!MyInitStubs(interp)) return TCL_ERROR;
  MutexHold hold(interp);
  DvWorkspace* ws = (DvWorkspace*)Tcl_GetAssocData(interp, kAssocKey, 0);
  if (ws == 0) {
    Tcl_RegisterObjType(&dvPropertyType);
    Tcl_RegisterObjType(&dvCursorType);
    ws = new DvWorkspace(interp);
    Tcl_SetAssocData(interp, kAssocKey, DelProc, ws);
    if (!exitProcRegistered) {
      Tcl_CreateExitHandler(ExitProc, 0);
      exitProcRegistered = true;
    }
    Tcl_CreateEventSource(SetupProc, CheckProc, ws);
  }
  // Once loaded through a safe entry point (or into a safe interpreter) an interpreter
  // never gains file access through a later load.
  if (safe || Tcl_IsSafe(interp)) ws->_safe = true;
  for (int id = 0; id < DvTcl::kNumCommands; ++id) {
    if (!DvTcl::IsBuilt(id)) continue;
    c7_String name = c7_String("dv::") + DvTcl::CommandName(id);
    ws->DefCmd(new DvTcl(ws, interp, id, name));
  }
  return Tcl_PkgProvideEx(interp, kPackageName, kPackageVersion, 0);
}

}  // namespace

DV_EXPORT int Dv7tcl_Init(Tcl_Interp* interp) { return Dvtcl_Cmds(interp, false); }
DV_EXPORT int Dv_Init(Tcl_Interp* interp) { return Dvtcl_Cmds(interp, false); }
DV_EXPORT int Dv7tcl_SafeInit(Tcl_Interp* interp) { return Dvtcl_Cmds(interp, true); }
DV_EXPORT int Dv_SafeInit(Tcl_Interp* interp) { return Dvtcl_Cmds(interp, true); }

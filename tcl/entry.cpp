// entry.cpp -- the entry points Tcl calls when the module is loaded: binding to the
// interpreter's stub table, the workspace, the value types and the dv:: commands.
//
// The module is built against Tcl's stub table and links only the stub library, so one
// binary loads into any Tcl 8.x interpreter that offers stubs.

#include "dv7tcl.h"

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

void ExitProc(ClientData cd) {
  DvWorkspace* ws = (DvWorkspace*)cd;
  MutexHold hold(ws->_interp);
  Tcl_DeleteEventSource(SetupProc, CheckProc, ws);
  delete ws;
}

void DelProc(ClientData cd, Tcl_Interp*) {
  Tcl_DeleteExitHandler(ExitProc, cd);
  ExitProc(cd);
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
    Tcl_CreateExitHandler(ExitProc, ws);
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

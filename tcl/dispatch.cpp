// dispatch.cpp -- the command objects: the command table, argument-count checks, the
// lock around each handler, and the operations handlers share to turn arguments into
// views and rows.

#include "dv7tcl.h"

#include <assert.h>
#include <limits.h>

/////////////////////////////////////////////////////////////////////////////
// DvTcl: dispatch and shared operations

namespace {

// One row of the command table.  The argument counts include the command word.
struct CommandSpec {
  const char* name;
  int minArgs;
  int maxArgs;  // 0: no maximum
  const char* usage;
  int (DvTcl::*handler)();  // null: not built, so the command is not registered
};

// In command id order.
const CommandSpec kCommands[DvTcl::kNumCommands] = {
    {"get", 2, 0, "get cursor ?prop ...?", &DvTcl::GetCmd},
    {"set", 3, 0, "set cursor prop ?value prop value ...?", &DvTcl::SetCmd},
    {"cursor", 3, 5, "cursor option cursorname ?...?", &DvTcl::CursorCmd},
    {"row", 2, 0, "row option ?cursor ...?", &DvTcl::RowCmd},
    {"view", 2, 0, "view option view ?arg?", &DvTcl::ViewCmd},
    {"file", 2, 6, "file option ?tag ...?", &DvTcl::FileCmd},
    {"loop", 3, 7, "loop cursor ?path first limit incr? {cmds}", &DvTcl::LoopCmd},
    {"select", 2, 0, "select path ?...?", &DvTcl::SelectCmd},
    {"channel", 3, 4, "channel path prop ?mode?", &DvTcl::ChannelCmd},
};

}  // namespace

DvTcl::DvTcl(DvWorkspace* workspace, Tcl_Interp* interp, int id, const char* name)
    : Tcl(interp), _id(id), objc(0), objv(0), _workspace(workspace), _held(0), _numHeld(0) {
  if (id == kLoop)
    Tcl_NRCreateCommand(interp, name, Dispatcher, NRDispatcher, this, 0);
  else
    Tcl_CreateObjCommand(interp, name, Dispatcher, this, 0);
}

bool DvTcl::IsBuilt(int id) {
  return id >= 0 && id < kNumCommands && kCommands[id].handler != 0;
}

const char* DvTcl::CommandName(int id) { return kCommands[id].name; }

int DvTcl::Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  DvTcl* cmd = (DvTcl*)cd;
  if (cmd == 0 || cmd->interp != interp)
    return SetError(interp, "Initialization error in dispatcher", "DV DISPATCH");
  if (cmd->_id == kGet && objc == 3 && cmd->QuickGet(objv[1], objv[2])) return TCL_OK;
  if (cmd->_id == kLoop) return Tcl_NRCallObjProc(interp, NRDispatcher, cd, objc, objv);
  return cmd->Execute(objc, objv);
}

int DvTcl::NRDispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  DvTcl* cmd = (DvTcl*)cd;
  if (cmd == 0 || cmd->interp != interp)
    return SetError(interp, "Initialization error in dispatcher", "DV DISPATCH");
  return cmd->Execute(objc, objv);
}

int DvTcl::Execute(int argc, Tcl_Obj* const* argv) {
  // A variable trace or a loop body may run this same command again while it works: the
  // nested call must leave this call's state as it found it.
  int savedObjc = objc;
  Tcl_Obj* const* savedObjv = objv;
  int savedError = _error;
  c7_Sequence** savedHeld = _held;
  int savedNumHeld = _numHeld;

  c7_Sequence* held[kMaxHeld];
  _held = held;
  _numHeld = 0;
  _error = 0;
  objc = argc;
  objv = argv;

  const CommandSpec& entry = kCommands[_id];
  int rc;
  if (objc < entry.minArgs || (entry.maxArgs > 0 && objc > entry.maxArgs)) {
    rc = WrongArgs();
  } else {
    EnterMutex(interp);
    rc = entry.handler != 0 ? (this->*entry.handler)()
                            : Fail("Initialization error in dispatcher", "DV DISPATCH");
    for (int i = 0; i < _numHeld; ++i) held[i]->DecRef();
    LeaveMutex();
  }

  objc = savedObjc;
  objv = savedObjv;
  _error = savedError;
  _held = savedHeld;
  _numHeld = savedNumHeld;
  return rc;
}

int DvTcl::RunOption(const Option* options) {
  int option = tcl_GetIndexFromObj(objv[1], &options[0].name, "option", sizeof *options);
  if (option < 0) return _error;
  if (objc < options[option].minArgs) return WrongArgs();
  return (this->*options[option].handler)();
}

int DvTcl::WrongArgs() {
  _msg = c7_String("wrong # args: should be \"dv::") + kCommands[_id].usage + "\"";
  return Fail(_msg, "TCL WRONGARGS");
}

c7_View DvTcl::asView(Tcl_Obj* obj) {
  if (SetCursorFromAny(interp, obj) != TCL_OK) {
    Fail();
    return c7_View();
  }
  return AsPath(obj)->_view;
}

DvPath* DvTcl::PathOf(Tcl_Obj* obj) {
  if (SetCursorFromAny(interp, obj) != TCL_OK) return 0;
  return AsPath(obj);
}

c7_RowRef DvTcl::asRowRef(Tcl_Obj* obj, int kind) {
  c7_View view = asView(obj);
  if (_error != 0) return view[0];
  int index = AsIndex(obj);
  int size = view.GetSize();
  switch (kind) {
    case 1:
      if (index < 0 || index >= size) Fail("view index is out of range", IndexCode(obj));
      break;
    case 3:
      if (index >= size && index >= 0) {
        if (index == INT_MAX) {
          Fail("view index is too large", IndexCode(obj));
          break;
        }
        // A path that names nothing has a throwaway view: no rows are made there.
        if (!CheckNamesView(obj) || !CheckNotRoot(obj)) break;
        view.SetSize(index + 1);
        // The engine leaves the size as it was when a column could not hold the rows.
        if (view.GetSize() != index + 1) {
          Fail("view index is too large", IndexCode(obj));
          break;
        }
        size = index + 1;
      }
      // fall through
    case 2:
      if (index > size)
        Fail("view index is too large", IndexCode(obj));
      else if (index < 0)
        Fail("view index is negative", IndexCode(obj));
      else
        CheckNamesView(obj);
      break;
    default: break;
  }
  // The row reference holds no count: keep the view's sequence for the rest of the
  // command, even if the cursor value is converted to another type meanwhile.
  if (_numHeld < kMaxHeld) {
    view._seq->IncRef();
    _held[_numHeld++] = view._seq;
  }
  return view[index];
}

Tcl_Obj* DvTcl::changeIndex(Tcl_Obj* obj, int index) {
  assert(!Tcl_IsShared(obj) || obj->refCount <= 2);
  SetCursorFromAny(interp, obj);
  Tcl_InvalidateStringRep(obj);
  return AsIndexSet(obj, index);
}

int DvTcl::SetValues(const c7_RowRef& row, int n, Tcl_Obj* const* args, const DvPath* target) {
  c7_View view = row.Container();
  // All names first: a write the next commit would drop, or one that would garble a
  // column of another type, must leave the row untouched.
  for (int i = 0; i + 1 < n; i += 2) {
    c7_Property prop = AsProperty(args[i], view);
    if ((target != 0 && !CheckKept(*target, prop)) || !CheckType(view, prop)) return _error;
  }
  while (n > 1 && _error == 0) {
    // A copy: converting the value may free the name's internal form when both arguments
    // are one Tcl value.
    c7_Property prop = AsProperty(args[0], view);
    // Checked again: an earlier pair of this call may have added the column with another
    // type (a:I 1 a:S x).
    if (!CheckType(view, prop)) break;
    _error = SetAsObj(interp, row, prop, args[1]);
    args += 2;
    n -= 2;
  }
  return _error;
}

void DvTcl::InvalidateRows(Tcl_Obj* cursor) {
  DvPath* path = PathOf(cursor);
  if (path != 0) _workspace->Invalidate(*path);
}

DvWorkspace::Item* DvTcl::FindStorage(Tcl_Obj* tag) {
  const char* text = Tcl_GetString(tag);
  c7_String name = f7_GetToken(text);
  DvWorkspace::Item* item = _workspace->Find(name);
  return item != 0 && item->_index > 0 ? item : 0;
}

bool DvTcl::CheckNotRoot(Tcl_Obj* cursor) {
  DvPath* path = PathOf(cursor);
  if (path != 0 && path->_isRoot) {
    Fail("cannot change the number of rows of this view", "DV ROOT");
    return false;
  }
  return true;
}

const char* DvTcl::IndexCode(Tcl_Obj* cursor) {
  DvPath* path = PathOf(cursor);
  if (path == 0) return "DV INDEX";
  switch (path->_reach) {
    case DvPath::kNoStorage: return "DV NOSTORAGE";
    case DvPath::kNoView: return "DV PATH";
    default: return "DV INDEX";
  }
}

namespace {

// The top-level view a path text runs through, as dv::view layout names it (tag.view):
// the layout of every view below it is part of that view's layout.
c7_String TopLevelView(const char* text) {
  c7_String tag = f7_GetToken(text);
  c7_String name = f7_GetToken(text);
  return name.IsEmpty() ? tag : tag + "." + name;
}

}  // namespace

c7_String NoLayoutMessage(const c7_String& viewText) {
  c7_String top = TopLevelView(viewText);
  c7_String msg = "view \"" + viewText + "\" has no layout: ";
  if (top == viewText)
    msg += "define one with dv::view layout " + top + " {prop ...}";
  else
    msg += "define it in the layout of " + top + " with dv::view layout " + top;
  return msg;
}

c7_String NotInLayoutMessage(const char* prop, const c7_String& viewText, bool isRoot) {
  c7_String msg = "property \"" + c7_String(prop) + "\" is not in the layout of ";
  if (isRoot) {
    const char* text = viewText;
    msg += "storage \"" + f7_GetToken(text) +
           "\", whose top level holds only the views defined with dv::view layout";
  } else {
    msg += "view \"" + viewText + "\": add it with dv::view layout " + TopLevelView(viewText);
  }
  return msg;
}

bool DvTcl::CheckNamesView(Tcl_Obj* cursor) {
  DvPath* path = PathOf(cursor);
  if (path != 0 && path->_reach == DvPath::kNoView) {
    Fail("view index is out of range", "DV PATH");
    return false;
  }
  return path != 0;
}

DvPath* DvTcl::CheckWritable(Tcl_Obj* cursor, bool byRow) {
  DvPath* path = PathOf(cursor);
  if (path == 0) {
    Fail();
    return 0;
  }
  if (path->_reach == DvPath::kNoStorage) {
    Fail("no storage with this name", "DV NOSTORAGE");
    return 0;
  }
  if (path->_reach == DvPath::kNoView) {
    if (byRow) return path;  // the row checks report it, after those of the row number
    CheckNamesView(cursor);
    return 0;
  }
  DvWorkspace::Item* item = path->_item;
  if (item != 0 && item->IsFileBacked() && item->_storage.StoredColumns(path->_view) < 0) {
    Fail(NoLayoutMessage(path->_text), "DV LAYOUT");
    return 0;
  }
  return path;
}

bool DvTcl::CheckKept(const DvPath& target, const c7_Property& prop) {
  DvWorkspace::Item* item = target._item;
  if (item == 0 || !item->IsFileBacked()) return true;
  int column = target._view.FindProperty(prop.GetId());
  if (column >= 0 && column < item->_storage.StoredColumns(target._view)) return true;
  Fail(NotInLayoutMessage(prop.Name(), target._text, target._isRoot), "DV LAYOUT");
  return false;
}

bool DvTcl::CheckKeptAll(const DvPath& target, const c7_View& source) {
  for (int i = 0; i < source.NumProperties(); ++i)
    if (!CheckKept(target, source.NthProperty(i))) return false;
  for (int i = 0; i < source.NumProperties(); ++i)
    if (!CheckType(target._view, source.NthProperty(i))) return false;
  return true;
}

bool DvTcl::CheckFileAccess() {
  if (_workspace->_safe) {
    Fail("file access is not allowed in a safe interpreter", "DV SAFE");
    return false;
  }
  return true;
}

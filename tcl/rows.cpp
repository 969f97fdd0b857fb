// rows.cpp -- the commands that work on rows and their values: dv::get, dv::set,
// dv::cursor, dv::row and dv::loop.

#include "dv7tcl.h"

#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

inline int ClampToInt(long long value) {
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : (int)value;
}

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// dv::get and dv::set

int DvTcl::GetValues(const c7_RowRef& row, int n, Tcl_Obj* const* args, bool sizes) {
  c7_View view = row.Container();
  if (n == 0) {
    Tcl_Obj* list = Tcl_NewObj();
    KeepRef hold(list);
    for (int i = 0; i < view.NumProperties() && _error == 0; ++i) {
      const c7_Property& prop = view.NthProperty(i);
      if (prop.Type() == 'V') continue;
      tcl_ListObjAppendElement(list, tcl_NewStringObj(prop.Name()));
      if (sizes)
        tcl_ListObjAppendElement(list, Tcl_NewIntObj(c7_Reference(row, prop).GetSize()));
      else
        tcl_ListObjAppendElement(list, GetValue(row, prop));
    }
    return tcl_SetObjResult(list);
  }
  if (n == 1 && !sizes) return SetResultValue(row, AsProperty(args[0], view));
  // The values are gathered a batch at a time and added to the list at once: a list
  // grown by one value at a time reallocates as it grows.
  enum { kBatch = 16 };
  Tcl_Obj* result = 0;
  for (int start = 0; start < n && _error == 0; start += kBatch) {
    Tcl_Obj* batch[kBatch];
    int made = 0;
    while (made < kBatch && start + made < n && _error == 0) {
      // Not copied: copying a property takes the engine's process-wide lock, and nothing
      // converts args[i] again before the property is used.
      const c7_Property& prop = AsProperty(args[start + made], view);
      Tcl_Obj* value =
          sizes ? Tcl_NewIntObj(c7_Reference(row, prop).GetSize()) : GetValue(row, prop);
      if (value != 0) batch[made++] = value;
    }
    if (_error != 0) {
      for (int i = 0; i < made; ++i) {
        KeepRef drop(batch[i]);
      }
    } else if (n == 1) {
      result = batch[0];
    } else if (result == 0) {
      result = Tcl_NewListObj(made, batch);
    } else {
      Tcl_ListObjReplace(0, result, start, 0, made, batch);
    }
  }
  if (_error != 0) {
    if (result != 0) {
      KeepRef drop(result);
    }
    return _error;
  }
  return tcl_SetObjResult(result);
}

bool DvTcl::QuickGet(Tcl_Obj* cursor, Tcl_Obj* name) {
  // The same value as both words would be converted by the property lookup.
  if (cursor == name || cursor->typePtr != &dvCursorType || name->typePtr != &dvPropertyType)
    return false;
  Tcl_Obj* result = Tcl_GetObjResult(interp);
  if (Tcl_IsShared(result) || Tcl_GetString(name)[0] == '-') return false;
  MutexHold hold(interp);
  DvPath* path = AsPath(cursor);
  if (!path->IsCurrent()) return false;
  const c7_View& view = path->_view;
  int index = AsIndex(cursor);
  if (index < 0 || index >= view.GetSize()) return false;
  const c7_Property* prop = CachedProperty(name, view);
  return prop != 0 && GetAsObj(view[index], *prop, result) != 0;
}

int DvTcl::GetCmd() {
  c7_RowRef row = asRowRef(objv[1], 1);
  if (_error != 0) return _error;
  int n = objc - 2;
  Tcl_Obj* const* args = objv + 2;
  bool sizes = false;
  // Only an argument starting with "-" can name the flag; anything else is a property
  // and keeps its cached form.
  if (n > 0 && Tcl_GetString(args[0])[0] == '-') {
    static const char* flags[] = {"-size", 0};
    if (tcl_GetIndexFromObj(args[0], flags) == 0) {
      sizes = true;
      ++args;
      --n;
    } else {
      _error = 0;
      Tcl_ResetResult(interp);  // the lookup's message and errorCode alike
    }
  }
  return GetValues(row, n, args, sizes);
}

int DvTcl::SetCmd() {
  if (objc == 3) return GetCmd();
  PathRef target(CheckWritable(objv[1], true));
  if (target.get() == 0) return _error;
  c7_View view = asView(objv[1]);
  int oldSize = view.GetSize();
  c7_RowRef row = asRowRef(objv[1], 3);
  if (_error != 0) return _error;
  if (SetValues(row, objc - 2, objv + 2, target.get()) != 0) {
    view.SetSize(oldSize);  // rows added on demand go away again
    return _error;
  }
  return tcl_SetObjResult(objv[1]);
}

/////////////////////////////////////////////////////////////////////////////
// dv::cursor

int DvTcl::CursorCmd() {
  static const char* options[] = {"create", "position", "incr", 0};
  enum { kCreate, kPosition, kIncr };
  int option = tcl_GetIndexFromObj(objv[1], options);
  if (option < 0) return _error;
  Tcl_Obj* varName = objv[2];
  Tcl_Obj* value;
  Tcl_Obj* number;
  if (option == kCreate) {
    value = objc > 3 ? objv[3] : AllocateNewTempRow(*_workspace);
    number = objc > 4 ? objv[4] : 0;
  } else {
    value = Tcl_ObjGetVar2(interp, varName, 0, TCL_LEAVE_ERR_MSG);
    if (value == 0) return Fail();
    number = objc > 3 ? objv[3] : 0;
  }
  if (Tcl_IsShared(value)) {
    // Converted first, so that the value keeps its parsed path and the copy shares it
    // (a failure is reported by the conversion of the copy below).
    SetCursorFromAny(interp, value);
    value = Tcl_DuplicateObj(value);
  }
  KeepRef hold(value);
  c7_View view = asView(value);
  if (_error != 0) return _error;

  long long index;
  if (number != 0) {
    if (strcmp(Tcl_GetString(number), "end") == 0)
      index = view.GetSize() - 1;
    else
      index = tcl_GetIntFromObj(number);
    if (_error != 0) return _error;
  } else if (option == kPosition) {
    return tcl_SetObjResult(Tcl_NewIntObj(AsIndex(value)));
  } else {
    index = option == kCreate ? 0 : 1;
  }
  if (option == kIncr) {
    index += AsIndex(value);
    if (index < INT_MIN || index > INT_MAX) return _error = SetIntegerOverflow(interp);
  }
  changeIndex(value, (int)index);
  Tcl_Obj* result = Tcl_ObjSetVar2(interp, varName, 0, value, TCL_LEAVE_ERR_MSG);
  if (result == 0) return Fail();
  return tcl_SetObjResult(result);
}

/////////////////////////////////////////////////////////////////////////////
// dv::row

int DvTcl::RowCmd() {
  // Every form but create names a cursor or a path.
  static const Option options[] = {
      {"create", &DvTcl::RowCreate, 2},   {"append", &DvTcl::RowAppend, 3},
      {"delete", &DvTcl::RowDelete, 3},   {"insert", &DvTcl::RowInsert, 3},
      {"replace", &DvTcl::RowReplace, 3}, {0, 0, 0}};
  return RunOption(options);
}

int DvTcl::RowCreate() {
  KeepRef cursor(AllocateNewTempRow(*_workspace));
  c7_RowRef row = asRowRef(cursor, 3);
  // A temporary row takes any property: it is never committed.
  if (SetValues(row, objc - 2, objv + 2, 0) != 0) return _error;
  return tcl_SetObjResult(cursor);
}

int DvTcl::RowAppend() {
  // The argument is converted before it is copied: it keeps the parsed path for the next
  // call with the same literal, and the copy shares that path.
  // The copy's row number is its own: a path that names nothing fails here, before the
  // copy's text could be made again from the part of the path that does name a view.
  PathRef target(CheckWritable(objv[2], false));
  if (target.get() == 0) return _error;
  KeepRef cursor(Tcl_DuplicateObj(objv[2]));
  c7_View view = asView(cursor);
  if (_error != 0 || !CheckNotRoot(cursor)) return _error;
  int size = view.GetSize();
  changeIndex(cursor, size);
  int n = objc - 3;
  Tcl_Obj* const* args = objv + 3;
  if (objc == 4) {
    Tcl_Obj** elems;
    if (Tcl_ListObjGetElements(interp, objv[3], &n, &elems) != TCL_OK) return Fail();
    args = elems;
  }
  KeepRef list(objc == 4 ? objv[3] : cursor);  // the elements live in the list
  c7_RowRef row = asRowRef(cursor, 3);
  if (_error != 0) return _error;
  if (SetValues(row, n, args, target.get()) != 0) {
    view.SetSize(size);
    return _error;
  }
  return tcl_SetObjResult(cursor);
}

bool DvTcl::RowSpan(int kind, c7_View& view, int& index, int& count) {
  if (CheckWritable(objv[2], true) == 0) return false;
  c7_RowRef row = asRowRef(objv[2], kind);
  if (_error != 0 || !CheckNotRoot(objv[2])) return false;
  count = objc > 3 ? tcl_GetIntFromObj(objv[3]) : 1;
  if (_error != 0) return false;
  view = row.Container();
  index = (&row)._index;
  return true;
}

int DvTcl::RowDelete() {
  c7_View view;
  int index = 0, count = 0;
  if (!RowSpan(1, view, index, count)) return _error;
  if (count > view.GetSize() - index) count = view.GetSize() - index;
  if (count > 0) {
    view.RemoveAt(index, count);
    InvalidateRows(objv[2]);
  }
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::RowInsert() {
  c7_View view;
  int index = 0, count = 0;
  if (!RowSpan(2, view, index, count)) return _error;
  if (count > 0 && objc > 4) {
    // The copies write every property of cursor2's view: refused before any row is
    // inserted when a commit would drop some.
    c7_View source = asView(objv[4]);
    PathRef target(PathOf(objv[2]));
    if (_error != 0 || target.get() == 0 || !CheckKeptAll(*target.get(), source)) return Fail();
  }
  if (count > 0) {
    int oldSize = view.GetSize();
    view.InsertAt(index, c7_Row(), count);
    // A column that cannot hold the rows refuses the whole insertion.
    if (view.GetSize() - oldSize != count)
      return Fail("view index is too large", IndexCode(objv[2]));
    if (objc > 4) {
      c7_RowRef source = asRowRef(objv[4], 1);
      for (int k = 0; k < count && _error == 0; ++k) {
        c7_RowRef target = view[index + k];
        target = source;
      }
    }
    // Rows moved even when the copy failed: paths through later rows are stale.
    InvalidateRows(objv[2]);
  }
  if (_error != 0) return _error;
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::RowReplace() {
  PathRef target(CheckWritable(objv[2], true));
  if (target.get() == 0) return _error;
  c7_RowRef row = asRowRef(objv[2], 1);
  if (_error != 0) return _error;
  if (objc > 3) {
    c7_RowRef source = asRowRef(objv[3], 1);
    if (_error != 0 || !CheckKeptAll(*target.get(), source.Container())) return _error;
    row = source;
  } else {
    row = c7_Row();
  }
  // The row's subviews are new ones now: paths into the old ones would read and write
  // tables that no longer belong to the view.
  InvalidateRows(objv[2]);
  return tcl_SetObjResult(objv[2]);
}

/////////////////////////////////////////////////////////////////////////////
// dv::loop

namespace {

const int kLoopVarTraces = TCL_TRACE_WRITES | TCL_TRACE_UNSETS;

}  // namespace

DvLoopVar::DvLoopVar(Tcl_Interp* interp, Tcl_Obj* name)
    : _interp(interp), _name(name), _value(0), _clean(false), _onVar(false), _setting(false) {}

DvLoopVar::~DvLoopVar() { Release(); }

void DvLoopVar::Release() {
  if (_onVar) Tcl_UntraceVar2(_interp, Tcl_GetString(_name), 0, kLoopVarTraces, Traced, this);
  _onVar = false;
  _clean = false;
}

bool DvLoopVar::Set(Tcl_Obj* value) {
  _setting = true;
  Tcl_Obj* stored = Tcl_ObjSetVar2(_interp, _name, 0, value, TCL_LEAVE_ERR_MSG);
  _setting = false;
  _value = value;
  if (stored == 0) {
    _clean = false;
    return false;
  }
  if (!_onVar)
    _onVar = Tcl_TraceVar2(_interp, Tcl_GetString(_name), 0, kLoopVarTraces, Traced, this) ==
             TCL_OK;
  // Another write trace may have stored something else meanwhile.
  _clean = stored == value;
  return true;
}

char* DvLoopVar::Traced(ClientData cd, Tcl_Interp*, const char*, const char*, int flags) {
  DvLoopVar* var = (DvLoopVar*)cd;
  if (flags & TCL_TRACE_DESTROYED) var->_onVar = false;
  // Set's own write is the only one that leaves the variable as the loop knows it; a
  // write made by another trace during it is caught by Set's check of what was stored.
  if (!var->_setting || (flags & TCL_TRACE_UNSETS)) var->_clean = false;
  return 0;
}

DvRowLoop::DvRowLoop(Tcl_Interp* interp, Tcl_Obj* varName, Tcl_Obj* body, int first, int limit,
                     int step, bool setAtEnd)
    : _interp(interp),
      _varName(varName),
      _var(interp, varName),
      _body(body),
      _row(first),
      _limit(limit),
      _step(step),
      _setAtEnd(setAtEnd) {
  assert(step != 0);
  Tcl_IncrRefCount(varName);
  Tcl_IncrRefCount(body);
}

DvRowLoop::~DvRowLoop() {
  _var.Release();  // its trace goes before the name it was put on
  Tcl_DecrRefCount(_body);
  Tcl_DecrRefCount(_varName);
}

int DvRowLoop::Run() {
  bool inside = _step > 0 ? _row < _limit : _row > _limit;
  if ((inside || _setAtEnd) && !SetRow((int)_row)) {
    delete this;
    return TCL_ERROR;
  }
  if (!inside) {
    Tcl_ResetResult(_interp);
    delete this;
    return TCL_OK;
  }
  // The body runs once the command's handler has returned, and Step after it.
  Tcl_NRAddCallback(_interp, Step, this, 0, 0, 0);
  return Tcl_NREvalObj(_interp, _body, 0);
}

int DvRowLoop::Step(ClientData data[], Tcl_Interp* interp, int code) {
  DvRowLoop* loop = (DvRowLoop*)data[0];
  if (code == TCL_OK || code == TCL_CONTINUE) {
    // _row stays within first .. limit while the body runs, so it fits an int and the
    // sum cannot wrap; past an int it is past the limit too.
    loop->_row = ClampToInt(loop->_row + loop->_step);
    return loop->Run();
  }
  delete loop;
  if (code == TCL_BREAK) {
    Tcl_ResetResult(interp);
    return TCL_OK;
  }
  if (code == TCL_ERROR) {
    char info[64];
    snprintf(info, sizeof info, "\n  (\"dv::loop\" body line %d)", Tcl_GetErrorLine(interp));
    Tcl_AddObjErrorInfo(interp, info, -1);
  }
  return code;  // errors, return and the like end the loop and pass on unchanged
}

namespace {

// dv::loop: the variable holds a cursor on the rows of a view.
class CursorLoop : public DvRowLoop {
 public:
  CursorLoop(DvTcl& command, Tcl_Obj* varName, Tcl_Obj* body, Tcl_Obj* cursor, int first,
             int limit, int step)
      : DvRowLoop(command.interp, varName, body, first, limit, step, true),
        _command(command),
        _cursor(cursor) {
    Tcl_IncrRefCount(cursor);
  }
  ~CursorLoop() override { Tcl_DecrRefCount(_cursor); }

 private:
  bool SetRow(int row) override {
    MutexHold hold(_interp);  // the cursor's path belongs to the workspace
    // Change the row number in place only when nobody but the loop and its variable
    // holds the value, so that no other holder sees it change; a variable that still
    // holds the value needs no new write.
    bool held = _var.Holds(_cursor);
    if (Tcl_IsShared(_cursor) && !(_cursor->refCount == 2 && held)) {
      Tcl_Obj* copy = Tcl_DuplicateObj(_cursor);
      Tcl_IncrRefCount(copy);
      Tcl_DecrRefCount(_cursor);
      _cursor = copy;
      held = false;
    }
    _command.changeIndex(_cursor, row);
    return held || _var.Set(_cursor);
  }

  DvTcl& _command;
  Tcl_Obj* _cursor;  // the loop's own reference, replaced by a copy when shared
};

}  // namespace

int DvTcl::LoopCmd() {
  Tcl_Obj* varName = objv[1];
  Tcl_Obj* body = objv[objc - 1];
  Tcl_Obj* value = objc == 3 ? Tcl_ObjGetVar2(interp, varName, 0, TCL_LEAVE_ERR_MSG)
                             : Tcl_ObjSetVar2(interp, varName, 0, objv[2], TCL_LEAVE_ERR_MSG);
  if (value == 0) return Fail();
  // Evaluating the numbers may run traces that rewrite the variable.
  Tcl_IncrRefCount(value);

  int first = objc >= 5 ? tcl_ExprLongObj(objv[3]) : 0;
  int limit = 0;
  if (objc >= 6) {
    limit = tcl_ExprLongObj(objv[4]);
  } else {
    c7_View view = asView(value);
    limit = view.GetSize();
  }
  int step = objc == 7 ? tcl_ExprLongObj(objv[5]) : 1;
  if (_error == 0 && step == 0) Fail("increment must be nonzero", "DV ARGS");
  DvRowLoop* loop =
      _error == 0 ? new CursorLoop(*this, varName, body, value, first, limit, step) : 0;
  Tcl_DecrRefCount(value);
  return loop != 0 ? loop->Run() : _error;
}

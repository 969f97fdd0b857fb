// dv7too.cpp -- view objects: Tcl commands that each stand for one engine view, with
// subcommands that read and change its rows and operations that build further objects on
// derived, computed and keyed views.  Also the two dv::view options that make them.
//
// Rows are plain row numbers (or the word end), not cursors, and an object holds its view
// directly: it never goes through a path, so storage events that make paths stale leave
// it working.

#include "dv7tcl.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>

namespace {

// The counter behind generated names.  Shared by every interpreter and thread of the
// process and never decreasing, so that a generated name is never handed out twice; 64
// bits, so that it cannot wrap in any process's lifetime.
std::atomic<long long> nextViewNumber(0);

const char kBadPairs[] = "bad args: must be prop value pairs";
const char kNotAView[] = "bad property: must be a view";
const char kZeroStep[] = "increment has to be nonzero";
const char kLoopUsage[] = "loop cursor ?first? ?limit? ?step? body";
const char kBadMap[] = "bad map: must be a table of its own that takes changes";

// In the order of the option table, which is also the order Tcl's bad-option message
// lists them in.
const DvView::Entry kSubcommands[] = {
    {"close", &DvView::CloseCmd, 2, 2, "close"},
    {"delete", &DvView::DeleteCmd, 3, 4, "delete cursor ?cursor2?"},
    {"exists", &DvView::ExistsCmd, 3, 0, "exists cursor ?prop ...?"},
    {"find", &DvView::FindCmd, 2, 0, "find ?prop value ...?"},
    {"get", &DvView::GetCmd, 3, 0, "get cursor ?prop ...?"},
    {"properties", &DvView::InfoCmd, 2, 2, "properties"},
    {"insert", &DvView::InsertCmd, 3, 0, "insert cursor ?prop ...?"},
    {"open", &DvView::OpenCmd, 4, 4, "open cursor prop"},
    {"search", &DvView::SearchCmd, 4, 4, "search prop value"},
    {"select", &DvView::SelectCmd, 2, 0, "select ?..?"},
    {"set", &DvView::SetCmd, 3, 0, "set cursor prop ?value prop value ...?"},
    {"size", &DvView::SizeCmd, 2, 3, "size ?newsize?"},
    {"loop", &DvView::LoopCmd, 3, 0, kLoopUsage},
    {"view", &DvView::ViewCmd, 3, 0, "view option ?args?"},
    {"info", &DvView::InfoCmd, 2, 2, "info"},
    {0, 0, 0, 0, 0}};

const DvView::Entry kOperations[] = {
    {"blocked", &DvView::BlockedCmd, 2, 2, "blocked"},
    {"clone", &DvView::CloneCmd, 2, 2, "clone"},
    {"concat", &DvView::ConcatCmd, 3, 3, "concat view"},
    {"copy", &DvView::CopyCmd, 2, 3, "copy"},
    {"different", &DvView::DifferentCmd, 3, 3, "different view"},
    {"dup", &DvView::DupCmd, 2, 2, "dup"},
    {"flatten", &DvView::FlattenCmd, 3, 3, "flatten prop"},
    {"groupby", &DvView::GroupByCmd, 4, 0, "groupby subview prop ?prop ...?"},
    {"hash", &DvView::HashCmd, 3, 4, "hash map ?numkeys?"},
    {"indexed", &DvView::IndexedCmd, 5, 0, "indexed map unique prop ?prop ...?"},
    {"intersect", &DvView::IntersectCmd, 3, 3, "intersect view"},
    {"join", &DvView::JoinCmd, 4, 0, "join view prop ?prop ...?"},
    {"map", &DvView::MapCmd, 3, 3, "map view"},
    {"minus", &DvView::MinusCmd, 3, 3, "minus view"},
    {"ordered", &DvView::OrderedCmd, 2, 3, "ordered ?numkeys?"},
    {"pair", &DvView::PairCmd, 3, 3, "pair view"},
    {"product", &DvView::ProductCmd, 3, 3, "product view"},
    {"project", &DvView::ProjectCmd, 3, 0, "project prop ?prop ...?"},
    {"range", &DvView::RangeCmd, 4, 0, "range start finish ?step?"},
    {"readonly", &DvView::ReadOnlyCmd, 2, 2, "readonly"},
    {"rename", &DvView::RenameCmd, 4, 4, "rename oprop nprop"},
    {"restrict", &DvView::RestrictCmd, 2, 0, "restrict...."},
    {"union", &DvView::UnionCmd, 3, 3, "union view"},
    {"unique", &DvView::UniqueCmd, 2, 2, "unique"},
    {0, 0, 0, 0, 0}};

// The list dv::view properties and $v properties give: each name, with ":" and the type
// letter unless the type is "S".
Tcl_Obj* PropertyList(const c7_View& view) {
  Tcl_Obj* list = Tcl_NewObj();
  for (int i = 0; i < view.NumProperties(); ++i) {
    const c7_Property& prop = view.NthProperty(i);
    Tcl_Obj* name = Tcl_NewStringObj(prop.Name(), -1);
    if (prop.Type() != 'S') {
      char suffix[3] = {':', prop.Type(), 0};
      Tcl_AppendToObj(name, suffix, 2);
    }
    Tcl_ListObjAppendElement(0, list, name);
  }
  return list;
}

// The text of a string cell, cut at its first NUL and never read past its bytes (a
// damaged cell may lack the terminator).
c7_String CellText(const c7_RowRef& row, const c7_Property& prop) {
  c7_Bytes data;
  if (!c7_Reference(row, prop).GetData(data) || data.Size() <= 0) return c7_String();
  const void* nul = memchr(data.Contents(), 0, (size_t)data.Size());
  int length = nul != 0 ? (int)((const t7_byte*)nul - data.Contents()) : data.Size();
  return c7_String(data.Contents(), length);
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// Life of an object

DvView::DvView(Tcl_Interp* interp, const c7_View& view, const char* name)
    : Tcl(interp),
      objc(0),
      objv(0),
      _token(0),
      _view(view),
      _fixedRows(false),
      _otherFixed(false),
      _calls(0),
      _deleted(false),
      _thread(Tcl_GetCurrentThread()),
      _live(-1),
      _stored(_view.Persist() != 0),
      _origin(_view),
      _originRoot(false) {
  Enter();
  Register(name);
}

DvView::DvView(Tcl_Interp* interp, const char* name) : DvView(interp, c7_View(), name) {}

DvView::~DvView() { Leave(); }

namespace {

// Every view object of the process, each knowing its place (_live); changed under the
// binding lock.  An object's view of a storage's root holds the dataset open, and only
// its release commits it when auto-commit is on: objects are not deleted when the
// process exits, so the exit handler below releases their views.
c7_PtrArray* liveObjects = 0;
bool exitHandlerRegistered = false;

}  // namespace

void DvView::Enter() {
  if (liveObjects == 0) liveObjects = new c7_PtrArray;
  _live = liveObjects->Add(this);
  if (!exitHandlerRegistered) {
    Tcl_CreateExitHandler(ReleaseAtExit, 0);
    exitHandlerRegistered = true;
  }
}

void DvView::Leave() {
  // The last entry takes this one's place.
  int last = liveObjects->GetSize() - 1;
  DvView* moved = (DvView*)liveObjects->GetAt(last);
  liveObjects->SetAt(_live, moved);
  moved->_live = _live;
  liveObjects->SetSize(last);
  if (last == 0) {
    delete liveObjects;
    liveObjects = 0;
  }
}

void DvView::ReleaseAtExit(ClientData) {
  // The objects of other threads stay: those threads may still be using their views
  // (their storages are committed by the workspaces' exit handler).
  MutexHold hold(0);
  exitHandlerRegistered = false;
  Tcl_ThreadId self = Tcl_GetCurrentThread();
  for (int i = 0; liveObjects != 0 && i < liveObjects->GetSize(); ++i) {
    DvView* object = (DvView*)liveObjects->GetAt(i);
    if (object->_thread == self) object->_view = object->_origin = c7_View();
  }
}

DvView* DvView::Register(const char* name) {
  if (name != 0 && *name != 0) {
    _name = name;
  } else {
    char generated[32];
    snprintf(generated, sizeof generated, "view%lld", nextViewNumber++);
    _name = generated;
  }
  _token = Tcl_NRCreateCommand(interp, _name, Dispatcher, NRDispatcher, this, DeleteProc);
  return this;
}

void DvView::DeleteProc(ClientData cd) {
  // A call running on the object (a loop whose body closes it) still uses its fields:
  // the object goes when the outermost such call returns.
  DvView* self = (DvView*)cd;
  self->_token = 0;
  if (self->_calls > 0)
    self->_deleted = true;
  else
    Free(self);
}

void DvView::Free(DvView* self) {
  // Releasing the view is engine work; commands may be deleted outside any dv:: call.
  MutexHold hold(0);
  delete self;
}

int DvView::Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // A caller outside Tcl's non-recursive evaluation gets one for the call: loop runs its
  // body through it.
  return Tcl_NRCallObjProc(interp, NRDispatcher, cd, objc, objv);
}

int DvView::NRDispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  DvView* self = (DvView*)cd;
  if (self == 0 || self->interp != interp)
    return SetError(interp, "Initialization error in dispatcher", "DV DISPATCH");
  return self->Execute(objc, objv);
}

int DvView::Execute(int argc, Tcl_Obj* const* argv) {
  // Objects live in their interpreter's thread, so the count needs no lock (unlike
  // Tcl_Preserve, which takes a process-wide one on every call).
  ++_calls;
  // A loop body or a variable trace may call this object again while it works: the
  // nested call leaves this call's state as it found it.
  int savedObjc = objc;
  Tcl_Obj* const* savedObjv = objv;
  int savedError = _error;

  _error = 0;
  objc = argc;
  objv = argv;
  int rc = argc < 2 ? WrongArgs("$obj ", "option ?args?") : RunEntry(kSubcommands, "$obj ");

  objc = savedObjc;
  objv = savedObjv;
  _error = savedError;
  if (--_calls == 0 && _deleted) Free(this);
  return rc;
}

int DvView::RunEntry(const Entry* table, const char* prefix) {
  int index = tcl_GetIndexFromObj(objv[1], &table[0].name, "option", sizeof *table);
  if (index < 0) return _error;
  const Entry& entry = table[index];
  if (objc < entry.minArgs || (entry.maxArgs > 0 && objc > entry.maxArgs))
    return WrongArgs(prefix, entry.usage);
  // The operations run inside the view subcommand, which holds the lock already.
  if (table != kSubcommands) return (this->*entry.handler)();
  MutexHold hold(interp);
  return (this->*entry.handler)();
}

int DvView::WrongArgs(const char* prefix, const char* usage) {
  _msg = c7_String("wrong # args: should be \"") + prefix + usage + "\"";
  return Fail(_msg, "TCL WRONGARGS");
}

DvView* DvView::Object(Tcl_Interp* interp, Tcl_Obj* obj) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, Tcl_GetString(obj), &info) && info.isNativeObjectProc &&
      info.objProc == Dispatcher)
    return (DvView*)info.objClientData;
  return 0;
}

c7_View DvView::View(Tcl_Interp* interp, Tcl_Obj* obj) {
  DvView* object = Object(interp, obj);
  return object != 0 ? object->_view : c7_View();
}

int Registered(Tcl& caller, DvView* made) {
  if (!made->IsRegistered()) {
    DvView::DeleteProc(made);
    return caller.Fail("cannot create the view object's command", "DV ARGS");
  }
  return caller.tcl_SetObjResult(Tcl_NewStringObj(made->CmdName(), -1));
}

int DvView::NewObject(const c7_View& view, bool ownRows, const c7_String* originText) {
  DvView* made = new DvView(interp, view, 0);
  // A view built on a root may pass row changes on to it; a new table never does.
  if (!ownRows && (_fixedRows || _otherFixed)) made->KeepRows();
  // Writes through a view built on a stored one mostly go to that one.
  if (!ownRows && _stored && !made->_stored) {
    made->_stored = true;
    made->_origin = _origin;
  }
  if (originText != 0) {
    made->_originText = *originText;
  } else if (made->_stored && made->_origin._seq == _origin._seq) {
    made->_originText = _originText;
    made->_originRoot = _originRoot;
  }
  return Registered(*this, made);
}

/////////////////////////////////////////////////////////////////////////////
// Rows and values

long long DvView::RowNumber(const c7_View& view, Tcl_Obj* obj, bool mayBeSize) {
  Tcl_WideInt number;
  // A value Tcl already holds as a machine integer (a loop's row number) is exact: read
  // it without making its text, which the general check below needs.
  static const Tcl_ObjType* const intType = Tcl_GetObjType("int");
  if (obj->typePtr == intType && intType != 0 &&
      Tcl_GetWideIntFromObj(0, obj, &number) == TCL_OK)
    return number;
  // Integers beyond 32 bits are still row numbers, only not of any view: they must fail
  // the range checks, not wrap into the range as Tcl's int conversion would.
  if (GetIntegerInRange(interp, obj, LLONG_MIN, LLONG_MAX, &number) == TCL_OK) return number;
  Tcl_ResetResult(interp);
  if (strcmp(Tcl_GetString(obj), "end") != 0) return -1;
  return mayBeSize ? view.GetSize() : view.GetSize() - 1;
}

int DvView::asIndex(c7_View& view, Tcl_Obj* obj, bool mayBeSize) {
  int size = view.GetSize();
  long long index = RowNumber(view, obj, mayBeSize);
  if (mayBeSize) {
    if (index > size)
      Fail("view index is too large", "DV INDEX");
    else if (index < 0)
      Fail("view index is negative", "DV INDEX");
  } else if (index < 0 || index >= size) {
    Fail("view index is out of range", "DV INDEX");
  }
  return _error == 0 ? (int)index : -1;
}

int DvView::SetValues(const c7_RowRef& row, int n, Tcl_Obj* const* args, c7_View& view) {
  if (n % 2 != 0) return Fail(kBadPairs, "DV ARGS");
  // All names first: a write the next commit would drop, or one that would garble a
  // column of another type, must leave the view untouched.
  for (int i = 0; i < n; i += 2) {
    c7_Property prop = AsProperty(args[i], view);
    if (!CheckWrite(view, prop)) return _error;
  }
  c7_View target = row.Container();
  for (; n > 0 && _error == 0; n -= 2, args += 2) {
    // A copy: converting the value may replace the name's cached property when both
    // arguments are one Tcl value.
    c7_Property prop = AsProperty(args[0], view);
    // Checked again: an earlier pair may have added the column with another type.
    if (!CheckType(target, prop)) break;
    _error = SetAsObj(interp, row, prop, args[1]);
  }
  return _error;
}

bool DvView::CheckWrite(const c7_View& view, const c7_Property& prop) {
  if (!CheckKept(&prop) || !CheckType(view, prop)) return false;
  // Through a view that lacks the property (a projection without it, a slice) the write
  // goes on to the stored view below.
  return view.FindProperty(prop.GetId()) >= 0 || CheckType(_origin, prop);
}

bool DvView::CheckKept(const c7_Property* prop) {
  // Only a storage backed by a file drops anything, and only at its next commit; a view
  // that left its storage is refused by CheckAttached.
  if (!_stored || _origin.Persist() == 0) return true;
  c7_Storage storage(_origin);
  if (!storage.Strategy()->IsValid()) return true;
  c7_String text = _originText.IsEmpty() ? c7_String("?") : _originText;
  int stored = storage.StoredColumns(_origin);
  if (stored < 0) return Fail(NoLayoutMessage(text), "DV LAYOUT") == 0;
  if (prop == 0) return true;
  int column = _origin.FindProperty(prop->GetId());
  // A column of the stored view below is kept when its layout has it.  A property that
  // view lacks reaches another table only through a view that has it (the blocks of a
  // blocked view, the other operand of a pair, a renamed column); through any other view
  // it would add a column to a stored table, which the commit drops.
  bool kept = column >= 0
                  ? column < stored
                  : _view._seq != _origin._seq && _view.FindProperty(prop->GetId()) >= 0;
  if (kept) return true;
  Fail(NotInLayoutMessage(prop->Name(), text, _originRoot), "DV LAYOUT");
  return false;
}

void DvView::RowsMoved() {
  // A cached path through row r of a stored view holds the subview it found there; with
  // rows removed or inserted before r that is another row's subview (or none).  Paths are
  // per workspace and this object does not know which storage its view belongs to, so
  // every path is made stale, as a restructuring does.
  ++generation;
}

/////////////////////////////////////////////////////////////////////////////
// The object subcommands

int DvView::CloseCmd() {
  if (_token != 0) Tcl_DeleteCommandFromToken(interp, _token);
  Tcl_ResetResult(interp);
  return _error;
}

int DvView::DeleteCmd() {
  int first = asIndex(_view, objv[2], true);
  if (_error != 0) return _error;
  long long count = 1;
  if (objc > 3) {
    // The last row may lie past the end (delete 1 99 removes the rows from 1 on), so it
    // is only checked not to be negative; the count is cut to the rows there are.
    long long last = RowNumber(_view, objv[3], true);
    if (last < 0) return Fail("view index is negative", "DV INDEX");
    count = last - first + 1;
  }
  long long rest = _view.GetSize() - first;
  if (count > rest) count = rest;
  if (count > 0) {
    if (!CheckRowsMayChange() || !CheckAttached() || !CheckKept(0)) return _error;
    _view.RemoveAt(first, (int)count);
    RowsMoved();
  }
  Tcl_ResetResult(interp);
  return _error;
}

int DvView::ExistsCmd() {
  asIndex(_view, objv[2], false);
  bool exists = _error == 0;
  _error = 0;
  Tcl_ResetResult(interp);  // the check's message and errorCode alike
  return tcl_SetObjResult(Tcl_NewIntObj(exists ? 1 : 0));
}

int DvView::FindCmd() {
  int n = objc - 2;
  if (n % 2 != 0) return Fail(kBadPairs, "DV ARGS");
  c7_Row key;
  for (int i = 2; i < objc && _error == 0; i += 2) {
    c7_Property prop = AsProperty(objv[i], _view);
    _error = SetAsObj(interp, key, prop, objv[i + 1]);
  }
  if (_error != 0) return _error;
  int row = _view.Find(key, 0);
  if (row < 0) return Fail("not found", "DV KEY");
  return tcl_SetObjResult(Tcl_NewIntObj(row));
}

int DvView::GetCmd() {
  int index = asIndex(_view, objv[2], false);
  if (_error != 0) return _error;
  c7_RowRef row = _view[index];
  int n = objc - 3;
  if (n == 0) {
    // Every property but the subviews, as name/value pairs.
    Tcl_Obj* list = Tcl_NewObj();
    KeepRef hold(list);
    for (int i = 0; i < _view.NumProperties() && _error == 0; ++i) {
      const c7_Property& prop = _view.NthProperty(i);
      if (prop.Type() == 'V') continue;
      tcl_ListObjAppendElement(list, Tcl_NewStringObj(prop.Name(), -1));
      tcl_ListObjAppendElement(list, GetValue(row, prop));
    }
    // A failed read keeps its message: the partial list is not the result.
    return _error != 0 ? _error : tcl_SetObjResult(list);
  }
  if (n == 1) return SetResultValue(row, AsProperty(objv[3], _view));
  Tcl_Obj* list = Tcl_NewObj();
  KeepRef hold(list);
  for (int i = 3; i < objc && _error == 0; ++i) {
    c7_Property prop = AsProperty(objv[i], _view);
    tcl_ListObjAppendElement(list, GetValue(row, prop));
  }
  return _error != 0 ? _error : tcl_SetObjResult(list);
}

int DvView::InfoCmd() { return tcl_SetObjResult(PropertyList(_view)); }

int DvView::InsertCmd() {
  int index = asIndex(_view, objv[2], true);
  if (_error != 0) return _error;
  // The values go into a row of their own first: a failed conversion leaves the view
  // as it was, without a row inserted and taken out again.
  if (!CheckRowsMayChange() || !CheckAttached() || !CheckKept(0)) return _error;
  c7_Row row;
  if (SetValues(row, objc - 3, objv + 3, _view) != 0) return _error;
  int oldSize = _view.GetSize();
  _view.InsertAt(index, row, 1);
  if (_view.GetSize() != oldSize) RowsMoved();
  return tcl_SetObjResult(Tcl_NewIntObj(index));
}

int DvView::OpenCmd() {
  int index = asIndex(_view, objv[2], false);
  if (_error != 0) return _error;
  c7_Property prop = AsProperty(objv[3], _view);
  if (!CheckSubview(prop)) return _error;
  c7_View sub = c7_ViewRef(c7_Reference(_view[index], prop));
  if (!_stored || _originText.IsEmpty()) return NewObject(sub);
  // The path of the subview, for the messages that name it: its row is counted in the
  // stored view below.
  int row = _view._seq == _origin._seq ? index : _origin.GetIndexOf(_view[index]);
  char number[16];
  snprintf(number, sizeof number, "!%d.", row >= 0 ? row : index);
  c7_String text = _originText + number + prop.Name();
  return NewObject(sub, false, &text);
}

int DvView::SearchCmd() {
  c7_Property prop = AsProperty(objv[2], _view);
  char type = prop.Type();
  Tcl_WideInt wide = 0;
  double real = 0;
  c7_String text;
  switch (type) {
    case 'D':
    case 'F':
      if (Tcl_GetDoubleFromObj(interp, objv[3], &real) != TCL_OK) return Fail();
      break;
    case 'I':
      // A key outside the column's range fails as a write of it would, rather than being
      // cut to 32 bits and matching some other value.
      if (GetIntegerInRange(interp, objv[3], INT_MIN, INT_MAX, &wide) != TCL_OK) return Fail();
      break;
    case 'L':
      if (GetIntegerInRange(interp, objv[3], LLONG_MIN, LLONG_MAX, &wide) != TCL_OK)
        return Fail();
      break;
    case 'S': text = Tcl_GetString(objv[3]); break;
    default: return Fail("unsupported property type", "DV TYPE");
  }
  int size = _view.GetSize();
  long long lo = 0, hi = size;
  while (hi >= lo) {
    long long mid = (lo + hi) / 2;
    if (mid >= size) break;
    c7_RowRef row = _view[(int)mid];
    int order = 0;
    switch (type) {
      case 'D': order = Order(real, (double)c7_DoubleRef(c7_Reference(row, prop))); break;
      case 'F': order = Order(real, (double)(float)c7_FloatRef(c7_Reference(row, prop))); break;
      case 'I': order = Order<long long>(wide, (int)c7_IntRef(c7_Reference(row, prop))); break;
      case 'L':
        order = Order<long long>(wide, (long long)c7_LongRef(c7_Reference(row, prop)));
        break;
      default: order = strcasecmp(text, CellText(row, prop)); break;
    }
    if (order == 0) return tcl_SetObjResult(Tcl_NewIntObj((int)mid));
    if (order < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return tcl_SetObjResult(Tcl_NewIntObj(-1));
}

int DvView::SelectCmd() {
  c7_View result;
  if (DvSelect(interp, _view, objc - 2, objv + 2, 0, &result) != TCL_OK) return Fail();
  return NewObject(result);
}

int DvView::SetCmd() {
  if (objc == 3) return GetCmd();
  int index = asIndex(_view, objv[2], false);
  if (_error != 0 || !CheckAttached()) return _error;
  if (SetValues(_view[index], objc - 3, objv + 3, _view) != 0) return _error;
  Tcl_ResetResult(interp);
  return _error;
}

int DvView::SizeCmd() {
  if (objc > 2) {
    int size = tcl_GetIntFromObj(objv[2]);
    if (_error != 0) return _error;
    if (size < 0) return Fail("view size is negative", "DV INDEX");
    int oldSize = _view.GetSize();
    if (size != oldSize) {
      if (!CheckRowsMayChange() || !CheckAttached() || !CheckKept(0)) return _error;
      _view.SetSize(size);
      if (size < oldSize) RowsMoved();  // paths through removed rows name nothing now
      // The engine leaves the size as it was when a column could not hold the rows.
      if (size > oldSize && _view.GetSize() < size)
        return Fail("view size is too large", "DV INDEX");
    }
  }
  return tcl_SetObjResult(Tcl_NewIntObj(_view.GetSize()));
}

namespace {

// $obj loop: the variable holds the row number.
class IndexLoop : public DvRowLoop {
 public:
  IndexLoop(Tcl_Interp* interp, Tcl_Obj* varName, Tcl_Obj* body, int first, int limit, int step)
      : DvRowLoop(interp, varName, body, first, limit, step, false), _number(0) {}

 private:
  bool SetRow(int row) override {
    // The number the variable holds is changed in place while nothing else holds it.
    if (_var.Holds(_number) && !Tcl_IsShared(_number)) {
      Tcl_SetIntObj(_number, row);
      return true;
    }
    _number = Tcl_NewIntObj(row);
    return _var.Set(_number);
  }

  Tcl_Obj* _number;  // what the loop last stored; alive while the variable holds it
};

}  // namespace

int DvView::LoopCmd() {
  // varname, up to three numbers, body: more than that is a mistake, not something to
  // ignore.
  if (objc > 7) return WrongArgs("$obj ", kLoopUsage);
  Tcl_Obj* varName = objv[2];
  Tcl_Obj* body = objv[objc - 1];
  int first = objc >= 5 ? tcl_ExprLongObj(objv[3]) : 0;
  int limit = objc >= 6 ? tcl_ExprLongObj(objv[4]) : _view.GetSize();
  int step = objc >= 7 ? tcl_ExprLongObj(objv[5]) : 1;
  if (_error != 0) return _error;
  if (step == 0) return Fail(kZeroStep, "DV ARGS");
  return (new IndexLoop(interp, varName, body, first, limit, step))->Run();
}

int DvView::ViewCmd() {
  // The word view becomes the first argument, so that the operation's counts and the
  // positions of its arguments read as they do in its usage text.
  --objc;
  ++objv;
  _otherFixed = false;
  return RunEntry(kOperations, "$obj view ");
}

/////////////////////////////////////////////////////////////////////////////
// The view operations

c7_View DvView::OtherView() {
  DvView* other = Object(interp, objv[2]);
  if (other == 0) return c7_View();
  _otherFixed = other->_fixedRows;
  return other->_view;
}

bool DvView::CheckAttached() {
  // A stored view leaves its storage when the storage closes or rolls back, or when the
  // row holding it (as a subview) is removed; it keeps its rows, but what is written into
  // it, or into a view built on it, would never reach a datafile.
  if (!_stored || _origin.Persist() != 0) return true;
  Fail("view is no longer part of its storage", "DV NOSTORAGE");
  return false;
}

bool DvView::CheckRowsMayChange() {
  if (!_fixedRows) return true;
  Fail("cannot change the number of rows of this view", "DV ROOT");
  return false;
}

c7_View DvView::PropertyView(int first) {
  c7_View props;
  for (int i = first; i < objc; ++i) props.AddProperty(AsProperty(objv[i], _view));
  return props;
}

bool DvView::CheckSubview(const c7_Property& prop) {
  if (prop.Type() == 'V') return true;
  Fail(kNotAView, "DV TYPE");
  return false;
}

bool DvView::CheckMap(c7_View& map) {
  // The keyed viewers keep their table or index in map and rewrite it as the data
  // changes.  A map that is the data, or passes its changes on to it (a slice or a pair
  // of it), would have the data's rows overwritten by the table; one that refuses rows
  // (a computed or read-only view) would leave the viewer reading a table it never
  // wrote.  A probe row, added and removed again, tells both apart.
  if (map._seq == _view._seq) return Fail(kBadMap, "DV ARGS") == 0;
  int before = map.GetSize();
  int dataRows = _view.GetSize();
  map.SetSize(before + 1);
  bool usable = map.GetSize() == before + 1 && _view.GetSize() == dataRows;
  if (map.GetSize() != before) map.SetSize(before);
  if (!usable) Fail(kBadMap, "DV ARGS");
  return usable;
}

int DvView::KeyCount() { return objc > 2 ? tcl_GetIntFromObj(objv[2]) : 1; }

int DvView::BlockedCmd() { return NewObject(_view.Blocked()); }

int DvView::CloneCmd() { return NewObject(_view.Clone(), true); }
int DvView::ConcatCmd() { return NewObject(_view.Concat(OtherView())); }
int DvView::CopyCmd() { return NewObject(_view.Duplicate(), true); }
int DvView::DifferentCmd() { return NewObject(_view.Different(OtherView())); }
int DvView::DupCmd() { return NewObject(_view); }

int DvView::FlattenCmd() {
  c7_Property prop = AsProperty(objv[2], _view);
  if (!CheckSubview(prop)) return _error;
  return NewObject(_view.JoinProp(c7_ViewProp(prop), false));
}

int DvView::GroupByCmd() {
  c7_Property prop = AsProperty(objv[2], _view);
  if (!CheckSubview(prop)) return _error;
  return NewObject(_view.GroupBy(PropertyView(3), c7_ViewProp(prop)));
}

int DvView::HashCmd() {
  c7_View map = OtherView();
  int keys = objc > 3 ? tcl_GetIntFromObj(objv[3]) : 1;
  if (_error != 0 || !CheckMap(map)) return _error;
  return NewObject(_view.Hash(map, keys));
}

int DvView::IndexedCmd() {
  c7_View map = OtherView();
  int unique = tcl_GetIntFromObj(objv[3]);
  if (_error != 0 || !CheckMap(map)) return _error;
  return NewObject(_view.Indexed(map, PropertyView(4), unique != 0));
}

int DvView::IntersectCmd() { return NewObject(_view.Intersect(OtherView())); }

int DvView::JoinCmd() {
  c7_View other = OtherView();
  return NewObject(_view.Join(PropertyView(3), other, false));
}

int DvView::MapCmd() { return NewObject(_view.RemapWith(OtherView())); }
int DvView::MinusCmd() { return NewObject(_view.Minus(OtherView())); }

int DvView::OrderedCmd() {
  int keys = KeyCount();
  if (_error != 0) return _error;
  return NewObject(_view.Ordered(keys));
}

int DvView::PairCmd() { return NewObject(_view.Pair(OtherView())); }
int DvView::ProductCmd() { return NewObject(_view.Product(OtherView())); }
int DvView::ProjectCmd() { return NewObject(_view.Project(PropertyView(2))); }

int DvView::RangeCmd() {
  int first = asIndex(_view, objv[2], false);
  int last = asIndex(_view, objv[3], false);
  int step = objc > 4 ? tcl_GetIntFromObj(objv[4]) : 1;
  if (_error != 0) return _error;
  // The slice would be empty; like a loop with a zero increment it is a mistake.
  if (step == 0) return Fail(kZeroStep, "DV ARGS");
  return NewObject(_view.Slice(first, last + 1, step));
}

int DvView::ReadOnlyCmd() { return NewObject(_view.ReadOnly()); }

int DvView::RenameCmd() {
  c7_Property old = AsProperty(objv[2], _view);
  // The renamed column keeps its values, and so its type: under a name of another type
  // (a bare new name would be a string) its cells would be read as bytes of that type.
  c7_Property name(old.Type(), AsProperty(objv[3], _view).Name());
  // A name the view has already becomes that one column, showing old's values: only
  // when its type is old's can they be read so.
  int column = _view.FindProperty(name.GetId());
  if (column >= 0 && _view.NthProperty(column).Type() != old.Type())
    return Fail(c7_String("bad property: ") + name.Name() + " has another type", "DV TYPE");
  return NewObject(_view.Rename(old, name));
}

int DvView::RestrictCmd() {
  if (objc < 5) return WrongArgs("$obj view ", "restrict....");
  int index = asIndex(_view, objv[2], false);
  int pos = tcl_GetIntFromObj(objv[3]);
  int count = tcl_GetIntFromObj(objv[4]);
  if (_error != 0) return _error;
  int result = _view.RestrictSearch(_view[index], pos, count);
  Tcl_Obj* list = Tcl_NewObj();
  KeepRef hold(list);
  tcl_ListObjAppendElement(list, Tcl_NewIntObj(result));
  tcl_ListObjAppendElement(list, Tcl_NewIntObj(pos));
  tcl_ListObjAppendElement(list, Tcl_NewIntObj(count));
  return tcl_SetObjResult(list);
}

int DvView::UnionCmd() { return NewObject(_view.Union(OtherView())); }
int DvView::UniqueCmd() { return NewObject(_view.Unique()); }

/////////////////////////////////////////////////////////////////////////////
// dv::view open and dv::view new

int DvTcl::ViewOpen() {
  if (objc > 4) return Fail("wrong number of args", "TCL WRONGARGS");
  // An object on a path that names nothing would take writes that go nowhere: refused,
  // as the dv:: commands refuse writes through such paths.
  DvPath* path = PathOf(objv[2]);
  if (path == 0) return Fail();
  if (path->_reach == DvPath::kNoStorage)
    return Fail("no storage with this name", "DV NOSTORAGE");
  if (!CheckNamesView(objv[2])) return _error;
  c7_View view = asView(objv[2]);
  if (_error != 0) return _error;
  DvView* made = new DvView(interp, view, objc > 3 ? Tcl_GetString(objv[3]) : 0);
  if (path->_isRoot) made->KeepRows();
  made->NameOrigin(path->_text, path->_isRoot);
  return Registered(*this, made);
}

int DvTcl::ViewNew() {
  if (objc > 3) return Fail("wrong number of args", "TCL WRONGARGS");
  return Registered(*this, new DvView(interp, objc > 2 ? Tcl_GetString(objv[2]) : 0));
}

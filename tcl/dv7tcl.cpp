// dv7tcl.cpp -- the Tcl binding: entry points, workspace, paths, value types and the
// dv:: commands that work on files, views, rows and cursors.
//
// The module is built against Tcl's stub table and links only the stub library, so one
// binary loads into any Tcl 8.x interpreter that offers stubs.

#include "dv7tcl.h"

#include <assert.h>
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#define DV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kPackageName[] = "Dv7tcl";
const char kPackageVersion[] = "2.4.9.7.1";
const char kAssocKey[] = "dv7tcl";
// The path text of temporary row n: an empty tag (the scratch storage), the view "_", row
// n and its subview "_", which holds the temporary row itself.
const char kTempRowFormat[] = "._!%d._";
const int kInitialSlots = 16;

// Name characters of paths and structure descriptions.
inline bool IsNameChar(t7_byte c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '%' || c == ':' || c >= 0x80;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal digits of text as a row number, saturating at INT_MAX so that an
// absurd number still names a row past every view's end rather than overflowing.
int LeadingNumber(const char* text) {
  long long value = 0;
  for (; IsDigit(*text); ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return (int)value;
}

// True when the text after a tag is only a row number (db!0) and the root has no view
// of that name: the text then names a row of the root view itself.
bool IsRootRow(const c7_View& root, const char* rest) {
  const char* end = rest;
  while (IsDigit(*end)) ++end;
  return end != rest && *end == 0 && root.FindPropIndexByName(rest) < 0;
}

inline int ClampToInt(long long value) {
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : (int)value;
}

void BumpGeneration() { generation = generation == INT_MAX ? 0 : generation + 1; }

}  // namespace

int generation = 0;

/////////////////////////////////////////////////////////////////////////////
// The binding lock.  dvMutex is the lock proper; infoMutex guards the owner and the level,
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

namespace {

// Holds one level of the binding lock for a scope.
class MutexHold {
 public:
  explicit MutexHold(Tcl_Interp* interp) { EnterMutex(interp); }
  ~MutexHold() { LeaveMutex(); }

 private:
  MutexHold(const MutexHold&);
  MutexHold& operator=(const MutexHold&);
};

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// Tokens

c7_String f7_GetToken(const char*& text) {
  const char* end = text;
  while (IsNameChar((t7_byte)*end)) ++end;
  c7_String token(text, (int)(end - text));
  if (*end != 0) ++end;
  text = end;
  return token;
}

/////////////////////////////////////////////////////////////////////////////
// DvWorkspace::Item

c7_PtrArray* DvWorkspace::Item::_shared = 0;

DvWorkspace::Item::Item(const char* name, const char* fileName, int mode, c7_PtrArray& items,
                        int index, bool share, DvWorkspace* workspace)
    : _name(name), _fileName(fileName), _items(items), _index(index), _workspace(workspace) {
  BumpGeneration();
  if (*fileName != 0) {
    c7_Storage opened(fileName, mode);
    if (!opened.Strategy()->IsValid()) return;  // entered nowhere: Define deletes this item
    _storage = opened;
  }
  while (items.GetSize() <= index) items.Add(0);
  items.SetAt(index, this);
  if (share) {
    if (_shared == 0) _shared = new c7_PtrArray;
    _shared->Add(this);
  }
}

DvWorkspace::Item::~Item() {
  // Detach every path: cursor values may outlive the storage and must then name nothing
  // and never touch this item again.  Temporary rows keep their views, which hold their
  // own values.
  for (int i = 0; i < _paths.GetSize(); ++i) {
    DvPath* path = (DvPath*)_paths.GetAt(i);
    if (_index > 0) path->_view = c7_View();
    path->_text = "?";
    path->_generation = -1;
    path->_item = 0;
    path->_slot = 0;
  }
  _paths.SetSize(0);
  BumpGeneration();
  if (_index < _items.GetSize() && _items.GetAt(_index) == this) _items.SetAt(_index, 0);
  if (_shared != 0) {
    for (int i = 0; i < _shared->GetSize(); ++i) {
      if (_shared->GetAt(i) == this) {
        _shared->RemoveAt(i);
        break;
      }
    }
    if (_shared->GetSize() == 0) {
      delete _shared;
      _shared = 0;
    }
  }
  // _storage goes with the members: the dataset closes (committing first when auto-commit
  // is on) once nothing else holds its root.
}

bool DvWorkspace::Item::IsEntered() const {
  return _index < _items.GetSize() && _items.GetAt(_index) == this;
}

void DvWorkspace::Item::ForceRefresh() {
  for (int i = 0; i < _paths.GetSize(); ++i) ((DvPath*)_paths.GetAt(i))->_view = c7_View();
  BumpGeneration();
}

/////////////////////////////////////////////////////////////////////////////
// DvWorkspace

namespace {

// Procedures of the workspace's event source, which serves the channels of the
// workspace: while one is open the event loop wakes often; each watching channel gets an
// event per check.
struct DvChannelEvent {
  Tcl_Event header;
  DvChannelLink* link;
  int mask;
};

int dvEventProc(Tcl_Event* event, int flags) {
  if (!(flags & TCL_FILE_EVENTS)) return 0;
  DvChannelEvent* ev = (DvChannelEvent*)event;
  Tcl_NotifyChannel(ev->link->_channel, ev->link->_watchMask & ev->mask);
  return 1;
}

void SetupProc(ClientData cd, int flags) {
  if (!(flags & TCL_FILE_EVENTS)) return;
  DvWorkspace* ws = (DvWorkspace*)cd;
  int ms = ws->_channels != 0 ? 10 : 10000;
  Tcl_Time block = {ms / 1000, (ms % 1000) * 1000};
  Tcl_SetMaxBlockTime(&block);
}

void CheckProc(ClientData cd, int flags) {
  if (!(flags & TCL_FILE_EVENTS)) return;
  DvWorkspace* ws = (DvWorkspace*)cd;
  for (DvChannelLink* link = ws->_channels; link != 0; link = link->_next) {
    if (link->_watchMask & (TCL_READABLE | TCL_WRITABLE)) {
      DvChannelEvent* ev = (DvChannelEvent*)Tcl_Alloc(sizeof(DvChannelEvent));
      ev->header.proc = dvEventProc;
      ev->header.nextPtr = 0;
      ev->link = link;
      ev->mask = TCL_READABLE | TCL_WRITABLE;
      Tcl_QueueEvent(&ev->header, TCL_QUEUE_TAIL);
    }
  }
}

}  // namespace

DvWorkspace::DvWorkspace(Tcl_Interp* interp)
    : _slots(0), _interp(interp), _channels(0), _safe(false) {
  _slots = _slotBytes.SetBufferClear(kInitialSlots);
  new Item("", "", 0, _items, 0, false, this);
  // The scratch storage: view "_" has one row per slot, and the subview "_" of row n
  // holds temporary row n, so that each temporary row keeps its own values.
  c7_View rows = TempRows();
  rows.AddProperty(c7_ViewProp("_"));
  rows.SetSize(kInitialSlots);
}

DvWorkspace::~DvWorkspace() {
  CleanupCommands();
  for (int i = NumItems(); --i >= 0;) delete Nth(i);
  // Channels still open outlive the workspace (Tcl closes them in its own order when an
  // interpreter goes); a detached channel no longer reaches this workspace.
  while (_channels != 0) {
    DvChannelLink* link = _channels;
    _channels = link->_next;
    link->_next = 0;
    link->_workspace = 0;
  }
  Tcl_DeleteEventSource(SetupProc, CheckProc, this);
  Tcl_SetAssocData(_interp, kAssocKey, 0, 0);
  Tcl_DeleteAssocData(_interp, kAssocKey);
}

DvWorkspace::Item* DvWorkspace::Find(const char* name) const {
  for (int i = 0; i < NumItems(); ++i) {
    Item* item = Nth(i);
    if (item != 0 && item->_name == name) return item;
  }
  if (Item::_shared != 0) {
    for (int i = 0; i < Item::_shared->GetSize(); ++i) {
      Item* item = (Item*)Item::_shared->GetAt(i);
      if (item->_name == name) return item;
    }
  }
  return 0;
}

DvWorkspace::Item* DvWorkspace::Define(const char* name, const char* fileName, int mode,
                                       bool share) {
  Item* item = Find(name);
  if (item != 0) return item;
  int index = NumItems();
  for (int i = 0; i < NumItems(); ++i) {
    if (Nth(i) == 0) {
      index = i;
      break;
    }
  }
  item = new Item(name, fileName, mode, _items, index, share, this);
  if (!item->IsEntered()) {
    delete item;
    return 0;
  }
  return item;
}

void DvWorkspace::DefCmd(DvTcl* cmd) { _commands.Add(cmd); }

void DvWorkspace::CleanupCommands() {
  for (int i = 0; i < _commands.GetSize(); ++i) delete (DvTcl*)_commands.GetAt(i);
  _commands.SetSize(0);
}

c7_View DvWorkspace::TempRows() const { return Nth(0)->_storage.View("_"); }

int DvWorkspace::AllocTempRow(c7_String& text) {
  int size = _slotBytes.Size();
  int slot = 1;
  while (slot < size && _slots[slot] != 0) ++slot;
  if (slot >= size) {
    int grown = 2 * slot + 1;
    c7_Bytes old(_slots, size, true);
    _slots = _slotBytes.SetBufferClear(grown);
    memcpy(_slots, old.Contents(), (size_t)size);
    size = grown;
  }
  // Keep one row per slot even if a script resized the scratch view.
  c7_View rows = TempRows();
  if (rows.GetSize() < size) rows.SetSize(size);
  // No live path names a free slot: its next owner starts without the values or columns
  // of the last one.
  c7_ViewProp("_")(rows[slot]) = c7_View();
  _slots[slot] = 1;
  char buf[32];
  snprintf(buf, sizeof buf, kTempRowFormat, slot);
  text = buf;
  return slot;
}

void DvWorkspace::ClaimSlot(DvPath& path) {
  if (path._slot > 0 && path._slot < _slotBytes.Size()) _slots[path._slot] = 1;
}

DvPath* DvWorkspace::AddPath(const char*& text, Tcl_Interp* interp) {
  const char* rest = text;
  c7_String tag = f7_GetToken(rest);
  Item* item = Find(tag);
  if (item != 0) {
    int length = (int)strlen(text);
    for (int i = 0; i < item->_paths.GetSize(); ++i) {
      DvPath* path = (DvPath*)item->_paths.GetAt(i);
      if (path->IsCurrent() && path->_text.GetLength() == length &&
          path->_text.CompareNoCase(text) == 0) {
        // The whole text is the path part, as a parse would find: no row number follows,
        // even when the text begins with digits (a tag such as 2024).
        text += length;
        path->Refs(1);
        return path;
      }
    }
  } else {
    text = "";  // names no open storage: a new temporary row
  }
  DvPath* path = new DvPath(*this, text, interp);
  if (path->_item != 0) {
    path->_item->_paths.Add(path);
    if (path->_item == Nth(0)) ClaimSlot(*path);
  }
  return path;
}

void DvWorkspace::ForgetPath(const DvPath* path) {
  Item* item = path->_item;
  if (item == 0) return;
  // Paths usually die in the reverse order of their making: search from the end.
  for (int i = item->_paths.GetSize(); --i >= 0;) {
    if (item->_paths.GetAt(i) == path) {
      item->_paths.RemoveAt(i);
      break;
    }
  }
  int slot = path->_slot;
  if (slot <= 0 || item != Nth(0) || slot >= _slotBytes.Size()) return;
  for (int i = 0; i < item->_paths.GetSize(); ++i) {
    if (((DvPath*)item->_paths.GetAt(i))->_slot == slot)
      return;  // another live path still names this temporary row
  }
  // The row keeps its values until the slot is handed out again, so that its text still
  // reaches them if the cursor value merely lost its parsed form meanwhile.
  _slots[slot] = 0;
}

void DvWorkspace::Invalidate(const DvPath& path) {
  Item* item = path._item;
  if (item == 0) return;
  const char* prefix = path._text;
  int length = path._text.GetLength();
  for (int i = 0; i < item->_paths.GetSize(); ++i) {
    DvPath* other = (DvPath*)item->_paths.GetAt(i);
    const char* text = other->_text;
    // Any separator after the prefix leads into a row of the view: db.people!3.addr and
    // db.people.3.addr alike.  Tags match exactly within one item, view names in any case.
    if (other != &path && other->_text.GetLength() > length &&
        !IsNameChar((t7_byte)text[length]) && strncasecmp(text, prefix, (size_t)length) == 0)
      other->_generation = -1;
  }
}

/////////////////////////////////////////////////////////////////////////////
// DvPath

DvPath::DvPath(DvWorkspace& workspace, const char*& text, Tcl_Interp* interp)
    : _refs(1),
      _workspace(&workspace),
      _text(text),
      _generation(generation),
      _item(0),
      _slot(0),
      _isRoot(false) {
  if (*text == 0) {
    workspace.AllocTempRow(_text);
    AttachView(interp);
  } else {
    int length = AttachView(interp);
    text += length;
    // Separators in front of a row number are no part of the path text.
    while (length > 0 && (t7_byte)_text[length - 1] < 0x30) --length;
    _text = _text.Left(length);
  }
}

DvPath::~DvPath() {
  if (_item != 0) _item->_workspace->ForgetPath(this);
}

int DvPath::Refs(int diff) {
  _refs += diff;
  if (diff < 0 && _refs <= 0) {
    delete this;
    return 0;
  }
  return _refs;
}

int DvPath::AttachView(Tcl_Interp*) {
  const char* start = _text;
  const char* pos = start;
  c7_String tag = f7_GetToken(pos);
  DvWorkspace::Item* item = _workspace->Find(tag);
  _item = item;
  if (item == 0) return (int)(pos - start);
  if (*pos == 0) {
    _view = item->_storage;
    _isRoot = true;
    return (int)(pos - start);
  }
  bool scratch = item->_index == 0;
  if (!scratch && IsRootRow(item->_storage, pos)) {
    // The text a cursor on a root row shows (db!0): parsed again, it must reach that row,
    // not add a top-level view named by the number.
    _view = item->_storage;
    _isRoot = true;
    return (int)(pos - start);
  }
  c7_String name = f7_GetToken(pos);
  if (scratch && name != "_") {
    // The scratch storage holds the temporary rows only; closed storages' cursors ("?")
    // land here too and must name nothing.
    _generation = -1;
    return (int)(pos - start);
  }
  c7_View view = item->_storage.View(name);
  bool top = true;
  while (*pos != 0) {
    if (!IsDigit(*pos)) {
      // Names nothing, now or later: never current, so it is parsed again at every use.
      _generation = -1;
      return (int)(pos - start);
    }
    const char* rowStart = pos;
    c7_String rowToken = f7_GetToken(pos);
    int row = LeadingNumber(rowToken);
    if (*pos == 0) {
      _view = view;
      _isRoot = scratch && top;
      return (int)(rowStart - start);
    }
    c7_String propName = f7_GetToken(pos);
    int column = view.FindPropIndexByName(propName);
    if (column < 0 || view.NthProperty(column).Type() != 'V') {
      _view = view;
      _isRoot = scratch && top;
      return (int)(rowStart - start);
    }
    if (scratch && top && row > 0) _slot = row;
    top = false;
    if (row < view.GetSize()) {
      view = c7_ViewProp(view.NthProperty(column))(view[row]);
    } else {
      // A subview of a row that does not exist (yet): no cell may be read there.  The rest
      // of the text is parsed on an empty view, so a row number at its end stays one.
      view = c7_View();
      _generation = -1;
    }
  }
  _view = view;
  _isRoot = scratch && top;  // the scratch view of temporary rows keeps one row per slot
  return (int)(pos - start);
}

Tcl_Obj* AllocateNewTempRow(DvWorkspace& workspace) {
  Tcl_Obj* obj = Tcl_NewObj();
  const char* empty = "";
  DvPath* path = workspace.AddPath(empty, workspace._interp);
  obj->typePtr = &dvCursorType;
  AsIndexSet(obj, 0);
  obj->internalRep.twoPtrValue.ptr2 = path;
  Tcl_InvalidateStringRep(obj);
  return obj;
}

/////////////////////////////////////////////////////////////////////////////
// The value types

namespace {

void FreePropertyInternalRep(Tcl_Obj* obj) {
  delete (c7_Property*)obj->internalRep.twoPtrValue.ptr2;
  obj->typePtr = 0;
}

// A duplicate is a plain text value that resolves its property again when used.
void DupPropertyInternalRep(Tcl_Obj*, Tcl_Obj*) {}

// A property value never loses its string.
void UpdateStringOfProperty(Tcl_Obj*) {}

int SetPropertyFromAny(Tcl_Interp*, Tcl_Obj*) { return TCL_OK; }

void FreeCursorInternalRep(Tcl_Obj* obj) {
  MutexHold hold(0);
  AsPath(obj)->Refs(-1);
  obj->typePtr = 0;
}

void DupCursorInternalRep(Tcl_Obj* from, Tcl_Obj* to) {
  MutexHold hold(0);
  AsPath(from)->Refs(1);
  to->internalRep.twoPtrValue = from->internalRep.twoPtrValue;
  to->typePtr = &dvCursorType;
}

void UpdateStringOfCursor(Tcl_Obj* obj) {
  MutexHold hold(0);
  const char* text = AsPath(obj)->_text;
  int row = AsIndex(obj);
  size_t length = strlen(text);
  char* bytes = Tcl_Alloc((unsigned)(length + 16));
  memcpy(bytes, text, length);
  if (row >= 0)
    length += (size_t)snprintf(bytes + length, 16, "%s%d", length > 0 ? "!" : "", row);
  bytes[length] = 0;
  obj->bytes = bytes;
  obj->length = (int)length;
}

int SetCursorFromAnyProc(Tcl_Interp* interp, Tcl_Obj* obj) {
  return SetCursorFromAny(interp, obj);
}

}  // namespace

Tcl_ObjType dvPropertyType = {"dvProperty", FreePropertyInternalRep, DupPropertyInternalRep,
                              UpdateStringOfProperty, SetPropertyFromAny};

Tcl_ObjType dvCursorType = {"dvCursor", FreeCursorInternalRep, DupCursorInternalRep,
                            UpdateStringOfCursor, SetCursorFromAnyProc};

const c7_Property& AsProperty(Tcl_Obj* obj, const c7_View& view) {
  c7_Sequence* key = view._seq;
  int length;
  const char* text = Tcl_GetStringFromObj(obj, &length);
  bool suffix = length > 2 && text[length - 2] == ':';
  if (obj->typePtr == &dvPropertyType && obj->internalRep.twoPtrValue.ptr1 == key) {
    const c7_Property& cached = *(const c7_Property*)obj->internalRep.twoPtrValue.ptr2;
    // A sequence freed and another made at the same address must not inherit the cached
    // type: without a suffix the type follows the view's own column.
    int column = suffix ? -1 : view.FindProperty(cached.GetId());
    if (column < 0 || view.NthProperty(column).Type() == cached.Type()) return cached;
  }
  char type = 'S';
  c7_String name;
  if (suffix) {
    type = text[length - 1];
    name = c7_String(text, length - 2);
  } else {
    name = c7_String(text, length);
    int column = view.FindPropIndexByName(name);
    if (column >= 0) type = view.NthProperty(column).Type();
  }
  c7_Property* prop = new c7_Property(type, name);
  if (obj->typePtr != 0 && obj->typePtr->freeIntRepProc != 0) obj->typePtr->freeIntRepProc(obj);
  obj->typePtr = &dvPropertyType;
  obj->internalRep.twoPtrValue.ptr1 = key;
  obj->internalRep.twoPtrValue.ptr2 = prop;
  return *prop;
}

int SetCursorFromAny(Tcl_Interp* interp, Tcl_Obj* obj) {
  MutexHold hold(interp);
  if (obj->typePtr == &dvCursorType && AsPath(obj)->IsCurrent()) return TCL_OK;
  DvWorkspace* ws = interp != 0 ? (DvWorkspace*)Tcl_GetAssocData(interp, kAssocKey, 0) : 0;
  if (ws == 0) {
    if (interp != 0)
      Tcl_SetResult(interp, (char*)"no view paths in this interpreter", TCL_STATIC);
    return TCL_ERROR;
  }
  // A stale cursor is parsed again from its text (made from the old form when it has
  // none).  The new path exists before the old one is released, so that a temporary row
  // is never without a path naming it in between.
  const char* text = Tcl_GetString(obj);
  DvPath* path = ws->AddPath(text, interp);
  int row = IsDigit(*text) ? LeadingNumber(text) : -1;
  if (obj->typePtr != 0 && obj->typePtr->freeIntRepProc != 0) obj->typePtr->freeIntRepProc(obj);
  obj->typePtr = &dvCursorType;
  AsIndexSet(obj, row);
  obj->internalRep.twoPtrValue.ptr2 = path;
  return TCL_OK;
}

/////////////////////////////////////////////////////////////////////////////
// Cell conversion

namespace {

// The text of a string cell: up to its first NUL, and never past its bytes (a damaged
// cell may lack the terminator).
int TextLength(const c7_Bytes& data) {
  if (data.Size() <= 0) return 0;
  const void* nul = memchr(data.Contents(), 0, (size_t)data.Size());
  return nul != 0 ? (int)((const t7_byte*)nul - data.Contents()) : data.Size();
}

}  // namespace

Tcl_Obj* GetAsObj(const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* into) {
  Tcl_Obj* obj = into != 0 ? into : Tcl_NewObj();
  c7_Reference ref(row, prop);
  switch (prop.Type()) {
    case 'I': Tcl_SetIntObj(obj, (int)c7_IntRef(ref)); break;
    case 'L': Tcl_SetWideIntObj(obj, (Tcl_WideInt)(long long)c7_LongRef(ref)); break;
    case 'F': Tcl_SetDoubleObj(obj, (double)c7_FloatRef(ref)); break;
    case 'D': Tcl_SetDoubleObj(obj, (double)c7_DoubleRef(ref)); break;
    case 'S': {
      c7_Bytes data;
      ref.GetData(data);
      int length = TextLength(data);
      Tcl_SetStringObj(obj, length > 0 ? (const char*)data.Contents() : "", length);
      break;
    }
    case 'B': {
      c7_Bytes data;
      ref.GetData(data);
      Tcl_SetByteArrayObj(obj, data.Contents(), data.Size());
      break;
    }
    case 'V': {
      c7_View sub = c7_ViewRef(ref);
      Tcl_SetIntObj(obj, sub.GetSize());
      break;
    }
    default:
      if (into == 0 || obj->refCount <= 0) {
        KeepRef drop(obj);
      }
      return 0;
  }
  return obj;
}

int SetAsObj(Tcl_Interp* interp, const c7_RowRef& row, const c7_Property& prop,
             Tcl_Obj* value) {
  c7_Reference ref(row, prop);
  switch (prop.Type()) {
    case 'I': {
      int v;
      if (Tcl_GetIntFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
      c7_IntRef cell(ref);
      cell = v;
      return TCL_OK;
    }
    case 'L': {
      Tcl_WideInt v;
      if (Tcl_GetWideIntFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
      c7_LongRef cell(ref);
      cell = (long long)v;
      return TCL_OK;
    }
    case 'F': {
      double v;
      if (Tcl_GetDoubleFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
      c7_FloatRef cell(ref);
      cell = v;
      return TCL_OK;
    }
    case 'D': {
      double v;
      if (Tcl_GetDoubleFromObj(interp, value, &v) != TCL_OK) return TCL_ERROR;
      c7_DoubleRef cell(ref);
      cell = v;
      return TCL_OK;
    }
    case 'S': {
      int length;
      const char* text = Tcl_GetStringFromObj(value, &length);
      ref.SetData(c7_Bytes(text, length + 1));
      return TCL_OK;
    }
    case 'B': {
      int length;
      const unsigned char* bytes = Tcl_GetByteArrayFromObj(value, &length);
      ref.SetData(c7_Bytes(bytes, length));
      return TCL_OK;
    }
    default:
      Tcl_SetResult(interp, (char*)"unsupported property type", TCL_STATIC);
      return TCL_ERROR;
  }
}

/////////////////////////////////////////////////////////////////////////////
// Structure descriptions and layout lists

c7_String RixToTclDesc(const char* description) {
  // No step turns one input character into more than three output characters.
  size_t capacity = 3 * strlen(description) + 100;
  char* out = new char[capacity];
  size_t n = 0;
  const char* in = description;
  for (;;) {
    size_t nameStart = n;
    while (IsNameChar((t7_byte)*in)) out[n++] = *in++;
    if (n >= 2 && out[n - 2] == ':' && out[n - 1] == 'S')
      n -= 2;  // string properties are shown without a type
    char c = *in;
    if (c == 0) break;
    ++in;
    if (c == '[') {
      memmove(out + nameStart + 1, out + nameStart, n - nameStart);
      out[nameStart] = '{';
      ++n;
      out[n++] = ' ';
      out[n++] = '{';
    } else if (c == ',') {
      out[n++] = ' ';
    } else if (c == ']') {
      out[n++] = '}';
      out[n++] = '}';
    }
    assert(n < capacity);
  }
  c7_String result(out, (int)n);
  delete[] out;
  return result;
}

/////////////////////////////////////////////////////////////////////////////
// Tcl

int Tcl::Fail(const char* msg, int code) {
  if (_error != 0) return _error;
  if (msg != 0) Tcl_SetResult(interp, (char*)msg, TCL_VOLATILE);
  _error = code;
  return code;
}

Tcl_Obj* Tcl::tcl_GetObjResult() { return Tcl_GetObjResult(interp); }

int Tcl::tcl_SetObjResult(Tcl_Obj* obj) {
  Tcl_SetObjResult(interp, obj);
  return _error;
}

int Tcl::tcl_ListObjLength(Tcl_Obj* obj) {
  if (_error != 0) return -1;
  int length = 0;
  _error = Tcl_ListObjLength(interp, obj, &length);
  return _error != 0 ? -1 : length;
}

void Tcl::tcl_ListObjAppendElement(Tcl_Obj* list, Tcl_Obj* elem) {
  if (elem == 0) {
    Fail();
    return;
  }
  if (_error != 0) {
    KeepRef drop(elem);  // a new element that is not appended must not leak
    return;
  }
  _error = Tcl_ListObjAppendElement(interp, list, elem);
}

bool Tcl::tcl_GetBooleanFromObj(Tcl_Obj* obj) {
  int value = 0;
  if (_error == 0) _error = Tcl_GetBooleanFromObj(interp, obj, &value);
  return _error == 0 && value != 0;
}

int Tcl::tcl_GetIntFromObj(Tcl_Obj* obj) {
  int value = 0;
  if (_error == 0) _error = Tcl_GetIntFromObj(interp, obj, &value);
  return _error == 0 ? value : 0;
}

int Tcl::tcl_GetLongFromObj(Tcl_Obj* obj) { return tcl_GetIntFromObj(obj); }

double Tcl::tcl_GetDoubleFromObj(Tcl_Obj* obj) {
  double value = 0;
  if (_error == 0) _error = Tcl_GetDoubleFromObj(interp, obj, &value);
  return _error == 0 ? value : 0;
}

int Tcl::tcl_GetIndexFromObj(Tcl_Obj* obj, const char** table, const char* what) {
  int index = -1;
  if (_error == 0)
    _error = Tcl_GetIndexFromObjStruct(interp, obj, table, sizeof(char*), what, 0, &index);
  return _error == 0 ? index : -1;
}

int Tcl::tcl_ExprLongObj(Tcl_Obj* obj) {
  long value = 0;
  if (_error == 0) _error = Tcl_ExprLongObj(interp, obj, &value);
  if (_error != 0) return 0;
  if (value < INT_MIN || value > INT_MAX) {
    Fail("integer value too large to represent");
    return 0;
  }
  return (int)value;
}

Tcl_Obj* Tcl::tcl_NewStringObj(const char* str, int length) {
  return Tcl_NewStringObj(str, length);
}

Tcl_Obj* Tcl::GetValue(const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* into) {
  Tcl_Obj* obj = GetAsObj(row, prop, into);
  if (obj == 0) Fail("unsupported property type");
  return obj;
}

int Tcl::list2desc(Tcl_Obj* list, Tcl_Obj* out, int depth) {
  int count;
  Tcl_Obj** elems;
  // The bound keeps a hostile layout from exhausting the stack; the engine keeps far
  // fewer levels of a description anyway.
  if (depth > kMaxLayoutDepth) return _error;
  if (Tcl_ListObjGetElements(0, list, &count, &elems) != TCL_OK || count == 0) return _error;
  for (int i = 0; i < count; ++i) {
    Tcl_AppendToObj(out, i == 0 ? "[" : ",", 1);
    Tcl_Obj* name = 0;
    if (Tcl_ListObjIndex(0, elems[i], 0, &name) != TCL_OK)
      continue;  // not itself a list: only its separator
    if (name != 0) Tcl_AppendObjToObj(out, name);
    Tcl_Obj* fields = 0;
    if (Tcl_ListObjIndex(0, elems[i], 1, &fields) == TCL_OK && fields != 0)
      list2desc(fields, out, depth + 1);
  }
  Tcl_AppendToObj(out, "]", 1);
  return _error;
}

/////////////////////////////////////////////////////////////////////////////
// c7_TclStream

c7_TclStream::~c7_TclStream() {}

int c7_TclStream::Read(void* buffer, int length) {
  return Tcl_Read(_chan, (char*)buffer, length);
}

bool c7_TclStream::Write(const void* buffer, int length) {
  bool ok = Tcl_Write(_chan, (const char*)buffer, length) >= 0;
  if (!ok) _failed = true;
  return ok;
}

/////////////////////////////////////////////////////////////////////////////
// DvTcl: dispatch and shared operations

namespace {

struct CommandSpec {
  const char* name;
  int minArgs;
  int maxArgs;  // 0: no maximum
  const char* usage;
};

// In command id order.
const CommandSpec kCommands[DvTcl::kNumCommands] = {
    {"get", 2, 0, "get cursor ?prop ...?"},
    {"set", 3, 0, "set cursor prop ?value prop value ...?"},
    {"cursor", 3, 5, "cursor option cursorname ?...?"},
    {"row", 2, 0, "row option ?cursor ...?"},
    {"view", 2, 0, "view option view ?arg?"},
    {"file", 2, 6, "file option ?tag ...?"},
    {"loop", 3, 7, "loop cursor ?path first limit incr? {cmds}"},
    {"select", 2, 0, "select path ?...?"},
    {"channel", 3, 4, "channel path prop ?mode?"},
};

}  // namespace

DvTcl::DvTcl(DvWorkspace* workspace, Tcl_Interp* interp, int id, const char* name)
    : Tcl(interp), _id(id), objc(0), objv(0), _workspace(workspace), _held(0), _numHeld(0) {
  Tcl_CreateObjCommand(interp, name, Dispatcher, this, 0);
}

bool DvTcl::IsBuilt(int id) { return id >= 0 && id < kSelect; }

const char* DvTcl::CommandName(int id) { return kCommands[id].name; }

int DvTcl::Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  DvTcl* cmd = (DvTcl*)cd;
  if (cmd == 0 || cmd->interp != interp) {
    Tcl_SetResult(interp, (char*)"Initialization error in dispatcher", TCL_STATIC);
    return TCL_ERROR;
  }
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
    switch (_id) {
      case kGet: rc = GetCmd(); break;
      case kSet: rc = SetCmd(); break;
      case kCursor: rc = CursorCmd(); break;
      case kRow: rc = RowCmd(); break;
      case kView: rc = ViewCmd(); break;
      case kFile: rc = FileCmd(); break;
      case kLoop: rc = LoopCmd(); break;
      default: rc = Fail("Initialization error in dispatcher"); break;
    }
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

int DvTcl::WrongArgs() {
  _msg = c7_String("wrong # args: should be \"dv::") + kCommands[_id].usage + "\"";
  return Fail(_msg);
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
      if (index < 0 || index >= size) Fail("view index is out of range");
      break;
    case 3:
      if (index >= size && index >= 0) {
        if (index == INT_MAX || !CheckNotRoot(obj)) {
          Fail(index == INT_MAX ? "view index is too large" : 0);
          break;
        }
        view.SetSize(index + 1);
        size = index + 1;
      }
      // fall through
    case 2:
      if (index > size)
        Fail("view index is too large");
      else if (index < 0)
        Fail("view index is negative");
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

int DvTcl::SetValues(const c7_RowRef& row, int n, Tcl_Obj* const* args) {
  c7_View view = row.Container();
  while (n > 1 && _error == 0) {
    // A copy: converting the value may free the name's internal form when both arguments
    // are one Tcl value.
    c7_Property prop = AsProperty(args[0], view);
    _error = SetAsObj(interp, row, prop, args[1]);
    args += 2;
    n -= 2;
  }
  return _error;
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
    Fail("cannot change the number of rows of this view");
    return false;
  }
  return true;
}

bool DvTcl::CheckFileAccess() {
  if (_workspace->_safe) {
    Fail("file access is not allowed in a safe interpreter");
    return false;
  }
  return true;
}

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
  Tcl_Obj* list = n > 1 ? Tcl_NewObj() : 0;
  Tcl_Obj* single = 0;
  for (int i = 0; i < n && _error == 0; ++i) {
    c7_Property prop = AsProperty(args[i], view);
    Tcl_Obj* value =
        sizes ? Tcl_NewIntObj(c7_Reference(row, prop).GetSize()) : GetValue(row, prop);
    if (list != 0)
      tcl_ListObjAppendElement(list, value);
    else
      single = value;
  }
  Tcl_Obj* result = list != 0 ? list : single;
  if (_error != 0) {
    if (result != 0) {
      KeepRef drop(result);
    }
    return _error;
  }
  return tcl_SetObjResult(result);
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
      Tcl_SetObjResult(interp, Tcl_NewObj());
    }
  }
  return GetValues(row, n, args, sizes);
}

int DvTcl::SetCmd() {
  if (objc == 3) return GetCmd();
  c7_View view = asView(objv[1]);
  int oldSize = view.GetSize();
  c7_RowRef row = asRowRef(objv[1], 3);
  if (_error != 0) return _error;
  if (SetValues(row, objc - 2, objv + 2) != 0) {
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
    if (index < INT_MIN || index > INT_MAX) return Fail("integer value too large to represent");
  }
  changeIndex(value, (int)index);
  Tcl_Obj* result = Tcl_ObjSetVar2(interp, varName, 0, value, TCL_LEAVE_ERR_MSG);
  if (result == 0) return Fail();
  return tcl_SetObjResult(result);
}

/////////////////////////////////////////////////////////////////////////////
// dv::row

int DvTcl::RowCmd() {
  static const char* options[] = {"create", "append", "delete", "insert", "replace", 0};
  enum { kCreate, kAppend, kDelete, kInsert, kReplace };
  int option = tcl_GetIndexFromObj(objv[1], options);
  if (option < 0) return _error;
  if (option != kCreate && objc < 3) return WrongArgs();

  switch (option) {
    case kCreate: {
      KeepRef cursor(AllocateNewTempRow(*_workspace));
      c7_RowRef row = asRowRef(cursor, 3);
      if (SetValues(row, objc - 2, objv + 2) != 0) return _error;
      return tcl_SetObjResult(cursor);
    }

    case kAppend: {
      // The argument is converted before it is copied: it keeps the parsed path for the
      // next call with the same literal, and the copy shares that path.
      asView(objv[2]);
      if (_error != 0) return _error;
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
      if (SetValues(row, n, args) != 0) {
        view.SetSize(size);
        return _error;
      }
      return tcl_SetObjResult(cursor);
    }

    case kDelete: {
      c7_RowRef row = asRowRef(objv[2], 1);
      if (_error != 0 || !CheckNotRoot(objv[2])) return _error;
      int count = objc > 3 ? tcl_GetIntFromObj(objv[3]) : 1;
      if (_error != 0) return _error;
      c7_View view = row.Container();
      int index = (&row)._index;
      if (count > view.GetSize() - index) count = view.GetSize() - index;
      if (count > 0) {
        view.RemoveAt(index, count);
        DvPath* path = PathOf(objv[2]);
        if (path != 0) _workspace->Invalidate(*path);
      }
      return tcl_SetObjResult(objv[2]);
    }

    case kInsert: {
      c7_RowRef row = asRowRef(objv[2], 2);
      if (_error != 0 || !CheckNotRoot(objv[2])) return _error;
      int count = objc > 3 ? tcl_GetIntFromObj(objv[3]) : 1;
      if (_error != 0) return _error;
      c7_View view = row.Container();
      int index = (&row)._index;
      if (count > 0) {
        view.InsertAt(index, c7_Row(), count);
        if (objc > 4) {
          c7_RowRef source = asRowRef(objv[4], 1);
          for (int k = 0; k < count && _error == 0; ++k) {
            c7_RowRef target = view[index + k];
            target = source;
          }
        }
        // Rows moved even when the copy failed: paths through later rows are stale.
        DvPath* path = PathOf(objv[2]);
        if (path != 0) _workspace->Invalidate(*path);
      }
      if (_error != 0) return _error;
      return tcl_SetObjResult(objv[2]);
    }

    case kReplace: {
      c7_RowRef row = asRowRef(objv[2], 1);
      if (_error != 0) return _error;
      if (objc > 3) {
        c7_RowRef source = asRowRef(objv[3], 1);
        if (_error != 0) return _error;
        row = source;
      } else {
        row = c7_Row();
      }
      // The row's subviews are new ones now: paths into the old ones would read and write
      // tables that no longer belong to the view.
      DvPath* path = PathOf(objv[2]);
      if (path != 0) _workspace->Invalidate(*path);
      return tcl_SetObjResult(objv[2]);
    }
  }
  return _error;
}

/////////////////////////////////////////////////////////////////////////////
// dv::loop

int DvTcl::LoopCmd() {
  Tcl_Obj* varName = objv[1];
  Tcl_Obj* body = objv[objc - 1];
  Tcl_Obj* value = objc == 3 ? Tcl_ObjGetVar2(interp, varName, 0, TCL_LEAVE_ERR_MSG)
                             : Tcl_ObjSetVar2(interp, varName, 0, objv[2], TCL_LEAVE_ERR_MSG);
  if (value == 0) return Fail();
  Tcl_IncrRefCount(value);  // the loop's own value, replaced by a copy when shared

  int first = objc >= 5 ? tcl_ExprLongObj(objv[3]) : 0;
  int limit = 0;
  if (objc >= 6) {
    limit = tcl_ExprLongObj(objv[4]);
  } else {
    c7_View view = asView(value);
    limit = view.GetSize();
  }
  int step = objc == 7 ? tcl_ExprLongObj(objv[5]) : 1;
  if (_error == 0 && step == 0) Fail("increment must be nonzero");

  int rc = _error;
  long long i = first;
  while (rc == TCL_OK) {
    // Change the row number in place only when nobody but the loop and its variable holds
    // the value, so that no other holder sees it change.
    if (Tcl_IsShared(value) &&
        !(value->refCount == 2 && Tcl_ObjGetVar2(interp, varName, 0, 0) == value)) {
      Tcl_Obj* copy = Tcl_DuplicateObj(value);
      Tcl_IncrRefCount(copy);
      Tcl_DecrRefCount(value);
      value = copy;
    }
    changeIndex(value, (int)i);
    if (Tcl_ObjSetVar2(interp, varName, 0, value, TCL_LEAVE_ERR_MSG) == 0) {
      rc = Fail();
      break;
    }
    if (!(step > 0 ? i < limit : i > limit)) break;
    int code = Dv_EvalObj(interp, body);
    if (code == TCL_OK || code == TCL_CONTINUE) {
      i = ClampToInt(i + step);
    } else if (code == TCL_BREAK) {
      break;
    } else if (code == TCL_ERROR) {
      char info[64];
      snprintf(info, sizeof info, "\n  (\"dv::loop\" body line %d)", Tcl_GetErrorLine(interp));
      Tcl_AddObjErrorInfo(interp, info, -1);
      rc = Fail();
    } else {
      rc = code;  // return and the like end the loop and pass on unchanged
    }
  }
  Tcl_DecrRefCount(value);
  if (rc == TCL_OK) Tcl_ResetResult(interp);
  return rc;
}

/////////////////////////////////////////////////////////////////////////////
// dv::view

int DvTcl::ViewLayout(DvWorkspace::Item* item, const char* name) {
  if (objc == 3) {
    const char* description = item->_storage.Description(name);
    if (description == 0) return Fail("no view with this name");
    return tcl_SetObjResult(tcl_NewStringObj(RixToTclDesc(description)));
  }
  Tcl_Obj* description = Tcl_NewStringObj(name, -1);
  KeepRef hold(description);
  list2desc(objv[3], description);
  item->_storage.GetAs(Tcl_GetString(description));
  item->ForceRefresh();
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::ViewLocate() {
  c7_View view = asView(objv[2]);
  if (_error != 0) return _error;
  bool force = objc > 3 && strcmp(Tcl_GetString(objv[3]), "-force") == 0;
  int first = force ? 4 : 3;
  int keys = objc - first;
  if (keys <= 0) return Fail("no key specified");
  if (keys > view.NumProperties()) return Fail("more key values than properties");
  c7_Row key;
  for (int k = 0; k < keys; ++k) {
    c7_Property prop = view.NthProperty(k);
    _error = SetAsObj(interp, key, prop, objv[first + k]);
    if (_error != 0) return _error;
  }
  int pos = 0;
  if (view.Locate(key, &pos) == 0) {
    if (!force) return Fail("key not found");
    view.InsertAt(pos, key, 1);
    DvPath* path = PathOf(objv[2]);  // later rows moved, as with dv::row insert
    if (path != 0) _workspace->Invalidate(*path);
  }
  return tcl_SetObjResult(Tcl_NewIntObj(pos));
}

int DvTcl::ViewCmd() {
  static const char* options[] = {"layout", "delete", "size", "properties",
                                  "locate", "info",   0};
  enum { kLayout, kDelete, kSize, kProperties, kLocate, kInfo };
  int option = tcl_GetIndexFromObj(objv[1], options);
  if (option < 0) return _error;
  if (objc < 3) return WrongArgs();

  switch (option) {
    case kLayout:
    case kDelete: {
      DvWorkspace::Item* item = FindStorage(objv[2]);
      if (item == 0) return Fail("no storage with this name");
      const char* text = Tcl_GetString(objv[2]);
      f7_GetToken(text);
      c7_String name = f7_GetToken(text);
      bool changes = option == kDelete || objc > 3;
      if (changes && (name.IsEmpty() || *text != 0)) return Fail("unrecognized view name");
      if (option == kLayout) return ViewLayout(item, name);
      if (item->_storage.FindPropIndexByName(name) < 0) return Fail("no view with this name");
      item->_storage.GetAs(name);
      item->ForceRefresh();
      return tcl_SetObjResult(objv[2]);
    }

    case kSize: {
      c7_View view = asView(objv[2]);
      if (_error != 0) return _error;
      if (objc > 3) {
        int size = tcl_GetIntFromObj(objv[3]);
        if (_error != 0) return _error;
        if (size < 0) return Fail("view size is negative");
        int oldSize = view.GetSize();
        if (size != oldSize) {
          if (!CheckNotRoot(objv[2])) return _error;
          view.SetSize(size);
          DvPath* path = size < oldSize ? PathOf(objv[2]) : 0;
          if (path != 0)
            _workspace->Invalidate(*path);  // paths through removed rows name nothing
        }
      }
      return tcl_SetObjResult(Tcl_NewIntObj(view.GetSize()));
    }

    case kProperties:
    case kInfo: {
      c7_View view = asView(objv[2]);
      if (_error != 0) return _error;
      Tcl_Obj* list = Tcl_NewObj();
      KeepRef hold(list);
      for (int i = 0; i < view.NumProperties(); ++i) {
        const c7_Property& prop = view.NthProperty(i);
        Tcl_Obj* name = Tcl_NewStringObj(prop.Name(), -1);
        if (prop.Type() != 'S') {
          char suffix[3] = {':', prop.Type(), 0};
          Tcl_AppendToObj(name, suffix, 2);
        }
        tcl_ListObjAppendElement(list, name);
      }
      return tcl_SetObjResult(list);
    }

    case kLocate: return ViewLocate();
  }
  return _error;
}

/////////////////////////////////////////////////////////////////////////////
// dv::file

int DvTcl::FileOpen() {
  const char* tagText = Tcl_GetString(objv[2]);
  const char* rest = tagText;
  c7_String tag = f7_GetToken(rest);
  // The storage is entered under the whole tag argument: a tag of several tokens in use
  // must be refused too, or the open would hand back that storage without opening file.
  if (_workspace->Find(tag) != 0 || _workspace->Find(tagText) != 0)
    return Fail("file already open");

  static const char* flags[] = {"-readonly", "-extend", "-nocommit", "-shared", 0};
  enum { kReadonly, kExtend, kNocommit, kShared };
  int mode = 1;
  bool nocommit = false;
  bool share = false;
  int n = objc;
  // Flags come from the end, so the leftmost mode flag wins; the tag always stays.
  while (n > 3 && Tcl_GetString(objv[n - 1])[0] == '-') {
    switch (tcl_GetIndexFromObj(objv[n - 1], flags)) {
      case kReadonly: mode = 0; break;
      case kExtend: mode = 2; break;
      case kNocommit: nocommit = true; break;
      case kShared: share = true; break;
      default: return _error;
    }
    --n;
  }
  const char* fileName = n > 3 ? Tcl_GetString(objv[3]) : "";
  if (*fileName != 0 && !CheckFileAccess()) return _error;

  Tcl_DString native;
  Tcl_UtfToExternalDString(0, fileName, -1, &native);
  DvWorkspace::Item* item = _workspace->Define(tagText, Tcl_DStringValue(&native), mode, share);
  Tcl_DStringFree(&native);
  if (item == 0) return Fail("file open failed");
  if (*fileName != 0 && mode != 0 && !nocommit) item->_storage.AutoCommit(true);
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::FileEnd() {
  if (!CheckFileAccess()) return _error;
  if (objc < 3) return Fail("no such file");
  Tcl_DString native;
  Tcl_UtfToExternalDString(0, Tcl_GetString(objv[2]), -1, &native);
  c7_FileStrategy strategy;
  bool opened = strategy.DataOpen(Tcl_DStringValue(&native), 0);
  Tcl_DStringFree(&native);
  if (!opened || !strategy.IsValid()) return Fail("no such file");
  int end = strategy.EndOfData(-1);
  if (end < 0) return Fail("not a Davrix datafile");
  return tcl_SetObjResult(Tcl_NewIntObj(end));
}

int DvTcl::FileCmd() {
  static const char* options[] = {"open", "end",   "close", "commit",     "rollback", "load",
                                  "save", "views", "aside", "autocommit", "space",    0};
  enum {
    kOpen,
    kEnd,
    kClose,
    kCommit,
    kRollback,
    kLoad,
    kSave,
    kViews,
    kAside,
    kAutocommit,
    kSpace
  };
  int option = tcl_GetIndexFromObj(objv[1], options);
  if (option < 0) return _error;

  if (option == kOpen) {
    if (objc > 2) return FileOpen();
    Tcl_Obj* list = Tcl_NewObj();
    KeepRef hold(list);
    for (int i = 1; i < _workspace->NumItems(); ++i) {
      DvWorkspace::Item* item = _workspace->Nth(i);
      if (item == 0) continue;
      Tcl_DString utf;
      Tcl_ExternalToUtfDString(0, item->_fileName, -1, &utf);
      tcl_ListObjAppendElement(list, tcl_NewStringObj(item->_name));
      tcl_ListObjAppendElement(list, tcl_NewStringObj(Tcl_DStringValue(&utf)));
      Tcl_DStringFree(&utf);
    }
    return tcl_SetObjResult(list);
  }
  if (option == kEnd) return FileEnd();

  DvWorkspace::Item* item = objc > 2 ? FindStorage(objv[2]) : 0;
  if (item == 0) return Fail("no storage with this name");
  c7_Storage& storage = item->_storage;

  switch (option) {
    case kClose: delete item; break;

    case kCommit:
    case kRollback: {
      if (!storage.Strategy()->IsValid())
        return Fail(option == kCommit ? "cannot commit temporary dataset"
                                      : "cannot rollback temporary dataset");
      bool full = objc > 3 && strcmp(Tcl_GetString(objv[3]), "-full") == 0;
      item->ForceRefresh();
      if (option == kCommit) {
        if (!storage.Commit(full)) return Fail("I/O error during commit");
      } else {
        storage.Rollback(full);
      }
      break;
    }

    case kLoad:
    case kSave: {
      const char* failure =
          option == kLoad ? "load from channel failed" : "save to channel failed";
      int mode = 0;
      Tcl_Channel chan = objc > 3 ? Tcl_GetChannel(interp, Tcl_GetString(objv[3]), &mode) : 0;
      if (chan == 0 || !(mode & (option == kLoad ? TCL_READABLE : TCL_WRITABLE)))
        return Fail(failure);
      if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) return Fail();
      c7_TclStream stream(chan);
      if (option == kLoad) {
        item->ForceRefresh();
        if (!storage.LoadFrom(stream)) return Fail("load error");
      } else {
        storage.SaveTo(stream);
        if (stream.Failed()) return Fail(failure);
      }
      break;
    }

    case kViews: {
      Tcl_Obj* list = Tcl_NewObj();
      KeepRef hold(list);
      for (int i = 0; i < storage.NumProperties(); ++i)
        tcl_ListObjAppendElement(list, tcl_NewStringObj(storage.NthProperty(i).Name()));
      return tcl_SetObjResult(list);
    }

    case kAside: {
      if (objc != 4) return Fail("dv::file aside: needs 2 storage args");
      DvWorkspace::Item* aside = FindStorage(objv[3]);
      if (aside == 0) return Fail("no storage with this name");
      if (aside == item) return Fail("dv::file aside: needs 2 storage args");
      // Setting an aside store reloads the storage: cached views are of the old tree.
      item->ForceRefresh();
      storage.SetAside(aside->_storage);
      break;
    }

    case kAutocommit:
      if (objc != 3) return Fail("dv::file autocommit: too many args");
      storage.AutoCommit(true);
      break;

    case kSpace: {
      c7_DWordArray bounds;
      if (!storage.FreeBounds(bounds)) return Fail("storage is not persistent");
      Tcl_Obj* list = Tcl_NewObj();
      KeepRef hold(list);
      for (int i = 0; i < bounds.GetSize(); ++i)
        tcl_ListObjAppendElement(list, Tcl_NewIntObj(bounds.GetAt(i)));
      return tcl_SetObjResult(list);
    }
  }
  return tcl_SetObjResult(objv[2]);
}

/////////////////////////////////////////////////////////////////////////////
// Entry points

namespace {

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

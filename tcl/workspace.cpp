// workspace.cpp -- the workspace of an interpreter (its storages by tag, the scratch
// storage of temporary rows, the event source of its channels) and the paths that name
// views of those storages.

#include "dv7tcl.h"

#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

// The path text of temporary row n: an empty tag (the scratch storage), the view "_", row
// n and its subview "_", which holds the temporary row itself.
const char kTempRowFormat[] = "._!%d._";
const int kInitialSlots = 16;

// True when the text after a tag is only a row number (db!0) and the root has no view
// of that name: the text then names a row of the root view itself.
bool IsRootRow(const c7_View& root, const char* rest) {
  const char* end = rest;
  while (IsDigit(*end)) ++end;
  return end != rest && *end == 0 && root.FindPropIndexByName(rest) < 0;
}

void BumpGeneration() { generation = generation == INT_MAX ? 0 : generation + 1; }

}  // namespace

int generation = 0;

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

int LeadingNumber(const char* text) {
  long long value = 0;
  for (; IsDigit(*text); ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return (int)value;
}

/////////////////////////////////////////////////////////////////////////////
// DvWorkspace::Item

c7_PtrArray* DvWorkspace::Item::_shared = 0;
c7_PtrArray* DvWorkspace::Item::_writers = 0;

namespace {

// Removes the first occurrence of item from a process-wide list, deleting the list when
// it becomes empty.
void Unlist(c7_PtrArray*& list, void* item) {
  if (list == 0) return;
  for (int i = 0; i < list->GetSize(); ++i) {
    if (list->GetAt(i) == item) {
      list->RemoveAt(i);
      break;
    }
  }
  if (list->GetSize() == 0) {
    delete list;
    list = 0;
  }
}

}  // namespace

DvWorkspace::Item::Item(const char* name, const char* fileName, int mode, c7_PtrArray& items,
                        int index, bool share, DvWorkspace* workspace)
    : _name(name),
      _fileName(fileName),
      _items(items),
      _index(index),
      _workspace(workspace),
      _device(0),
      _inode(0) {
  BumpGeneration();
  if (*fileName != 0) {
    c7_Storage opened(fileName, mode);
    if (!opened.Strategy()->IsValid()) return;  // entered nowhere: Define deletes this item
    _storage = opened;
    struct stat info;
    if (mode != 0 && stat(fileName, &info) == 0) {
      _device = info.st_dev;
      _inode = info.st_ino;
      if (_writers == 0) _writers = new c7_PtrArray;
      _writers->Add(this);
    }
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
    path->_reach = DvPath::kNoStorage;
  }
  _paths.SetSize(0);
  BumpGeneration();
  if (_index < _items.GetSize() && _items.GetAt(_index) == this) _items.SetAt(_index, 0);
  Unlist(_shared, this);
  Unlist(_writers, this);
  // _storage goes with the members: the dataset closes (committing first when auto-commit
  // is on) once nothing else holds its root.
}

bool DvWorkspace::Item::IsEntered() const {
  return _index < _items.GetSize() && _items.GetAt(_index) == this;
}

bool DvWorkspace::Item::IsFileBacked() const {
  return _index > 0 && _storage.Strategy()->IsValid();
}

DvWorkspace::Item* DvWorkspace::Item::WriterOf(const char* fileName) {
  struct stat info;
  if (_writers == 0 || stat(fileName, &info) != 0) return 0;
  for (int i = 0; i < _writers->GetSize(); ++i) {
    Item* item = (Item*)_writers->GetAt(i);
    if (item->_device == info.st_dev && item->_inode == info.st_ino) return item;
  }
  return 0;
}

void DvWorkspace::Item::CommitOnce() {
  if (!IsFileBacked() || !_storage.AutoCommit(false)) return;
  ForceRefresh();  // as before any commit: paths attach their views again
  _storage.Commit();
}

void DvWorkspace::Item::ForceRefresh() {
  for (int i = 0; i < _paths.GetSize(); ++i) ((DvPath*)_paths.GetAt(i))->_view = c7_View();
  BumpGeneration();
}

void DvWorkspace::Item::DropItem(const char* name) {
  int column = _storage.FindPropIndexByName(name);
  if (column < 0 || column < _storage.StoredColumns(_storage)) return;
  // The default value: an empty subview for a view, whose old table leaves the storage.
  c7_Reference(_storage[0], _storage.NthProperty(column)).SetData(c7_Bytes());
  for (int i = 0; i < _dropped.GetSize(); ++i)
    if (strcasecmp(_dropped.GetAt(i), name) == 0) return;
  _dropped.Add(name);
}

void DvWorkspace::Item::Undrop(const char* name) {
  for (int i = _dropped.GetSize() - 1; i >= 0; --i)
    if (strcasecmp(_dropped.GetAt(i), name) == 0) _dropped.RemoveAt(i);
}

bool DvWorkspace::Item::IsDropped(int column) const {
  if (_dropped.GetSize() == 0 || column < _storage.StoredColumns(_storage)) return false;
  const char* name = _storage.NthProperty(column).Name();
  for (int i = 0; i < _dropped.GetSize(); ++i)
    if (strcasecmp(_dropped.GetAt(i), name) == 0) return true;
  return false;
}

/////////////////////////////////////////////////////////////////////////////
// DvWorkspace

// The workspace's event source serves the channels of the workspace: each watching
// channel gets an event per check.  A cell is always ready, so while a channel is watched
// the loop must not block; otherwise the source leaves the loop's blocking alone, and an
// idle loop (no channel, or none watched) is never woken for nothing.

namespace {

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

}  // namespace

void SetupProc(ClientData cd, int flags) {
  if (!(flags & TCL_FILE_EVENTS)) return;
  DvWorkspace* ws = (DvWorkspace*)cd;
  for (DvChannelLink* link = ws->_channels; link != 0; link = link->_next) {
    if (link->_watchMask & (TCL_READABLE | TCL_WRITABLE)) {
      Tcl_Time block = {0, 0};
      Tcl_SetMaxBlockTime(&block);
      return;
    }
  }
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

int dvEventFilter(Tcl_Event* event, ClientData instance) {
  return event->proc == dvEventProc && ((DvChannelEvent*)event)->link == instance;
}

c7_PtrArray* DvWorkspace::_live = 0;

DvWorkspace::DvWorkspace(Tcl_Interp* interp)
    : _slots(0), _interp(interp), _thread(Tcl_GetCurrentThread()), _channels(0), _safe(false) {
  if (_live == 0) _live = new c7_PtrArray;
  _live->Add(this);
  _slots = _slotBytes.SetBufferClear(kInitialSlots);
  new Item("", "", 0, _items, 0, false, this);
  // The scratch storage: view "_" has one row per slot, and the subview "_" of row n
  // holds temporary row n, so that each temporary row keeps its own values.
  c7_View rows = TempRows();
  rows.AddProperty(c7_ViewProp("_"));
  rows.SetSize(kInitialSlots);
}

DvWorkspace::~DvWorkspace() {
  assert(_thread == Tcl_GetCurrentThread());
  Unlist(_live, this);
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

void DvWorkspace::CommitStorages() {
  for (int i = 1; i < NumItems(); ++i) {
    if (Nth(i) != 0) Nth(i)->CommitOnce();
  }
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
    // A cursor text (db.people!3) names the view of its path part, with the row number
    // after one separator: a current path whose text is that part serves it as well as
    // a new parse would, which saves the parse at every call that builds its cursor text
    // anew.  Only digits may follow, and not after a storage's root, whose text db!0
    // names a row of the root or a view named 0.
    int pathLength = length;
    while (pathLength > 0 && IsDigit(text[pathLength - 1])) --pathLength;
    // The one separator in front of the row number, after a name character: a parse
    // reads a second separator as a row part that is not a number, and keeps a separator
    // from "0" (0x30) up in the path text (db.t;2 has the path text db.t;).
    if (pathLength < length && pathLength >= 2 && (t7_byte)text[pathLength - 1] < 0x30 &&
        IsNameChar((t7_byte)text[pathLength - 2]))
      --pathLength;
    else
      pathLength = length;
    for (int i = 0; i < item->_paths.GetSize(); ++i) {
      DvPath* path = (DvPath*)item->_paths.GetAt(i);
      if (!path->IsCurrent() || path->_reach != DvPath::kView) continue;
      int matched = path->_text.GetLength();
      if (matched != length && (matched != pathLength || path->_isRoot)) continue;
      // A cursor's string is made again from its path's text, so a cursor text takes only
      // a path of exactly its own spelling (db.PEOPLE!3 must show as it was written).
      if (matched == length ? strncasecmp(path->_text, text, (size_t)matched) != 0
                            : strncmp(path->_text, text, (size_t)matched) != 0)
        continue;
      // The whole text, or the part before its row number, is the path part, as a parse
      // would find: a bare path text takes no row number, even when it begins with digits
      // (a tag such as 2024).
      text += matched == length ? length : matched + 1;
      path->Refs(1);
      return path;
    }
  }
  bool noStorage = item == 0;
  if (noStorage) text = "";  // names no open storage: a new temporary row
  DvPath* path = new DvPath(*this, text, interp);
  if (noStorage) path->_reach = DvPath::kNoStorage;  // a throwaway: no write may go there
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
      _isRoot(false),
      _reach(kView) {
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
    _reach = kNoStorage;
    return (int)(pos - start);
  }
  c7_View view = item->_storage.View(name);
  if (item->_dropped.GetSize() > 0) item->Undrop(name);  // named again: back, empty
  bool top = true;
  while (*pos != 0) {
    if (!IsDigit(*pos)) {
      // Names nothing, now or later: never current, so it is parsed again at every use.
      _generation = -1;
      _reach = kNoView;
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
      _reach = kNoView;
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

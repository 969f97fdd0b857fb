// views.cpp -- dv::view: the layout of storages' views, their size and properties, and
// the search for a key in a sorted view.

#include "dv7tcl.h"

#include <string.h>

/////////////////////////////////////////////////////////////////////////////
// dv::view

int DvTcl::ViewCmd() {
  // Every option names a view.
  static const Option options[] = {
      {"layout", &DvTcl::ViewLayout, 3},   {"delete", &DvTcl::ViewDelete, 3},
      {"size", &DvTcl::ViewSize, 3},       {"properties", &DvTcl::ViewProperties, 3},
      {"locate", &DvTcl::ViewLocate, 3},   {"restrict", &DvTcl::ViewRestrict, 3},
      {"open", &DvTcl::ViewOpen, 3},       {"new", &DvTcl::ViewNew, 2},
      {"info", &DvTcl::ViewProperties, 3}, {0, 0, 0}};
  return RunOption(options);
}

// Splits the path in objv[2] into its storage and its view name, handing the name back through the
// reference. With changes set, the path must name a top-level view exactly: an empty name, or text
// left over after it, is refused. Without it both pass, and the caller has to cope with an empty
// name.
DvWorkspace::Item* DvTcl::NamedView(bool changes, c7_String& name) {
  DvWorkspace::Item* item = FindStorage(objv[2]);
  if (item == 0) {
    Fail("no storage with this name", "DV NOSTORAGE");
    return 0;
  }
  const char* text = Tcl_GetString(objv[2]);
  // Each call moves text past the token it takes; the first one only drops the storage's name, so
  // the second yields the view's.
  f7_GetToken(text);
  name = f7_GetToken(text);
  if (changes && (name.IsEmpty() || *text != 0)) {
    Fail("unrecognized view name", "DV NOVIEW");
    return 0;
  }
  return item;
}

// With no list given, returns the view's structure as a layout list; otherwise restructures the
// view and returns its path. The list {id:I {phones {num}}} for a view people becomes
// people[id:I,phones[num]].
int DvTcl::ViewLayout() {
  c7_String name;
  DvWorkspace::Item* item = NamedView(objc > 3, name);
  if (item == 0) return _error;
  if (objc == 3) {
    const char* description = item->_storage.Description(name);
    if (description == 0) return Fail("no view with this name", "DV NOVIEW");
    item->Undrop(name);  // Description added it again
    return tcl_SetObjResult(tcl_NewStringObj(RixToTclDesc(description)));
  }
  Tcl_Obj* description = Tcl_NewStringObj(name, -1);
  KeepRef hold(description);
  if (list2desc(objv[3], description) != 0) return _error;  // nothing changed
  const char* text = Tcl_GetString(description);
  // An empty list adds no bracket, which leaves the bare name, and GetAs takes that as a request
  // to remove the view.
  bool removes = strchr(text, '[') == 0;
  item->_storage.GetAs(text);
  if (removes)
    item->DropItem(name);
  else
    item->Undrop(name);
  item->ForceRefresh();
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::ViewDelete() {
  c7_String name;
  DvWorkspace::Item* item = NamedView(true, name);
  if (item == 0) return _error;
  int column = item->_storage.FindPropIndexByName(name);
  // A dropped view can still be found as a column of the storage, so finding the name is not
  // enough to prove that the view exists.
  if (column < 0 || item->IsDropped(column)) return Fail("no view with this name", "DV NOVIEW");
  item->_storage.GetAs(name);
  item->DropItem(name);
  item->ForceRefresh();
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::ViewSize() {
  if (objc > 3 && CheckWritable(objv[2], false) == 0) return _error;
  c7_View view = asView(objv[2]);
  if (_error != 0) return _error;
  if (objc > 3) {
    int size = tcl_GetIntFromObj(objv[3]);
    if (_error != 0) return _error;
    if (size < 0) return Fail("view size is negative", "DV INDEX");
    int oldSize = view.GetSize();
    // Asking for the present size changes nothing, so it succeeds even where CheckNotRoot would
    // refuse a resize.
    if (size != oldSize) {
      if (!CheckNotRoot(objv[2])) return _error;
      view.SetSize(size);
      if (size < oldSize) InvalidateRows(objv[2]);  // paths through removed rows name nothing
      // The engine leaves the size as it was when a column could not hold the rows.
      if (view.GetSize() != size) return Fail("view size is too large", "DV INDEX");
    }
  }
  return tcl_SetObjResult(Tcl_NewIntObj(view.GetSize()));
}

int DvTcl::ViewProperties() {
  c7_View view = asView(objv[2]);
  if (_error != 0) return _error;
  DvPath* path = PathOf(objv[2]);
  DvWorkspace::Item* root = path != 0 && path->_isRoot ? path->_item : 0;
  Tcl_Obj* list = Tcl_NewObj();
  KeepRef hold(list);
  for (int i = 0; i < view.NumProperties(); ++i) {
    // Column numbers here are those of the storage itself, which is what IsDropped expects; below
    // the root there is nothing to skip.
    if (root != 0 && root->IsDropped(i)) continue;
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

// Searches by the leading columns: the first key value belongs to column 0, the next to column 1,
// so the view must be sorted in that order.
int DvTcl::ViewLocate() {
  c7_View view = asView(objv[2]);
  if (_error != 0) return _error;
  bool force = objc > 3 && strcmp(Tcl_GetString(objv[3]), "-force") == 0;
  if (force && CheckWritable(objv[2], false) == 0) return _error;
  // With -force the values start one word later: six words in all leave 6 - 4 = 2 keys.
  int first = force ? 4 : 3;
  int keys = objc - first;
  if (keys <= 0) return Fail("no key specified", "DV ARGS");
  if (keys > view.NumProperties()) return Fail("more key values than properties", "DV ARGS");
  c7_Row key;
  for (int k = 0; k < keys; ++k) {
    c7_Property prop = view.NthProperty(k);
    _error = SetAsObj(interp, key, prop, objv[first + k]);
    if (_error != 0) return _error;
  }
  int pos = 0;
  if (view.Locate(key, &pos) == 0) {
    if (!force) return Fail("key not found", "DV KEY");
    int oldSize = view.GetSize();
    // After a miss pos is where the key belongs, so inserting there keeps the view sorted. Columns
    // without a key value get their defaults.
    view.InsertAt(pos, key, 1);
    if (view.GetSize() == oldSize) return Fail("view index is too large", "DV INDEX");
    InvalidateRows(objv[2]);  // later rows moved, as with dv::row insert
  }
  return tcl_SetObjResult(Tcl_NewIntObj(pos));
}

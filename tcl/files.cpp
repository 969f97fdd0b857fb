// files.cpp -- dv::file: opening and closing storages, committing and rolling back,
// loading and saving over Tcl channels, aside storages and free space.

#include "dv7tcl.h"

#include <string.h>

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

// files.cpp -- dv::file: opening and closing storages, committing and rolling back,
// loading and saving over Tcl channels, aside storages and free space.

#include "dv7tcl.h"

#include <limits.h>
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

namespace {

// Collects a serialized datafile in memory.
class BufferStream : public c7_Stream {
 public:
  BufferStream() { Tcl_DStringInit(&_bytes); }
  ~BufferStream() override { Tcl_DStringFree(&_bytes); }

  int Read(void*, int) override { return 0; }
  bool Write(const void* buffer, int length) override {
    // A Tcl_DString keeps its length in an int: an image past that cannot be collected.
    if (length < 0 || length > INT_MAX - Tcl_DStringLength(&_bytes)) return false;
    Tcl_DStringAppend(&_bytes, (const char*)buffer, length);
    return true;
  }
  const char* Data() { return Tcl_DStringValue(&_bytes); }
  int Size() { return Tcl_DStringLength(&_bytes); }

 private:
  Tcl_DString _bytes;
};

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// dv::file

int DvTcl::FileCmd() {
  // Every option but open and end names a storage; none has a fixed argument count (a
  // missing argument fails with the option's own message).
  static const Option options[] = {
      {"open", &DvTcl::FileOpen, 0},         {"end", &DvTcl::FileEnd, 0},
      {"close", &DvTcl::FileClose, 0},       {"commit", &DvTcl::FileCommit, 0},
      {"rollback", &DvTcl::FileRollback, 0}, {"load", &DvTcl::FileLoad, 0},
      {"save", &DvTcl::FileSave, 0},         {"views", &DvTcl::FileViews, 0},
      {"aside", &DvTcl::FileAside, 0},       {"autocommit", &DvTcl::FileAutocommit, 0},
      {"space", &DvTcl::FileSpace, 0},       {0, 0, 0}};
  return RunOption(options);
}

int DvTcl::FileList() {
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

int DvTcl::FileOpen() {
  if (objc == 2) return FileList();
  const char* tagText = Tcl_GetString(objv[2]);
  const char* rest = tagText;
  c7_String tag = f7_GetToken(rest);
  if (_workspace->Find(tag) != 0) return Fail("file already open", "DV INUSE");
  // Paths name a storage by the first token of their text: a tag of anything more could
  // be neither used nor closed.
  if (tag.IsEmpty() || tag.GetLength() != (int)strlen(tagText)) {
    c7_String msg = c7_String("bad tag \"") + tagText +
                    "\": a storage tag is one name of letters, digits, \"_\", \"%\" and \":\", "
                    "without \".\", \"!\", blanks or other separators";
    return Fail(msg, "DV TAG");
  }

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
  const char* nativeName = Tcl_DStringValue(&native);
  DvWorkspace::Item* item = 0;
  if (*nativeName != 0 && mode != 0 && DvWorkspace::Item::WriterOf(nativeName) != 0) {
    // Two storages writing one file would each overwrite the other's commits.
    Fail("file already open", "DV INUSE");
  } else if (*nativeName != 0 && mode != 0 && c7_Storage::Inspect(nativeName) < 0) {
    // Opened for writing, a damaged datafile would show as empty and the next commit
    // would bury it; read-only opens still show what can be checked.
    Fail("file open failed", "DV OPEN");
  } else {
    item = _workspace->Define(tagText, nativeName, mode, share);
    if (item == 0) Fail("file open failed", "DV OPEN");
  }
  Tcl_DStringFree(&native);
  if (item == 0) return _error;
  if (*fileName != 0 && mode != 0 && !nocommit) item->_storage.AutoCommit(true);
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::FileEnd() {
  if (!CheckFileAccess()) return _error;
  if (objc < 3) return Fail("no such file", "DV NOFILE");
  Tcl_DString native;
  Tcl_UtfToExternalDString(0, Tcl_GetString(objv[2]), -1, &native);
  c7_FileStrategy strategy;
  bool opened = strategy.DataOpen(Tcl_DStringValue(&native), 0);
  Tcl_DStringFree(&native);
  if (!opened || !strategy.IsValid()) return Fail("no such file", "DV NOFILE");
  int end = strategy.EndOfData(-1);
  if (end < 0) return Fail("not a Davrix datafile", "DV FORMAT");
  return tcl_SetObjResult(Tcl_NewIntObj(end));
}

DvWorkspace::Item* DvTcl::TagStorage() {
  DvWorkspace::Item* item = objc > 2 ? FindStorage(objv[2]) : 0;
  if (item == 0) Fail("no storage with this name", "DV NOSTORAGE");
  return item;
}

int DvTcl::FileClose() {
  DvWorkspace::Item* item = TagStorage();
  if (item == 0) return _error;
  // A storage that commits on close does so when its root goes, where a failure reaches
  // nobody and the changes are lost.  So the commit runs here first: when it fails the
  // storage stays open, the close reports it, and auto-commit is off, so that the script
  // may commit again (or save elsewhere) and a second close discards the changes instead
  // of failing for ever (a read-only file never takes a commit).  After a successful
  // commit auto-commit stays on, so that writes made later through whatever still holds
  // the root (a channel) are committed when it goes; a commit with nothing changed writes
  // nothing.
  bool autoCommit = item->_storage.AutoCommit(false);
  if (autoCommit && item->IsFileBacked()) {
    item->ForceRefresh();
    if (!item->_storage.Commit()) return Fail("I/O error during commit", "DV IO");
  }
  item->_storage.AutoCommit(autoCommit);
  delete item;
  return tcl_SetObjResult(objv[2]);
}

DvWorkspace::Item* DvTcl::CommitTarget(const char* inMemory, bool& full) {
  DvWorkspace::Item* item = TagStorage();
  if (item == 0) return 0;
  if (!item->_storage.Strategy()->IsValid()) {
    Fail(inMemory, "DV INMEMORY");
    return 0;
  }
  full = objc > 3 && strcmp(Tcl_GetString(objv[3]), "-full") == 0;
  item->ForceRefresh();
  return item;
}

int DvTcl::FileCommit() {
  bool full = false;
  DvWorkspace::Item* item = CommitTarget("cannot commit temporary dataset", full);
  if (item == 0) return _error;
  if (!item->_storage.Commit(full)) return Fail("I/O error during commit", "DV IO");
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::FileRollback() {
  bool full = false;
  DvWorkspace::Item* item = CommitTarget("cannot rollback temporary dataset", full);
  if (item == 0) return _error;
  item->_storage.Rollback(full);
  return tcl_SetObjResult(objv[2]);
}

Tcl_Channel DvTcl::ChannelArg(int access, const char* failure) {
  int mode = 0;
  Tcl_Channel chan = objc > 3 ? Tcl_GetChannel(interp, Tcl_GetString(objv[3]), &mode) : 0;
  if (chan == 0 || !(mode & access)) {
    Fail(failure, "DV CHANNEL");
    return 0;
  }
  if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
    Fail();
    return 0;
  }
  return chan;
}

int DvTcl::FileLoad() {
  DvWorkspace::Item* item = TagStorage();
  if (item == 0) return _error;
  Tcl_Channel chan = ChannelArg(TCL_READABLE, "load from channel failed");
  if (chan == 0) return _error;
  c7_TclStream stream(chan);
  item->ForceRefresh();
  if (!item->_storage.LoadFrom(stream)) return Fail("load error", "DV FORMAT");
  // The loaded datafile replaces the whole contents: the items it lacks are gone, though
  // the engine keeps their (emptied) columns until the next commit.
  c7_StringArray gone;
  for (int i = item->_storage.StoredColumns(item->_storage); i < item->_storage.NumProperties();
       ++i)
    gone.Add(item->_storage.NthProperty(i).Name());
  for (int i = 0; i < gone.GetSize(); ++i) item->DropItem(gone.GetAt(i));
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::FileSave() {
  const char* failure = "save to channel failed";
  DvWorkspace::Item* item = TagStorage();
  if (item == 0) return _error;
  Tcl_Channel chan = ChannelArg(TCL_WRITABLE, failure);
  if (chan == 0) return _error;
  SiasStrategy* cell = CellChannelOf(chan);
  if (cell != 0 && cell->_storage.Persist() != 0 &&
      cell->_storage.Persist() == item->_storage.Persist()) {
    // A channel on a cell of this very storage: its writes would change the tables while
    // they are being serialized.  The whole image is made first, then written.
    BufferStream image;
    item->_storage.SaveTo(image);
    if (Tcl_Write(chan, image.Data(), image.Size()) < 0) return Fail(failure, "DV IO");
    return tcl_SetObjResult(objv[2]);
  }
  c7_TclStream stream(chan);
  item->_storage.SaveTo(stream);
  if (stream.Failed()) return Fail(failure, "DV IO");
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::FileViews() {
  DvWorkspace::Item* item = TagStorage();
  if (item == 0) return _error;
  Tcl_Obj* list = Tcl_NewObj();
  KeepRef hold(list);
  for (int i = 0; i < item->_storage.NumProperties(); ++i)
    if (!item->IsDropped(i))
      tcl_ListObjAppendElement(list, tcl_NewStringObj(item->_storage.NthProperty(i).Name()));
  return tcl_SetObjResult(list);
}

int DvTcl::FileAside() {
  DvWorkspace::Item* item = TagStorage();
  if (item == 0) return _error;
  const char* needs = "dv::file aside: needs 2 storage args";
  if (objc != 4) return Fail(needs, "DV ARGS");
  DvWorkspace::Item* aside = FindStorage(objv[3]);
  if (aside == 0) return Fail("no storage with this name", "DV NOSTORAGE");
  if (aside == item) return Fail(needs, "DV ARGS");
  // Setting an aside store reloads the storage: cached views are of the old tree.
  item->ForceRefresh();
  item->_storage.SetAside(aside->_storage);
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::FileAutocommit() {
  DvWorkspace::Item* item = TagStorage();
  if (item == 0) return _error;
  if (objc != 3) return Fail("dv::file autocommit: too many args", "DV ARGS");
  item->_storage.AutoCommit(true);
  return tcl_SetObjResult(objv[2]);
}

int DvTcl::FileSpace() {
  DvWorkspace::Item* item = TagStorage();
  if (item == 0) return _error;
  c7_DWordArray bounds;
  if (!item->_storage.FreeBounds(bounds))
    return Fail("storage is not persistent", "DV INMEMORY");
  Tcl_Obj* list = Tcl_NewObj();
  KeepRef hold(list);
  for (int i = 0; i < bounds.GetSize(); ++i)
    tcl_ListObjAppendElement(list, Tcl_NewIntObj(bounds.GetAt(i)));
  return tcl_SetObjResult(list);
}

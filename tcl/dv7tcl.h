// dv7tcl.h -- the internal interface of the Tcl binding.
//
// The binding is one loadable Tcl module.  Each interpreter that loads it owns one
// DvWorkspace: its open storages ("items") by tag, its scratch storage for temporary
// rows, its command objects and its list of open channels.  Scripts name data by paths
// (db.people!3.addresses) that are parsed into DvPaths, cached per storage and made stale
// by the process-wide generation counter.  All engine work done for Tcl is serialised by
// one process-wide lock that is recursive for the thread that holds it.
//
// Everything here is called with the binding lock held unless stated otherwise.

#ifndef DV7TCL_H
#define DV7TCL_H

#include <stdint.h>
#include <sys/types.h>
#include <tcl.h>

#include "dv7.h"

class DvPath;
class DvTcl;
class DvWorkspace;

/////////////////////////////////////////////////////////////////////////////
// The binding lock (lock.cpp)

// Enters the process-wide binding lock; a thread that already holds it only counts one
// more level.  The interpreter names the caller and takes no part in the bookkeeping.
void EnterMutex(Tcl_Interp* interp);
// Leaves one level; the lock is released when the count drops to zero.  Does nothing
// when the calling thread does not hold the lock.
void LeaveMutex();
// True while the calling thread holds the binding lock.
bool HoldsMutex();
// Evaluates a script with one level of the caller's lock released (or, when the calling
// thread holds none, just evaluates it).  Scripts therefore never run under the lock.
int Dv_EvalObj(Tcl_Interp* interp, Tcl_Obj* script);

// Holds one level of the binding lock for a scope.
class MutexHold {
 public:
  explicit MutexHold(Tcl_Interp* interp) { EnterMutex(interp); }
  ~MutexHold() { LeaveMutex(); }

 private:
  MutexHold(const MutexHold&);
  MutexHold& operator=(const MutexHold&);
};

// Bumped whenever a storage is opened, closed, committed, rolled back, loaded or
// restructured; a path is current only while its stamp equals this value.
extern int generation;

// The key of an interpreter's workspace among its associated data.
extern const char kAssocKey[];

/////////////////////////////////////////////////////////////////////////////
// Tcl calls that keep the first error of a command (error.cpp; GetValue and list2desc
// in values.cpp)

// The binding's own errors carry an errorCode list of "DV" and one word naming the cause,
// so that scripts can tell causes apart with try ... trap even where they share a message
// ("view index is out of range" for a row past the end, a path that names no view, or a
// storage that is not open):
//
//   DV NOSTORAGE  the tag names no open storage (or the storage was closed)
//   DV PATH       the path names no view of its open storage
//   DV INDEX      a row number or size outside the view
//   DV ROOT       the number of rows of a storage's root or the scratch view cannot change
//   DV NOVIEW     no top-level view of that name, or no view name where one is needed
//   DV LAYOUT     a storage backed by a file would not keep the write: the view has no
//                 layout, or the property is not in it
//   DV TYPE       a property type without a Tcl form
//   DV KEY        dv::view locate: no such key
//   DV ARGS       an option's arguments do not fit it (a layout list nested too deeply too)
//   DV TAG        a storage tag that is not one name
//   DV INUSE      the tag is in use, or the file is open for writing already
//   DV OPEN       the file cannot be opened as a datafile, or its datafile is damaged
//   DV NOFILE     dv::file end: no such file
//   DV FORMAT     no datafile where one is needed
//   DV INMEMORY   an in-memory storage cannot do this
//   DV CHANNEL    no channel, or one not open for the access needed
//   DV IO         a commit or a write to a channel failed
//   DV SAFE       file access from a safe interpreter
//   DV DISPATCH   a command called from the wrong interpreter or without a workspace
//
// The wrong-number-of-arguments message carries Tcl's own "TCL WRONGARGS", and a number
// out of range Tcl's "ARITH IOVERFLOW {integer value too large to represent}"; errors
// that Tcl reports keep the errorCode Tcl gave them.

// Sets the interpreter's result to a copy of msg and its errorCode to the list code;
// returns TCL_ERROR.
int SetError(Tcl_Interp* interp, const char* msg, const char* code);
// The result and errorCode of an integer outside the range of the cell or count it is for.
int SetIntegerOverflow(Tcl_Interp* interp);
// Reads an integer within [low, high].  Tcl's own conversions accept values up to 2^32-1
// (int) and 2^64-1 (wide) and wrap them into the signed range, which would store or use
// another number than the one given; such values fail here like any other out of range,
// with the overflow error.  Other failures leave Tcl's message.
int GetIntegerInRange(Tcl_Interp* interp, Tcl_Obj* obj, Tcl_WideInt low, Tcl_WideInt high,
                      Tcl_WideInt* out);

// Every command object embeds one.  Once an error is pending, later Fail calls keep the
// first message and later Tcl calls made through this class are skipped, returning 0.
class Tcl {
 public:
  explicit Tcl(Tcl_Interp* interp) : interp(interp), _error(0) {}

  // Records an error unless one is pending (then returns the pending code unchanged):
  // the interpreter's result becomes a copy of msg and its errorCode the list code.
  int Fail(const char* msg, const char* code);
  // Records the error that a Tcl call or a conversion already left in the interpreter
  // (message and errorCode) unless one is pending.
  int Fail();

  Tcl_Obj* tcl_GetObjResult();
  // Sets the result (always) and returns the pending error code.
  int tcl_SetObjResult(Tcl_Obj* obj);
  // The list length, or -1 on error.
  int tcl_ListObjLength(Tcl_Obj* obj);
  // A null element fails the command without a message (its maker reported already).
  void tcl_ListObjAppendElement(Tcl_Obj* list, Tcl_Obj* elem);
  bool tcl_GetBooleanFromObj(Tcl_Obj* obj);
  // A 32-bit signed integer, like every count and index of the engine; larger values fail
  // (see GetIntegerInRange).
  int tcl_GetIntFromObj(Tcl_Obj* obj);
  int tcl_GetLongFromObj(Tcl_Obj* obj);
  double tcl_GetDoubleFromObj(Tcl_Obj* obj);
  // Unique abbreviations accepted; the index into the null-terminated table, or -1 with
  // Tcl's bad-option message naming what.  The table's names may be the first fields of
  // structures stride bytes apart.
  int tcl_GetIndexFromObj(Tcl_Obj* obj, const char* const* table, const char* what = "option",
                          int stride = sizeof(char*));
  // An expression's value as a 32-bit integer; values beyond that range fail.
  int tcl_ExprLongObj(Tcl_Obj* obj);
  Tcl_Obj* tcl_NewStringObj(const char* str, int length = -1);

  // The cell's Tcl form; fails with "unsupported property type" (and returns null) for a
  // type without one.
  Tcl_Obj* GetValue(const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* into = 0);
  // Appends the description form ("[name,age:I,addr[street]]") of a top-level view's
  // layout list to out.  A storage's structure keeps at most kMaxLayoutDepth levels of
  // lists, its root's list being the first and the view's own list the second, so a layout
  // list nested deeper than kMaxLayoutDepth - 1 levels would be stored cut short: it fails
  // instead, with "layout is nested too deeply".
  int list2desc(Tcl_Obj* list, Tcl_Obj* out, int depth = 0);
  enum { kMaxLayoutDepth = 100 };

  Tcl_Interp* interp;
  int _error;
};

// Holds one reference to a Tcl value for its lifetime.
class KeepRef {
 public:
  explicit KeepRef(Tcl_Obj* obj) : _obj(obj) { Tcl_IncrRefCount(obj); }
  ~KeepRef() { Tcl_DecrRefCount(_obj); }
  operator Tcl_Obj*() const { return _obj; }

 private:
  KeepRef(const KeepRef&);
  KeepRef& operator=(const KeepRef&);

  Tcl_Obj* _obj;
};

/////////////////////////////////////////////////////////////////////////////
// Workspace, storages and paths (workspace.cpp)

// The part of an open channel instance that the workspace's event source and destructor
// use; the channel instance proper builds on it.  A link whose workspace is null has been
// detached from a destroyed workspace and must not touch it.
struct DvChannelLink {
  DvChannelLink* _next;
  DvWorkspace* _workspace;
  Tcl_Channel _channel;
  int _watchMask;
};

class DvWorkspace {
 public:
  // One open storage.
  class Item {
   public:
    // Opens the storage (an in-memory one when fileName is empty) and enters the item at
    // items[index], and into the process-wide shared list when share is set.  When the
    // file cannot be opened the item is entered nowhere (see IsEntered).
    Item(const char* name, const char* fileName, int mode, c7_PtrArray& items, int index,
         bool share, DvWorkspace* workspace);
    // Detaches every path, clears the item's entry, closes the storage (the dataset goes
    // once nothing else holds its root).
    ~Item();

    bool IsEntered() const;
    // Drops the views of all paths of this item and makes every path stale.
    void ForceRefresh();
    // True when the storage is backed by a file: a commit then keeps only what its layout
    // holds.
    bool IsFileBacked() const;
    // Commits a storage backed by a file when its auto-commit is on, and turns auto-commit
    // off, so that closing it later commits nothing more: the one exit-time commit of a
    // storage whose thread is still running when the process exits.
    void CommitOnce();
    // An open storage of any interpreter of the process that may write the named file
    // (opened in a mode other than read-only), found by the file's device and inode;
    // null when there is none or the file does not exist.
    static Item* WriterOf(const char* fileName);

    c7_String _name;
    c7_String _fileName;
    c7_Storage _storage;
    c7_PtrArray _paths;  // every live, attached path into this storage; not owned
    c7_PtrArray& _items;
    int _index;
    DvWorkspace* _workspace;

    // Every storage opened with the share option, by any interpreter; null when none.
    static c7_PtrArray* _shared;
    // Every storage of any interpreter opened on a file in a mode that writes it; null
    // when none.  Two such storages on one file would each overwrite the other's commits.
    static c7_PtrArray* _writers;
    // The identity of the file of an item in _writers.
    dev_t _device;
    ino_t _inode;

   private:
    Item(const Item&);
    Item& operator=(const Item&);
  };

  // Made in the interpreter's thread, which alone may destroy it (its event source and
  // its commands belong to that thread); entered into _live.
  explicit DvWorkspace(Tcl_Interp* interp);
  // Deletes the command objects, closes every storage (the scratch storage last), detaches
  // the channels still open and removes the event source and the associated data.  Runs in
  // the workspace's own thread.
  ~DvWorkspace();

  Item* Nth(int i) const { return (Item*)_items.GetAt(i); }
  int NumItems() const { return _items.GetSize(); }
  // This workspace's item of that tag, else a shared one, else null.
  Item* Find(const char* name) const;
  // The item of that tag (existing or newly opened), or null when the file cannot be
  // opened.
  Item* Define(const char* name, const char* fileName, int mode, bool share);
  void DefCmd(DvTcl* cmd);
  void CleanupCommands();

  // Reserves a temporary-row slot and sets text to its path text; returns the slot.
  int AllocTempRow(c7_String& text);
  // The current path for a bare path text, or a new one; text advances past the path
  // part, to the row number if any.  The caller owns one reference.
  DvPath* AddPath(const char*& text, Tcl_Interp* interp);
  // Removes a path from its item and frees its temporary-row slot when no other path
  // names that slot any more.
  void ForgetPath(const DvPath* path);
  // Marks stale every path that runs through a row of the given path's view.
  void Invalidate(const DvPath& path);

  // The scratch view whose row n holds, in its subview, the data of temporary row n.
  c7_View TempRows() const;

  // CommitOnce for every storage of this workspace; its thread may go on using them.
  void CommitStorages();

  // Every workspace of the process, in the order they were made; null when there is none.
  // The process exit handler runs in one thread and must reach every workspace, to destroy
  // its own thread's and commit the others'.
  static c7_PtrArray* _live;

  c7_PtrArray _items;
  c7_Bytes _slotBytes;  // one flag per temporary-row slot: 1 while some path names it
  t7_byte* _slots;
  c7_PtrArray _commands;
  Tcl_Interp* _interp;
  Tcl_ThreadId _thread;  // the interpreter's thread
  DvChannelLink* _channels;
  bool _safe;  // loaded through a safe entry point: no file system access

 private:
  DvWorkspace(const DvWorkspace&);
  DvWorkspace& operator=(const DvWorkspace&);

  void ClaimSlot(DvPath& path);
};

// A parsed view path, reference-counted by the cursor values that use it.
class DvPath {
 public:
  // Parses text (advancing it past the path part) and attaches the view it names; the
  // empty text makes a new temporary row.
  DvPath(DvWorkspace& workspace, const char*& text, Tcl_Interp* interp);
  ~DvPath();

  // Adds diff to the count; deletes the path and returns 0 when a decrement reaches 0.
  int Refs(int diff);
  // Resolves the path text to a view; returns the length of the path part.
  int AttachView(Tcl_Interp* interp);
  // True while no storage event has happened since the path was parsed.
  bool IsCurrent() const { return _generation == generation; }

  int _refs;
  DvWorkspace* _workspace;
  c7_View _view;
  c7_String _text;
  int _generation;           // -1: stale for good (invalidated, detached or naming nothing)
  DvWorkspace::Item* _item;  // the item whose list holds this path; null once detached
  int _slot;                 // the temporary-row slot this path names, 0 for none
  bool _isRoot;              // names a storage's root view, whose one row must stay

  // What the text reaches: a view of an open storage; no open storage (its tag names
  // none, or it was closed: the path is a throwaway temporary row or names nothing); or
  // nothing inside its open storage (a row part that is not a number, a subview of a row
  // that does not exist).  Writes through the last two would be lost.
  enum Reach { kView, kNoStorage, kNoView };
  Reach _reach;

 private:
  DvPath(const DvPath&);
  DvPath& operator=(const DvPath&);
};

// Holds one reference to a path (may be null) for a scope: a path lives only as long as
// some value holds it, and converting a value to another type lets go of its path.
class PathRef {
 public:
  explicit PathRef(DvPath* path) : _path(path) {
    if (path != 0) path->Refs(1);
  }
  ~PathRef() {
    if (_path != 0) _path->Refs(-1);
  }
  DvPath* get() const { return _path; }

 private:
  PathRef(const PathRef&);
  PathRef& operator=(const PathRef&);

  DvPath* _path;
};

// Name characters of paths and structure descriptions.
inline bool IsNameChar(t7_byte c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '%' || c == ':' || c >= 0x80;
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the next token off a path text: the longest run of name characters (ASCII
// letters and digits, "_", "%", ":" and bytes of 0x80 and above); the position moves past
// the separator that ends it unless that is the end of the text.
c7_String f7_GetToken(const char*& text);
// The leading decimal digits of text as a row number, saturating at INT_MAX so that an
// absurd number still names a row past every view's end rather than overflowing.
int LeadingNumber(const char* text);
// A new cursor value (reference count 0) on a fresh temporary row, row number 0.
Tcl_Obj* AllocateNewTempRow(DvWorkspace& workspace);

// The procedures of a workspace's event source (client data: the workspace), which
// serves its open channels.
void SetupProc(ClientData cd, int flags);
void CheckProc(ClientData cd, int flags);

/////////////////////////////////////////////////////////////////////////////
// Tcl values (values.cpp)

extern Tcl_ObjType dvPropertyType;
extern Tcl_ObjType dvCursorType;

// The property a name (age, or age:I with a type suffix) stands for in a view; cached in
// the value per view (or, for a value that also serves the script as a variable name, in
// a small table of recent names, so that the two uses do not undo each other's caches).
// The reference lives until the value's internal form changes or the next AsProperty
// call, so callers that convert other values meanwhile keep a copy.
const c7_Property& AsProperty(Tcl_Obj* obj, const c7_View& view);

// The words of a cursor value (no conversion).
inline DvPath* AsPath(Tcl_Obj* obj) { return (DvPath*)obj->internalRep.twoPtrValue.ptr2; }
inline int AsIndex(Tcl_Obj* obj) { return (int)(intptr_t)obj->internalRep.twoPtrValue.ptr1; }
inline Tcl_Obj* AsIndexSet(Tcl_Obj* obj, int index) {
  obj->internalRep.twoPtrValue.ptr1 = (void*)(intptr_t)index;
  return obj;
}
// Makes the value a current cursor (parsed again when its path is stale).  Fails only
// when the interpreter has no workspace.
int SetCursorFromAny(Tcl_Interp* interp, Tcl_Obj* obj);

// Reads a cell into a Tcl value (into, or a new one); null for a type without Tcl form.
Tcl_Obj* GetAsObj(const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* into = 0);
// Writes a Tcl value into a cell; on a conversion error the cell is unchanged and Tcl's
// message is left in the interpreter.
int SetAsObj(Tcl_Interp* interp, const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* value);

// The layout list ("name age:I {addr {street zip:I}}") of a structure description.
c7_String RixToTclDesc(const char* description);

/////////////////////////////////////////////////////////////////////////////
// Commands: the command objects and what their handlers share (dispatch.cpp), dv::get,
// dv::set, dv::cursor, dv::row and dv::loop (rows.cpp), dv::view (views.cpp), dv::file
// (files.cpp); the entry points that make them are in entry.cpp

// The stream through which dv::file load and save move a datafile over a Tcl channel.
class c7_TclStream : public c7_Stream {
 public:
  explicit c7_TclStream(Tcl_Channel chan) : _chan(chan), _failed(false) {}
  ~c7_TclStream() override;

  int Read(void* buffer, int length) override;
  bool Write(const void* buffer, int length) override;

  // True once any write failed.
  bool Failed() const { return _failed; }

 private:
  Tcl_Channel _chan;
  bool _failed;
};

// One dv:: command of one interpreter.
class DvTcl : public Tcl {
 public:
  enum { kGet, kSet, kCursor, kRow, kView, kFile, kLoop, kSelect, kChannel, kNumCommands };

  // Registers the Tcl command name with this object as its client data.
  DvTcl(DvWorkspace* workspace, Tcl_Interp* interp, int id, const char* name);

  static int Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  // Checks the argument count, then runs the handler under the binding lock.
  int Execute(int objc, Tcl_Obj* const* objv);
  // True when a handler exists for the command id (the others are not registered).
  static bool IsBuilt(int id);
  static const char* CommandName(int id);

  // The view a cursor argument names (a copy of its path's view).
  c7_View asView(Tcl_Obj* obj);
  // The row a cursor names, checked by kind: 1 existing row, 2 insertion point, 3 row made
  // on demand (the view grows to hold it).  After a failed check the error is pending.
  c7_RowRef asRowRef(Tcl_Obj* obj, int kind);
  // Converts an unshared value to a cursor, drops its string and sets its row number.
  Tcl_Obj* changeIndex(Tcl_Obj* obj, int index);
  // Writes property/value pairs into a row.  With target (the path of the row's view),
  // every property is first checked to be one a commit keeps (CheckKept), and nothing is
  // written when one is not.
  int SetValues(const c7_RowRef& row, int n, Tcl_Obj* const* args, const DvPath* target);

  // The handlers, one per command; each reads objc and objv and returns the completion
  // code, the result set on success.
  int GetCmd();
  int SetCmd();
  int CursorCmd();
  int RowCmd();
  int ViewCmd();
  int FileCmd();
  int LoopCmd();

 private:
  DvTcl(const DvTcl&);
  DvTcl& operator=(const DvTcl&);

  // One option of a command that takes one (dv::row, dv::view, dv::file): its name, its
  // handler and the fewest arguments (the command word included) it needs, below which
  // the call fails with the command's wrong-number-of-arguments message.
  struct Option {
    const char* name;
    int (DvTcl::*handler)();
    int minArgs;
  };
  // Looks up objv[1] in the table (ended by a null name), checks the argument count and
  // runs the option's handler.
  int RunOption(const Option* options);

  // The wrong-number-of-arguments failure of this command.
  int WrongArgs();
  // The path of a cursor argument, converted again (other conversions may have changed
  // the value's type since it was last used as a cursor).
  DvPath* PathOf(Tcl_Obj* obj);
  // The storage item named by the first token of a tag argument; the scratch storage is
  // not reachable this way.
  DvWorkspace::Item* FindStorage(Tcl_Obj* tag);
  // Fails when a view is a storage's root, whose single row must stay.
  bool CheckNotRoot(Tcl_Obj* cursor);
  // The path a write goes through, checked so that the write cannot be lost: it must name
  // a view of an open storage ("no storage with this name" otherwise), and in a storage
  // backed by a file that view must have a layout.  A path that names nothing inside its
  // storage fails with "view index is out of range" here, unless byRow: the write then
  // goes through asRowRef with kind 2 or 3, which reports it after the checks of the row
  // number.  Null with the error pending when a check fails.
  DvPath* CheckWritable(Tcl_Obj* cursor, bool byRow);
  // Fails with "view index is out of range" when the cursor's path names nothing inside
  // its storage: its view is a throwaway.
  bool CheckNamesView(Tcl_Obj* cursor);
  // Fails when the next commit would drop the values of prop in the view of target: in a
  // storage backed by a file, prop must be in that view's layout.
  bool CheckKept(const DvPath& target, const c7_Property& prop);
  // CheckKept for every property of source: copying a row of source into the view of
  // target writes them all.
  bool CheckKeptAll(const DvPath& target, const c7_View& source);
  // The errorCode of a row check that failed on the cursor's path: the cause is the path
  // when it reaches no view, else the row number.
  const char* IndexCode(Tcl_Obj* cursor);
  // Marks stale every path that runs through a row of the cursor argument's view: its
  // rows moved, went or got new subviews.
  void InvalidateRows(Tcl_Obj* cursor);
  // Fails in a safe interpreter, which must not reach the file system.
  bool CheckFileAccess();

  int GetValues(const c7_RowRef& row, int n, Tcl_Obj* const* args, bool sizes);

  // dv::row, one handler per option.
  int RowCreate();
  int RowAppend();
  int RowDelete();
  int RowInsert();
  int RowReplace();
  // The rows dv::row delete and insert work on: the view and row number of the cursor
  // argument (checked by kind as by asRowRef, and not a storage's root) and the count
  // argument (default 1).  False with the error pending when a check fails.
  bool RowSpan(int kind, c7_View& view, int& index, int& count);

  // dv::view, one handler per option (properties and info are one).
  int ViewLayout();
  int ViewDelete();
  int ViewSize();
  int ViewProperties();
  int ViewLocate();
  // The storage and the view name of a tag.view argument; with changes, the view name
  // must be there and end the argument.  Null with the error pending otherwise.
  DvWorkspace::Item* NamedView(bool changes, c7_String& name);

  // dv::file, one handler per option.
  int FileOpen();
  int FileEnd();
  int FileClose();
  int FileCommit();
  int FileRollback();
  int FileLoad();
  int FileSave();
  int FileViews();
  int FileAside();
  int FileAutocommit();
  int FileSpace();
  // The bare dv::file open: tag and file name of every open storage but the scratch one.
  int FileList();
  // The storage the tag argument of a dv::file option names; null, failing with "no
  // storage with this name", when there is no tag argument or no such storage.
  DvWorkspace::Item* TagStorage();
  // The storage of a commit or rollback, its paths' views dropped, and in full whether
  // "-full" follows the tag; null with the error pending when there is none or it is an
  // in-memory storage (failing with inMemory).
  DvWorkspace::Item* CommitTarget(const char* inMemory, bool& full);
  // The channel the argument after the tag names, set to binary translation; null,
  // failing with failure, when there is none or it is not open for access (TCL_READABLE
  // or TCL_WRITABLE), and with Tcl's message when the translation cannot be set.
  Tcl_Channel ChannelArg(int access, const char* failure);

  int _id;
  int objc;
  Tcl_Obj* const* objv;
  c7_String _msg;
  DvWorkspace* _workspace;
  // The sequences of the rows handed out by asRowRef, each holding one count until the
  // command ends (row references hold none).  The array lives in Execute's frame.
  enum { kMaxHeld = 4 };
  c7_Sequence** _held;
  int _numHeld;
};

#endif  // DV7TCL_H

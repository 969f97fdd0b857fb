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

// The variable of a loop command (dv::loop, $obj loop), set once per row.  Setting a
// variable by name costs a lookup, and a loop that also checks what its variable holds
// costs another, per row.  A write and unset trace tells instead: as long as nothing but
// the loop has written the variable since the loop set it, the variable still holds what
// the loop set, and a value that nobody else holds may be changed in place.
class DvLoopVar {
 public:
  // name must outlive this object (it is an argument of the running command).
  DvLoopVar(Tcl_Interp* interp, Tcl_Obj* name);
  // Removes the trace, if the variable still has it.
  ~DvLoopVar();
  void Release();
  // Sets the variable to value (Tcl_ObjSetVar2), false with the message in the
  // interpreter.  Traces the variable from then on.
  bool Set(Tcl_Obj* value);
  // True when the variable holds value because this object set it and nothing has
  // written or unset the variable since.
  bool Holds(const Tcl_Obj* value) const { return _clean && _onVar && value == _value; }

 private:
  DvLoopVar(const DvLoopVar&);
  DvLoopVar& operator=(const DvLoopVar&);
  static char* Traced(ClientData cd, Tcl_Interp* interp, const char* name1, const char* name2,
                      int flags);

  Tcl_Interp* _interp;
  Tcl_Obj* _name;
  const Tcl_Obj* _value;  // what Set stored last; never dereferenced
  bool _clean;            // no write or unset but Set's own since Set stored _value
  bool _onVar;            // the trace is on the variable (an unset removes it)
  bool _setting;          // within Set's own write
};

// The rows of a loop command (dv::loop, $obj loop): sets the variable for a row, runs the
// body, and so on, as a chain of callbacks of Tcl's non-recursive evaluation, so that a
// body costs no nested evaluation and may yield (in a coroutine).  The body runs outside
// the binding lock; a SetRow that touches engine data takes the lock itself.
class DvRowLoop {
 public:
  // Rows first, first + step, ... while before limit (step is nonzero).  With setAtEnd,
  // the variable is also set for the first row past the limit, and the loop ends with it
  // there.  Keeps a reference to varName and body.
  DvRowLoop(Tcl_Interp* interp, Tcl_Obj* varName, Tcl_Obj* body, int first, int limit, int step,
            bool setAtEnd);
  virtual ~DvRowLoop();
  // Runs the loop (from a command's handler, which returns what this returns), and
  // deletes this object when the loop ends.
  int Run();

 protected:
  // Sets the loop variable for row; false with the message in the interpreter.  Called
  // with or without the binding lock held.
  virtual bool SetRow(int row) = 0;

  Tcl_Interp* _interp;
  Tcl_Obj* _varName;
  DvLoopVar _var;

 private:
  DvRowLoop(const DvRowLoop&);
  DvRowLoop& operator=(const DvRowLoop&);
  static int Step(ClientData data[], Tcl_Interp* interp, int code);

  Tcl_Obj* _body;
  long long _row;
  int _limit;
  int _step;
  bool _setAtEnd;
};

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

  // False, failing with "property "a" is of type I, not S", when view has a column of
  // prop's name whose type is not prop's: a write of prop would put the bytes of one type
  // into a column of another, which reads them as garbage.  Raw bytes (B) may go into a
  // string column, which keeps any bytes.  Types without a Tcl form pass: writing them
  // fails anyway.
  bool CheckType(const c7_View& view, const c7_Property& prop);
  // The cell's Tcl form; fails with "unsupported property type" (and returns null) for a
  // type without one.
  Tcl_Obj* GetValue(const c7_RowRef& row, const c7_Property& prop, Tcl_Obj* into = 0);
  // The cell's Tcl form as the command's result, or the failure as GetValue reports it.
  int SetResultValue(const c7_RowRef& row, const c7_Property& prop);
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
    // Top-level items that dv::view delete, dv::view layout with an empty list or
    // dv::file load took out of the storage.  The engine keeps their columns in the root,
    // out of the stored structure, until the next commit; DropItem empties such a column,
    // so that its rows are gone at once, and lists its name, so that the storage no longer
    // shows it.  Naming the item again (a path, dv::view layout) brings it back, as a new
    // empty view, like any name the storage lacks.
    void DropItem(const char* name);
    void Undrop(const char* name);
    // True when the root's column is one of those items (still out of the stored
    // structure and listed).
    bool IsDropped(int column) const;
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
    c7_StringArray _dropped;  // the names DropItem listed (see there)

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
// The Tcl_DeleteEvents filter that picks the queued events of one channel (instance: its
// DvChannelLink), so that closing a channel drops them before the instance goes.
int dvEventFilter(Tcl_Event* event, ClientData instance);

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
// The property obj stands for in view when obj already holds it in its parsed form and
// that form still holds (as AsProperty would return it), else null; converts nothing.
const c7_Property* CachedProperty(Tcl_Obj* obj, const c7_View& view);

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

// The refusals of writes that the next commit of a storage backed by a file would drop,
// for the view the path text viewText reaches ("db.people", "db.people!3.pets"; a lone tag
// names the storage's root): the view has no layout, or prop is not in it.
c7_String NoLayoutMessage(const c7_String& viewText);
c7_String NotInLayoutMessage(const char* prop, const c7_String& viewText, bool isRoot);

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
  // The same for a caller that runs commands through Tcl's non-recursive evaluation: a
  // command that runs a script (dv::loop) schedules it instead of evaluating it nested.
  static int NRDispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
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
  // dv::get cursor prop, the read most loops make, when both words are already in their
  // parsed forms, the row exists and the interpreter's result is free to take the value:
  // no copies of the view, nothing held, nothing to undo.  False, having changed nothing,
  // sends the call down the general path, which also reports every error.
  bool QuickGet(Tcl_Obj* cursor, Tcl_Obj* name);
  // Converts an unshared value to a cursor, drops its string and sets its row number.
  Tcl_Obj* changeIndex(Tcl_Obj* obj, int index);
  // Writes property/value pairs into a row.  Every property is first checked to match the
  // type of the view's column of its name (CheckType) and, with target (the path of the
  // row's view), to be one a commit keeps (CheckKept); nothing is written when one fails.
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
  int ChannelCmd();
  int SelectCmd();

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
  // CheckType and CheckKept for every property of source: copying a row of source into
  // the view of target writes them all.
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
  int ViewRestrict();
  // dv::view open path ?name? and dv::view new ?name? (dv7too.cpp): a new view object on
  // the path's view or on a new empty in-memory table; the result is its command name.
  int ViewOpen();
  int ViewNew();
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

/////////////////////////////////////////////////////////////////////////////
// Channels on bytes cells (channels.cpp)

// The strategy behind a channel on one bytes cell: one row of one view, one property.
// It reads and writes the cell at a position of its own and keeps the containing dataset
// open while it lives (also after dv::file close of its tag).  Everything here is called
// with the binding lock held.
//
// The cell is looked up anew at every call: rows may be removed, the storage rolled back
// (which detaches the view it was made on) and the cell written by others between two
// calls.  A cell that is gone (its row removed, its view detached from the storage) reads
// as empty and refuses writes.
//
// The memory image (MapStart, MappedLength) is the cell's bytes in place inside the
// containing storage's mapping, when they lie there in one piece.  It is taken again from
// the current cell and the current mapping at every read, and dropped by every write, so
// the instance never reads a mapping that a commit or rollback replaced nor bytes that
// another writer changed.  Outside a call it is only a hint and must not be read.
class SiasStrategy : public c7_Strategy, public DvChannelLink {
 public:
  // A strategy on cell (row of view, prop) of storage; position 0, no image until the
  // first read, no channel yet.
  SiasStrategy(const c7_Storage& storage, const c7_View& view, const c7_Property& prop,
               int row);
  // Releases the view and the image; unregisters the channel when one is still recorded.
  ~SiasStrategy() override;

  // Reads up to length bytes from pos (-1: the current position) into buffer; the count,
  // below length only at the end of the cell, and 0 for a gone cell.
  int DataRead(int pos, void* buffer, int length) override;
  // Writes length bytes at pos (-1: the current position), growing the cell (with zeros
  // over any gap past its end); a write that would end beyond 2^31 - 1 bytes, or into a
  // gone cell, counts a failure and changes nothing.
  void DataWrite(int pos, const void* buffer, int length) override;
  // limit > 0: makes the cell at least limit bytes long.  Only a commit calls it, and no
  // storage commits through this strategy: the binding opens none on it (dv::file load and
  // save stream through c7_TclStream), and a commit stops at IsValid, false here.
  void DataCommit(int limit) override;
  // Drops the memory image.
  void ResetFileMapping() override;
  // Sets the position (callers keep it within 0 .. 2^31 - 1); returns it.
  virtual int DataSeek(int pos);

  // The cell's current size; 0 for a gone cell.
  int CellSize() const;
  int Position() const { return _position; }

  c7_Storage _storage;
  c7_View _view;
  c7_BytesProp _property;
  int _row;
  int _allowed;  // TCL_READABLE and/or TCL_WRITABLE, as the channel was opened
  Tcl_Interp* _interpreter;

 private:
  SiasStrategy(const SiasStrategy&);
  SiasStrategy& operator=(const SiasStrategy&);

  // True while the row exists in a view that is still part of its storage.
  bool CellExists() const;
  // Takes the image from the current cell and the containing storage's current mapping.
  void RefreshImage();

  int _position;
  bool _stored;  // the view belonged to a storage when the instance was made
};

// The cell strategy behind chan, or behind a channel that chan is stacked on (a
// transformation pushed onto a cell channel); null when there is none.
SiasStrategy* CellChannelOf(Tcl_Channel chan);
// Row selection (selection.cpp): dv::select, the select command of view objects, and
// dv::view restrict

// Finds the rows of a view that satisfy every one of a set of conditions, from a first
// row on, up to a number of matches, optionally sorted.  Lives for one command: made,
// given its conditions and options, run once with DoSelect, destroyed.  The conditions'
// values are the command's arguments, which outlive it.
class TclSelector {
 public:
  // A condition holds when one of its properties, tried in order, matches its value.
  struct Condition {
    // -1 for a plain property/value pair, else the index of the option in the select
    // option table (0 -min, 1 -max, 2 -exact, 3 -glob, 4 -regexp, 5 -keyword, 10 -globnc).
    int _kind;
    // The properties looked at, in order (a view without rows).
    c7_View _props;
    // The value or pattern; not owned.
    Tcl_Obj* _value;
    // The same properties as the names resolved them, of c7_Property*, owned: a view
    // keeps a type letter without a Tcl form as an integer column, while the condition
    // must see the type the name asked for.
    c7_PtrArray _resolved;

    // What DoSelect works out once, before the scan: for the comparing kinds (-1, 0, 1)
    // one key row per property, null where the value does not convert to its type; for
    // -regexp whether the pattern compiles.
    c7_PtrArray _keys;
    bool _validPattern;
    // Judged for this selection by the engine's range filter instead of by Match.
    bool _inRange;

    // Takes over the properties in resolved.
    Condition(int kind, const c7_View& props, c7_PtrArray& resolved, Tcl_Obj* value);
    // Property k (below _resolved.GetSize()) as its name resolved it.
    const c7_Property& Prop(int k) const { return *(const c7_Property*)_resolved.GetAt(k); }
    ~Condition();
  };

  enum {
    kPlain = -1,
    kMin = 0,
    kMax = 1,
    kExact = 2,
    kGlob = 3,
    kRegexp = 4,
    kKeyword = 5,
    kFirst = 6,
    kCount = 7,
    kSort = 8,
    kRsort = 9,
    kGlobNc = 10
  };
  // The option table of dv::select, in index order (null-terminated).
  static const char* const kOptions[];

  // No conditions, no sort properties, first 0, count -1 (all).
  TclSelector(Tcl_Interp* interp, const c7_View& view);
  // Deletes the conditions.
  ~TclSelector();

  // A new view holding, in list order, the properties the list's elements name, each
  // resolved against the selector's view (a name the view lacks is a string property
  // unless it has a type suffix).  Stops at the first element that cannot be had: a
  // text that is not a list names nothing.
  c7_View GetAsProps(Tcl_Obj* list);
  // Adds a condition of kind on the properties the list names, unless it names none.
  // Never fails (returns TCL_OK).
  int AddCondition(int kind, Tcl_Obj* properties, Tcl_Obj* value);
  // The string comparison of a kind (-exact, -glob, -regexp, -keyword, -globnc) of a
  // cell's text with a pattern; false for any other kind.  An invalid regular expression
  // matches nothing and leaves no message in the interpreter.
  bool MatchOneString(int kind, const char* cell, const char* pattern);
  // Whether keyword occurs, without regard to ASCII case, at the start of text or at the
  // start of a word inside it (after a character that is not an ASCII letter or digit).
  // An empty keyword matches every text.
  static bool MatchOneKeyword(const char* text, const char* keyword);
  // Whether row (a row of the selector's view) satisfies every condition.  DoSelect
  // prepares the conditions first; called outside it, a condition that compares reads
  // as unprepared and fails.
  bool Match(const c7_RowRef& row);
  // Writes into key the values of the conditions a keyed view may narrow the scan by, in
  // the order of the view's columns.  Only conditions whose every match holds exactly the
  // key's bytes in that property qualify (see DoSelect); a value that does not convert
  // leaves its property unset.
  void ExactKeyProps(const c7_RowRef& key);
  // Runs the selection: appends the matches' row numbers (in result order) to list when
  // it is not null, and stores the matches as a view in result when it is not null: the
  // sorted rows when sorting happened, else a view of one integer property "index"
  // listing the matching row numbers in ascending order.  Fails only when appending to
  // the list fails (Tcl's message) or, when a view is wanted, more rows match than an
  // index view can hold ("view index is too large").
  int DoSelect(Tcl_Obj* list, c7_View* result);

  c7_PtrArray _conditions;  // of Condition*, owned
  Tcl_Interp* _interp;
  c7_View _view;
  Tcl_Obj* _temp;  // the value string conditions read each cell into; DoSelect's own
  c7_View _sortProps;
  c7_View _sortDown;  // the sort properties sorted in descending order
  int _first;
  int _count;  // negative: all

 private:
  bool _directText;     // string cells are read by CellText (see Prepare)
  c7_String _textCopy;  // CellText's copy of a text that lacks its zero byte

  TclSelector(const TclSelector&);
  TclSelector& operator=(const TclSelector&);

  // GetAsProps, also listing the properties as resolved into resolved (c7_Property*,
  // the caller's to delete) when it is not null, one per property of the view.
  c7_View ResolveProps(Tcl_Obj* list, c7_PtrArray* resolved);
  // Works out each condition's key rows and pattern validity.
  void Prepare();
  // The text of a string cell as its Tcl form has it (up to its first zero byte; empty
  // when the view lacks the property), valid until the view changes or the next call.
  const char* CellText(const c7_RowRef& row, const c7_Property& prop);
  // Writes the values of the single-property -min and -max conditions into the bound
  // rows of the engine's range filter (at most one per property and side) and marks them
  // judged by it; false when there is none.
  bool RangeBounds(c7_Row& low, c7_Row& high);
  Condition& NthCondition(int i) const { return *(Condition*)_conditions.GetAt(i); }
};

// Parses objv[0..objc) as dv::select's arguments after the path and runs the selection on
// view: appends the matching row numbers to rowList when it is not null and stores the
// matches as a view in *result when it is not null. On a parse error leaves the Tcl error
// (the message dv::select gives) in interp and returns TCL_ERROR.
int DvSelect(Tcl_Interp* interp, const c7_View& view, int objc, Tcl_Obj* const objv[],
             Tcl_Obj* rowList, c7_View* result);

/////////////////////////////////////////////////////////////////////////////
// View objects (dv7too.cpp)

// A Tcl command that stands for one engine view: $v size, $v get 3 name, $v view hash $m.
// The object holds its view directly, not through a path, so it keeps working across
// storage events; a view of a storage whose root went keeps its rows but not its stored
// columns.  Owned by its Tcl command and deleted with it (close, rename to "", or the
// interpreter's deletion); the memory stays until the last call running on it returns, so
// a script that deletes the object from inside one of its own loops or replaces its
// command by a new object is safe.
class DvView : public Tcl {
 public:
  // An object on view, registered under name (null or empty: a generated name, view0,
  // view1, ... from a process-wide counter).  Check IsRegistered() afterwards.
  DvView(Tcl_Interp* interp, const c7_View& view, const char* name);
  // The same on a new empty in-memory table.
  DvView(Tcl_Interp* interp, const char* name);

  // Chooses the command name and registers the command; returns this object.  A name in
  // use by another command replaces it, as Tcl_CreateObjCommand does.
  DvView* Register(const char* name);
  // False when Tcl refused the name (a name ending in "::"); the caller then deletes the
  // object itself.
  bool IsRegistered() const { return _token != 0; }
  const c7_String& CmdName() const { return _name; }

  // The command's delete procedure: the object goes once no call is running on it.
  static void DeleteProc(ClientData cd);
  // Dispatcher serves callers outside Tcl's non-recursive evaluation, NRDispatcher the
  // others (a loop schedules its body there instead of evaluating it nested).
  static int Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  static int NRDispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  // Looks the subcommand up, checks the argument count, runs the handler under the
  // binding lock.
  int Execute(int objc, Tcl_Obj* const* objv);
  // The view of the view object named by obj; a new empty in-memory table when obj names
  // no view object of this interpreter (no error).
  static c7_View View(Tcl_Interp* interp, Tcl_Obj* obj);
  // The view object named by obj in this interpreter, or null.
  static DvView* Object(Tcl_Interp* interp, Tcl_Obj* obj);
  // Marks the view as one whose number of rows must stay: a storage's root (its one row
  // holds the top-level views) or the table of temporary rows.
  void KeepRows() { _fixedRows = true; }
  // Records the path text by which the script reached the object's view, for messages;
  // isRoot: the view is a storage's root.
  void NameOrigin(const c7_String& text, bool isRoot) {
    _originText = text;
    _originRoot = isRoot;
  }

  // The row number obj names in view: an integer, or "end" (the size with mayBeSize, else
  // the last row).  With mayBeSize it may be 0 .. size, else 0 .. size - 1; outside, the
  // error is pending.
  int asIndex(c7_View& view, Tcl_Obj* obj, bool mayBeSize);
  // The number obj names before any range check: its integer value, "end" as for asIndex,
  // -1 for any other text.
  long long RowNumber(const c7_View& view, Tcl_Obj* obj, bool mayBeSize);
  // Writes n arguments as property/value pairs into row, properties resolved against view;
  // an odd n fails before anything is written.  Pairs before a failing one stay written.
  int SetValues(const c7_RowRef& row, int n, Tcl_Obj* const* args, c7_View& view);

  // The object subcommands.
  int CloseCmd();
  int DeleteCmd();
  int ExistsCmd();
  int FindCmd();
  int GetCmd();
  int InfoCmd();
  int InsertCmd();
  int OpenCmd();
  int SearchCmd();
  int SelectCmd();
  int SetCmd();
  int SizeCmd();
  int LoopCmd();
  int ViewCmd();

  // The operations of $v view; all but restrict make a new object.
  int BlockedCmd();
  int CloneCmd();
  int ConcatCmd();
  int CopyCmd();
  int DifferentCmd();
  int DupCmd();
  int FlattenCmd();
  int GroupByCmd();
  int HashCmd();
  int IndexedCmd();
  int IntersectCmd();
  int JoinCmd();
  int MapCmd();
  int MinusCmd();
  int OrderedCmd();
  int PairCmd();
  int ProductCmd();
  int ProjectCmd();
  int RangeCmd();
  int ReadOnlyCmd();
  int RenameCmd();
  int RestrictCmd();
  int UnionCmd();
  int UniqueCmd();

  // One row of a subcommand table: counts include the first word (the object's
  // subcommand, or the word view for the operations); a maximum of 0 means none.
  struct Entry {
    const char* name;
    int (DvView::*handler)();
    int minArgs;
    int maxArgs;
    const char* usage;
  };

 private:
  // Only the delete procedure deletes an object, directly or (while calls run on it)
  // through the last call's end.
  ~DvView();
  static void Free(DvView* self);
  // Enters and removes the object in the process-wide list of objects.
  void Enter();
  void Leave();
  // The process exit handler: releases the views of the exiting thread's objects, so that
  // datasets that only they hold close (and commit when auto-commit is on).
  static void ReleaseAtExit(ClientData);
  DvView(const DvView&);
  DvView& operator=(const DvView&);

  // The wrong-number-of-arguments failure: prefix ("$obj " or "$obj view ") and usage.
  int WrongArgs(const char* prefix, const char* usage);
  // Looks objv[1] up in table and runs its handler after the count check.
  int RunEntry(const Entry* table, const char* prefix);
  // A new object (generated name) on view; its name becomes the result.  Unless ownRows
  // (a new table), the new view may pass row changes on to this one or to the other view
  // operand, and keeps their rows fixed when theirs are.
  // originText names the new object's own stored view in messages (see _originText).
  int NewObject(const c7_View& view, bool ownRows = false, const c7_String* originText = 0);
  // The view of the view object named by objv[2], for the operations that take one.
  c7_View OtherView();
  // False, failing with "cannot change the number of rows of this view", when rows are
  // fixed.
  bool CheckRowsMayChange();
  // False, failing with "view is no longer part of its storage", when the view (or the
  // stored view it was built on) has left its storage: writes would be lost.
  bool CheckAttached();
  // False, failing with the message dv::set gives, when the next commit would drop what
  // a write puts into the stored view below (_origin) of a storage backed by a file: that
  // view has no layout, or (prop not null) prop is not in it.
  bool CheckKept(const c7_Property* prop);
  // CheckType against view (and, when view lacks prop, against the stored view below,
  // which then takes the write), then CheckKept: the checks of a write of prop.
  bool CheckWrite(const c7_View& view, const c7_Property& prop);
  // A new empty view whose properties are objv[first ...] resolved against this view.
  c7_View PropertyView(int first);
  // False, failing with "bad property: must be a view", unless prop is a subview.
  bool CheckSubview(const c7_Property& prop);
  // False, failing with "bad map: ...", unless map can hold the table of a keyed view of
  // this view: a view that takes rows and does not pass them on to this view.
  bool CheckMap(c7_View& map);
  // The key count argument objv[2] of hash and ordered (default 1).
  int KeyCount();
  // Paths into rows of stored views may name other rows after rows moved here: make every
  // cached path be parsed again.
  void RowsMoved();

  int objc;
  Tcl_Obj* const* objv;
  Tcl_Command _token;
  c7_String _msg;
  c7_View _view;
  c7_String _name;
  bool _fixedRows;   // the number of rows must stay (see KeepRows)
  bool _otherFixed;  // the other view operand of the running operation has fixed rows
  int _calls;        // calls of Execute running on this object, nested ones included
  bool _deleted;     // the command went while calls ran: the last one deletes the object
  Tcl_ThreadId _thread;  // the interpreter's thread, which alone uses the object
  int _live;             // the object's place in the process-wide list of objects
  bool _stored;          // _origin was part of a storage when the object was made
  c7_View _origin;       // the view itself, or the stored view it was built on
  // The path text of _origin ("db.people", "db.people!3.pets") as the script reached it,
  // for messages; empty when not known.  _originRoot: _origin is a storage's root.
  c7_String _originText;
  bool _originRoot;
};

// The result of making a view object: its command name, or, when Tcl refused the name,
// the object deleted again and the caller failed.
int Registered(Tcl& caller, DvView* made);

#endif  // DV7TCL_H

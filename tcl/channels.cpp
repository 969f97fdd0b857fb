// channels.cpp -- Tcl channels on bytes cells: the strategy that reads and writes one
// cell, the channel type "dv" over it, and dv::channel, which opens such a channel.
//
// A channel on a cell is an ordinary Tcl channel, so dv::file save and load can keep a
// whole datafile inside a bytes cell of another storage.  Tcl calls the channel
// procedures from its channel layer, also outside any command: each one that touches the
// engine or the workspace's channel list takes the binding lock itself (recursive, so a
// dv::file save into such a channel does not wait for its own command).

#include "dv7tcl.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/////////////////////////////////////////////////////////////////////////////
// SiasStrategy

SiasStrategy::SiasStrategy(const c7_Storage& storage, const c7_View& view,
                           const c7_Property& prop, int row)
    : _storage(storage),
      _view(view),
      _property(prop),
      _row(row),
      _allowed(0),
      _interpreter(0),
      _position(0),
      _stored(view.Persist() != 0) {
  _next = 0;
  _workspace = 0;
  _channel = 0;
  _watchMask = 0;
  RefreshImage();
}

SiasStrategy::~SiasStrategy() {
  _view = c7_View();
  _mapStart = 0;
  _dataSize = 0;
  if (_channel != 0) {
    Tcl_Channel chan = _channel;
    _channel = 0;
    Tcl_UnregisterChannel(_interpreter, chan);
  }
}

bool SiasStrategy::CellExists() const {
  // Row references are not checked by the engine: a removed row must not be reached.
  // A rollback or a reload detaches the old tables from the storage; writes there would
  // be lost.
  return _row >= 0 && _row < _view.GetSize() && (!_stored || _view.Persist() != 0);
}

int SiasStrategy::CellSize() const {
  return CellExists() ? _property(_view[_row]).GetSize() : 0;
}

void SiasStrategy::RefreshImage() {
  _mapStart = 0;
  _dataSize = 0;
  c7_Strategy* outer = _storage.Strategy();
  if (outer == 0 || outer->MapStart() == 0 || !CellExists()) return;
  c7_BytesRef cell = _property(_view[_row]);
  int size = cell.GetSize();
  if (size <= 0) return;
  c7_Bytes piece = cell.Access(0, 0, true);
  uintptr_t start = (uintptr_t)outer->MapStart();
  uintptr_t at = (uintptr_t)piece.Contents();
  uintptr_t mapped = (uintptr_t)outer->MappedLength();
  // In place only when the whole cell is one piece of the current mapping.
  if (piece.Size() == size && at >= start && at - start < mapped &&
      (uintptr_t)size <= mapped - (at - start)) {
    _mapStart = piece.Contents();
    _dataSize = size;
  }
}

int SiasStrategy::DataSeek(int pos) {
  _position = pos;
  return pos;
}

int SiasStrategy::DataRead(int pos, void* buffer, int length) {
  if (pos != -1) _position = pos;
  RefreshImage();
  if (length <= 0 || _position < 0 || !CellExists()) return 0;
  t7_byte* out = (t7_byte*)buffer;
  int total = 0;
  if (_mapStart != 0 && _position < _dataSize) {
    total = length < _dataSize - _position ? length : _dataSize - _position;
    memcpy(out, _mapStart + _position, (size_t)total);
  }
  c7_BytesRef cell = _property(_view[_row]);
  while (total < length) {
    // Pieces refer to the cell in place; each is copied out before the next is asked for.
    c7_Bytes piece = cell.Access(_position + total, length - total, true);
    if (piece.Size() <= 0) break;
    memcpy(out + total, piece.Contents(), (size_t)piece.Size());
    total += piece.Size();
  }
  _position += total;
  return total;
}

void SiasStrategy::DataWrite(int pos, const void* buffer, int length) {
  if (pos != -1) _position = pos;
  ResetFileMapping();  // the image would show the old bytes
  if (length < 0 || _position < 0 || (long long)_position + length > INT_MAX || !CellExists() ||
      !_property(_view[_row]).Modify(c7_Bytes(buffer, length), _position, 0)) {
    CountFailure();
    return;
  }
  _position += length;
}

void SiasStrategy::DataCommit(int limit) {
  if (limit > 0 && CellExists()) _property(_view[_row]).Modify(c7_Bytes(), limit, 0);
}

void SiasStrategy::ResetFileMapping() { _mapStart = 0; }

/////////////////////////////////////////////////////////////////////////////
// The channel type "dv"

namespace {

SiasStrategy* Instance(ClientData cd) { return (SiasStrategy*)cd; }

// Takes the instance off its workspace's channel list and drops its queued events: its
// workspace's event source no longer serves it.  Runs in the workspace's thread (the
// list is read there without the lock) with the binding lock held.
void Unlink(SiasStrategy* instance) {
  Tcl_DeleteEvents(dvEventFilter, (ClientData)(DvChannelLink*)instance);
  // A workspace that went first (its interpreter is being deleted) has detached its
  // channels already and must not be touched.
  DvWorkspace* ws = instance->_workspace;
  if (ws != 0) {
    for (DvChannelLink** at = &ws->_channels; *at != 0; at = &(*at)->_next) {
      if (*at == instance) {
        *at = instance->_next;
        break;
      }
    }
  }
  instance->_next = 0;
  instance->_workspace = 0;
}

int dvClose(ClientData cd, Tcl_Interp*) {
  SiasStrategy* instance = Instance(cd);
  MutexHold hold(instance->_interpreter);
  Unlink(instance);
  instance->_channel = 0;  // Tcl is closing it: the destructor must not unregister it
  delete instance;         // may close the dataset, committing when auto-commit is on
  return 0;
}

int dvInput(ClientData cd, char* buffer, int toRead, int*) {
  SiasStrategy* instance = Instance(cd);
  MutexHold hold(instance->_interpreter);
  return instance->DataRead(-1, buffer, toRead);
}

int dvOutput(ClientData cd, const char* buffer, int toWrite, int* errorCode) {
  SiasStrategy* instance = Instance(cd);
  MutexHold hold(instance->_interpreter);
  // Once a write failed the channel fails every write, and none of them changes the cell.
  if (instance->Failure() == 0) instance->DataWrite(-1, buffer, toWrite);
  if (instance->Failure() != 0) {
    *errorCode = EINVAL;
    return -1;
  }
  return toWrite;
}

// Positions are 32-bit like every cell size: a target outside 0 .. 2^31 - 1 fails rather
// than wrapping to some other position.
Tcl_WideInt SeekTo(SiasStrategy* instance, Tcl_WideInt offset, int mode, int* errorCode) {
  MutexHold hold(instance->_interpreter);
  Tcl_WideInt base;
  switch (mode) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = instance->Position(); break;
    case SEEK_END: base = instance->CellSize(); break;
    default: *errorCode = EINVAL; return -1;
  }
  if (offset < -(Tcl_WideInt)INT_MAX - 1 || offset > INT_MAX || base + offset < 0 ||
      base + offset > INT_MAX) {
    *errorCode = EINVAL;
    return -1;
  }
  return instance->DataSeek((int)(base + offset));
}

int dvSeek(ClientData cd, long offset, int mode, int* errorCode) {
  return (int)SeekTo(Instance(cd), offset, mode, errorCode);
}

Tcl_WideInt dvWideSeek(ClientData cd, Tcl_WideInt offset, int mode, int* errorCode) {
  return SeekTo(Instance(cd), offset, mode, errorCode);
}

void dvWatchChannel(ClientData cd, int mask) {
  SiasStrategy* instance = Instance(cd);
  instance->_watchMask = mask & instance->_allowed;
  if (instance->_watchMask != 0) {
    // A cell is always ready: the loop must not block before the next check.
    Tcl_Time block = {0, 0};
    Tcl_SetMaxBlockTime(&block);
  }
}

// A channel moved to another thread (thread::transfer) leaves its thread's event source,
// which would otherwise notify it from the wrong thread; it gets no more events.  The
// channel itself keeps working there.
void dvThreadAction(ClientData cd, int action) {
  if (action != TCL_CHANNEL_THREAD_REMOVE) return;
  SiasStrategy* instance = Instance(cd);
  MutexHold hold(instance->_interpreter);
  Unlink(instance);
  instance->_watchMask = 0;
}

int dvGetFile(ClientData, int, ClientData*) {
  return TCL_ERROR;  // no operating-system handle behind a cell
}

// Tcl 8.6's channel type record.  The wide seek procedure carries the 64-bit offsets Tcl
// passes, so that an offset beyond 32 bits is refused instead of cut short.
Tcl_ChannelType dvChannelType = {
    (char*)"dv",            // typeName
    TCL_CHANNEL_VERSION_5,  // version
    dvClose,                // closeProc
    dvInput,                // inputProc
    dvOutput,               // outputProc
    dvSeek,                 // seekProc
    0,                      // setOptionProc
    0,                      // getOptionProc
    dvWatchChannel,         // watchProc
    dvGetFile,              // getHandleProc
    0,                      // close2Proc
    0,                      // blockModeProc
    0,                      // flushProc
    0,                      // handlerProc
    dvWideSeek,             // wideSeekProc
    dvThreadAction,         // threadActionProc
    0,                      // truncateProc
};

// Counts the channels of the whole process, so names never repeat across interpreters.
// Changed under the binding lock.
int channelCounter = 0;

}  // namespace

SiasStrategy* CellChannelOf(Tcl_Channel chan) {
  for (; chan != 0; chan = Tcl_GetStackedChannel(chan)) {
    if (Tcl_GetChannelType(chan) == &dvChannelType)
      return Instance(Tcl_GetChannelInstanceData(chan));
  }
  return 0;
}

/////////////////////////////////////////////////////////////////////////////
// dv::channel cursor prop ?mode?

int DvTcl::ChannelCmd() {
  c7_RowRef row = asRowRef(objv[1], 1);
  if (_error != 0) return _error;
  DvPath* path = PathOf(objv[1]);
  if (path == 0) return Fail();
  c7_View view = path->_view;
  int rowIndex = AsIndex(objv[1]);
  // A copy: later conversions may free the value's cached property.
  c7_Property prop = AsProperty(objv[2], view);

  static const char* modes[] = {"read", "write", "append", 0};
  enum { kRead, kWrite, kAppend };
  int mode = kRead;
  if (objc > 3) {
    mode = tcl_GetIndexFromObj(objv[3], modes);
    if (mode < 0) return _error;
  }

  const char* text = path->_text;
  c7_String tag = f7_GetToken(text);
  DvWorkspace::Item* item = _workspace->Find(tag);
  if (item == 0) return Fail("no storage with this name", "DV NOSTORAGE");
  // Byte and string columns keep values of any length (a string column copes with a
  // value without its terminating zero).  Number columns keep fixed-width values, which a
  // byte stream would cut short or leave unchanged while its writes report success; a
  // subview cell holds the address of a table, which no script may read or overwrite.
  // What the cell holds is its column's type, whatever type suffix the name carries.
  int column = view.FindProperty(prop.GetId());
  char type = column >= 0 ? view.NthProperty(column).Type() : prop.Type();
  if (type == 'V' || (mode != kRead && type != 'B' && type != 'S')) {
    c7_String msg = c7_String("property \"") + prop.Name() + "\" is not a bytes property";
    return Fail(msg, "DV TYPE");
  }
  if (mode != kRead) {
    // What a channel writes must survive the next commit like any other write.
    if (CheckWritable(objv[1], false) == 0 || !CheckKept(*path, prop)) return _error;
  }

  if (mode == kWrite) {
    c7_BytesProp bytes(prop);
    bytes(row) = c7_Bytes();
  }
  int mask = mode == kRead    ? TCL_READABLE
             : mode == kWrite ? TCL_WRITABLE
                              : TCL_READABLE | TCL_WRITABLE;

  SiasStrategy* instance = new SiasStrategy(item->_storage, view, prop, rowIndex);
  instance->_allowed = mask;
  instance->_interpreter = interp;
  char name[32];
  channelCounter = channelCounter == INT_MAX ? 1 : channelCounter + 1;
  snprintf(name, sizeof name, "dv%d", channelCounter);
  Tcl_Channel chan = Tcl_CreateChannel(&dvChannelType, name, instance, mask);
  if (mode == kAppend) Tcl_Seek(chan, 0, SEEK_END);
  Tcl_RegisterChannel(interp, chan);
  instance->_channel = chan;
  instance->_workspace = _workspace;
  instance->_next = _workspace->_channels;
  _workspace->_channels = instance;
  return tcl_SetObjResult(Tcl_NewStringObj(name, -1));
}

// fileio.cpp -- strategies (the engine's door to stored bytes) and streams.
//
// c7_Strategy is the base behaviour: it stores nothing and counts every access as a
// failure; it also owns EndOfData, the search that finds a datafile inside a physical file
// by walking the 8-byte marks at its end.  c7_FileStrategy is a stdio file mapped
// read-only as a whole; c7_FileStream is a stdio stream.

#include "dv7.h"
#include "persist.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/////////////////////////////////////////////////////////////////////////////
// c7_Strategy

c7_Strategy::c7_Strategy()
    : _bytesFlipped(false),
      _mapStart(nullptr),
      _dataSize(0),
      _baseOffset(0),
      _rootPos(-1),
      _rootLen(-1),
      _failure(0) {}

c7_Strategy::~c7_Strategy() {}

bool c7_Strategy::IsValid() const { return false; }

int c7_Strategy::DataRead(int, void*, int) {
  CountFailure();
  return -1;
}

void c7_Strategy::DataWrite(int, const void*, int) { CountFailure(); }

void c7_Strategy::DataCommit(int) {}

void c7_Strategy::ResetFileMapping() {}

int c7_Strategy::FileSize() { return _dataSize; }

int c7_Strategy::FreshGeneration() { return 1; }

void c7_Strategy::SetBase(int base) {
  int delta = base - _baseOffset;
  _baseOffset = base;
  _dataSize -= delta;
  if (_mapStart != nullptr) _mapStart += delta;
}

// The header's length records the end of the last commit that rewrote the header, which
// in extend mode is the first commit only.  Each later commit appended a segment: a
// segment mark at the old end giving the length up to the end of its tails, its data, a
// skip tail leading back to the header and a commit tail.  When the search has to fall
// back on the header (the newest commit is unfinished), follow the chain of segments from
// headerEnd and return the end of the newest complete one, so that the reader finds the
// previous commit rather than the first.  A segment without its commit tail belongs to a
// commit that died after writing its first skip tail; the file then ended 8 bytes before
// the segment's planned end, which is where a later commit put its own segment mark.
long long c7_Strategy::NewestSegmentEnd(long long header, long long headerEnd,
                                        long long limit) {
  const int kMark = c7_FileMark::kSize;
  long long newest = headerEnd;
  long long at = headerEnd;
  c7_FileMark mark;
  c7_FileMark skip, commit;
  while (at >= 0 && at + kMark <= limit && at <= INT_MAX) {
    if (DataRead((int)at, mark._data, kMark) != kMark) break;
    long long length = mark.Offset();
    if (!mark.IsSegment() || length <= c7_FileMark::kTailsSize || at + length > limit) break;
    long long tailPos = at + length - c7_FileMark::kTailsSize;
    bool complete = DataRead((int)tailPos, skip._data, kMark) == kMark &&
                    DataRead((int)tailPos + kMark, commit._data, kMark) == kMark &&
                    skip.IsSkipTail() && skip.Offset() == tailPos - header &&
                    commit.IsCommitTail();
    if (complete) {
      newest = at + length;
      at = newest;
    } else {
      at += length - kMark;
    }
  }
  return newest;
}

// The search keeps every position in 64 bits: offsets in hostile marks may point anywhere,
// and a position that leaves the 32-bit range simply fails the next read.  Termination:
// walking back strictly lowers the position (every skip moves back by at least 9 bytes),
// and the forward search never re-reads a position it has already examined, so a header
// whose tails send the search back to the start cannot make it loop.
int c7_Strategy::EndOfData(int end) {
  enum State { kBack, kAfterCommit, kExpectHeader, kForward, kDone };
  const int kMark = c7_FileMark::kSize;

  const long long base = _baseOffset;
  const long long size = end >= 0 ? end : FileSize();
  long long pos = size - base;
  long long last = pos;
  long long nextForward = LLONG_MIN;  // lowest position the forward search may still read
  int foundRootPos = 0;
  int foundRootLen = -1;
  c7_FileMark mark;
  State state = kBack;

  while (state != kDone) {
    pos -= kMark;
    if (base + pos < 0 && state != kForward) {
      pos = -base;
      state = kForward;
    }
    if (state == kForward && pos < nextForward) pos = nextForward;
    if (pos < INT_MIN || pos > INT_MAX) return -1;
    if (DataRead((int)pos, mark._data, kMark) != kMark) return -1;

    switch (state) {
      case kBack:
        if (mark.IsSkipTail()) {
          pos -= mark.Offset();
          last = pos;
        } else if (mark.IsCommitTail()) {
          foundRootPos = mark.Offset();
          foundRootLen = mark.TailLength();
          state = kAfterCommit;
        } else {
          pos = kMark;
          state = kForward;
        }
        break;

      case kAfterCommit:
        if (!mark.IsSkipTail()) return -1;
        pos = pos - mark.Offset() + kMark;
        state = kExpectHeader;
        break;

      case kExpectHeader:
        if (mark.IsSearchHeader()) {
          state = kDone;
        } else {
          pos = kMark;
          state = kForward;
        }
        break;

      case kForward: {
        nextForward = pos + 1;
        if (mark.IsCurrentHeader()) {
          // The data ends where the header (or the newest complete segment after it)
          // says: bytes beyond belong to an unfinished commit or to someone else.
          pos = NewestSegmentEnd(pos, pos + mark.Offset(), size - base);
          last = pos;
          state = kBack;
          break;
        }
        if (mark.IsOldHeader()) {
          foundRootPos = mark.OldOffset();
          state = kDone;
          break;
        }
        // Resynchronise on the next J after byte 0, the first letter a header may start
        // with; a block without one is stepped over whole.
        const void* j = memchr(mark._data + 1, 'J', kMark - 1);
        if (j != nullptr && mark._data[0] != 'J') {
          pos += ((const t7_byte*)j - mark._data) + kMark;
        } else {
          pos += 2 * kMark;
        }
        if (pos >= end) return -1;
        break;
      }

      case kDone: break;
    }
  }

  // pos is the header's position, relative to the old base offset.
  long long result = last + base;
  if (result < 0 || result > INT_MAX) return -1;
  _bytesFlipped = mark.IsFlipped();
  if (end >= 0) {
    _baseOffset = (int)(base + pos);
    if (_mapStart != nullptr) {
      _mapStart += pos;
      _dataSize -= (int)pos;
    }
    _rootPos = foundRootPos;
    _rootLen = foundRootLen;
  }
  return (int)result;
}

/////////////////////////////////////////////////////////////////////////////
// c7_Stream

c7_Stream::~c7_Stream() {}

/////////////////////////////////////////////////////////////////////////////
// c7_FileStrategy

c7_FileStrategy::c7_FileStrategy(FILE* file)
    : _file(file),
      _cleanup(nullptr),
      _mapAddress(nullptr),
      _mapLength(0),
      _pendingAt(0),
      _pendingLength(0),
      _writeBuffer(nullptr),
      _newDirectory(nullptr) {
  ResetFileMapping();
}

c7_FileStrategy::~c7_FileStrategy() {
  if (_file != nullptr) FlushPending();  // as closing a stream writes out its buffer
  _file = nullptr;
  ResetFileMapping();  // with no file this only removes the mapping
  if (_cleanup != nullptr) fclose(_cleanup);
  _cleanup = nullptr;
  delete[] _writeBuffer;
  delete[] _newDirectory;
}

bool c7_FileStrategy::IsValid() const { return _file != nullptr; }

// A call that failed without an error code must still say "failed", or a commit would
// report success over lost bytes.
void c7_FileStrategy::SetIoFailure(int code) { SetFailure(code != 0 ? code : 1); }

bool c7_FileStrategy::WriteAt(long long where, const t7_byte* from, int length) {
  while (length > 0) {
    ssize_t done = pwrite(fileno(_file), from, (size_t)length, (off_t)where);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      SetIoFailure(done < 0 ? errno : ENOSPC);
      return false;
    }
    from += done;
    length -= (int)done;
    where += done;
  }
  return true;
}

bool c7_FileStrategy::FlushPending() {
  int length = _pendingLength;
  _pendingLength = 0;
  return length == 0 || WriteAt(_pendingAt, (const t7_byte*)_writeBuffer, length);
}

int c7_FileStrategy::DataRead(int position, void* buffer, int length) {
  if (_file == nullptr) return -1;
  FlushPending();
  long long where = (long long)_baseOffset + position;
  if (where < 0) return -1;
  int total = 0;
  while (total < length) {
    ssize_t got = pread(fileno(_file), (t7_byte*)buffer + total, (size_t)(length - total),
                        (off_t)(where + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && total == 0) return -1;
    if (got <= 0) break;
    total += (int)got;
  }
  return total;
}

void c7_FileStrategy::DataWrite(int position, const void* buffer, int length) {
  if (_file == nullptr) {
    SetIoFailure(EBADF);
    return;
  }
  long long where = (long long)_baseOffset + position;
  if (where < 0) {
    SetIoFailure(EINVAL);
    return;
  }
  if (length <= 0) return;
  const t7_byte* from = (const t7_byte*)buffer;
  if (_writeBuffer != nullptr && _pendingLength > 0 && where == _pendingAt + _pendingLength &&
      length <= kWriteBufferSize - _pendingLength) {
    memcpy(_writeBuffer + _pendingLength, from, (size_t)length);
    _pendingLength += length;
    return;
  }
  if (!FlushPending()) return;
  if (_writeBuffer != nullptr && length <= kWriteBufferSize) {
    memcpy(_writeBuffer, from, (size_t)length);
    _pendingAt = where;
    _pendingLength = length;
    return;
  }
  // The source may lie in this file's own mapping, which the write itself changes: stage
  // every piece in a scratch buffer first.
  t7_byte scratch[4096];
  while (length > 0) {
    int piece = length < (int)sizeof scratch ? length : (int)sizeof scratch;
    memcpy(scratch, from, (size_t)piece);
    if (!WriteAt(where, scratch, piece)) return;
    from += piece;
    length -= piece;
    where += piece;
  }
}

void c7_FileStrategy::DataCommit(int limit) {
  if (_file == nullptr) {
    SetIoFailure(EBADF);
    return;
  }
  if (!FlushPending()) return;
  // A caller's stream may hold bytes of its own.
  if (fflush(_file) < 0) {
    SetIoFailure(errno);
    return;
  }
  // The commit engine relies on each flush ordering its steps on disk: the commit tail
  // must never reach the disk before the data it points at.
  if (fdatasync(fileno(_file)) != 0) {
    SetFailure(errno != 0 ? errno : 1);
    return;
  }
  // A new file's data is of no use while its directory entry may still be lost.
  if (_newDirectory != nullptr) {
    int dir = open(_newDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = dir >= 0 && fsync(dir) == 0;
    int code = errno;
    if (dir >= 0) close(dir);
    if (!synced) {
      SetFailure(code != 0 ? code : 1);
      return;
    }
    delete[] _newDirectory;
    _newDirectory = nullptr;
  }
  if (limit > 0) ResetFileMapping();
}

void c7_FileStrategy::ResetFileMapping() {
  if (_mapAddress != nullptr) {
    munmap(_mapAddress, _mapLength);
    _mapAddress = nullptr;
    _mapLength = 0;
  }
  _mapStart = nullptr;
  _dataSize = 0;
  if (_file == nullptr) return;

  int length = FileSize();
  // A window that would start at or past the end of the file shows nothing; reads then go
  // through DataRead.
  if (length <= 0 || length <= _baseOffset) return;
  void* address = mmap(nullptr, (size_t)length, PROT_READ, MAP_SHARED, fileno(_file), 0);
  if (address == MAP_FAILED) return;
  _mapAddress = address;
  _mapLength = (size_t)length;
  _mapStart = (const t7_byte*)address + _baseOffset;
  _dataSize = length - _baseOffset;
}

int c7_FileStrategy::FileSize() {
  if (_file == nullptr) return -1;
  FlushPending();
  struct stat status;
  int code = fstat(fileno(_file), &status) == 0 ? 0 : errno;
  // Positions are 32-bit: a larger file cannot be addressed and counts as a failure.
  if (code != 0 || status.st_size < 0 || status.st_size > INT_MAX) {
    SetIoFailure(code != 0 ? code : EFBIG);
    return -1;
  }
  return (int)status.st_size;
}

void c7_FileStrategy::UseWriteBuffer() {
  assert(_writeBuffer == nullptr);
  _writeBuffer = new char[kWriteBufferSize];
}

int c7_FileStrategy::FreshGeneration() { return 0; }

// Two writers would each place data in space the other believes free.  The lock belongs
// to the open file description (not to the process, as a record lock would, which any
// close of any descriptor of the file drops): a second writer fails even in the same
// process, and the lock goes when this strategy closes its file.  Readers take none.
bool c7_FileStrategy::LockForWriting() {
  int result;
  do {
    result = flock(fileno(_file), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  fclose(_cleanup);
  _file = _cleanup = nullptr;
  return false;
}

bool c7_FileStrategy::DataOpen(const char* name, int mode) {
  // A strategy opened twice lets go of the earlier file first.
  if (_file != nullptr) FlushPending();
  if (_cleanup != nullptr) {
    _file = nullptr;
    ResetFileMapping();
    fclose(_cleanup);
    _cleanup = nullptr;
  }
  delete[] _writeBuffer;
  _writeBuffer = nullptr;
  _pendingLength = 0;
  delete[] _newDirectory;
  _newDirectory = nullptr;
  const bool writable = mode > kModeReadOnly;  // read-write and extend
  // "e": close-on-exec set atomically at open, so a concurrent fork+exec cannot inherit it.
  _file = _cleanup = fopen(name, writable ? "r+be" : "rbe");
  if (_file != nullptr) {
    fcntl(fileno(_file), F_SETFD, FD_CLOEXEC);
    if (writable && !LockForWriting()) return false;
    if (writable) UseWriteBuffer();
    ResetFileMapping();
    return true;
  }
  if (!writable) return false;
  _file = _cleanup = fopen(name, "w+be");
  if (_file != nullptr) {
    fcntl(fileno(_file), F_SETFD, FD_CLOEXEC);
    if (!LockForWriting()) return false;
    UseWriteBuffer();
    // The directory is the name up to its last slash ("." without one, "/" for a file
    // in the root directory).
    const char* slash = strrchr(name, '/');
    size_t length = slash == nullptr ? 1 : slash == name ? 1 : (size_t)(slash - name);
    _newDirectory = new char[length + 1];
    memcpy(_newDirectory, slash == nullptr ? "." : name, length);
    _newDirectory[length] = 0;
  }
  return false;
}

/////////////////////////////////////////////////////////////////////////////
// c7_FileStream

c7_FileStream::c7_FileStream(FILE* file, bool owned) : _file(file), _owned(owned) {}

c7_FileStream::~c7_FileStream() {
  if (_owned && _file != nullptr) fclose(_file);
}

int c7_FileStream::Read(void* buffer, int length) {
  if (length <= 0) return 0;
  return (int)fread(buffer, 1, (size_t)length, _file);
}

bool c7_FileStream::Write(const void* buffer, int length) {
  if (length <= 0) return length == 0;
  return fwrite(buffer, 1, (size_t)length, _file) == (size_t)length;
}

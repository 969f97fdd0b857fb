// fileio.cpp -- strategies (the engine's door to stored bytes) and streams.
//
// c7_Strategy is the base behaviour: it stores nothing and counts every access as a
// failure; it also owns EndOfData, the search that finds a datafile inside a physical file
// by walking the 8-byte marks at its end.  c7_FileStrategy is a stdio file mapped
// read-only as a whole; c7_FileStream is a stdio stream.

#include "dv7.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The host's byte order, used to decide whether a header describes flipped data.
constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Kinds of 8-byte mark the datafile search tells apart.
struct Mark {
  t7_byte b[8];

  int Count() const { return (b[1] << 16) | (b[2] << 8) | b[3]; }
  // Bytes 4..7 big-endian, as a signed 32-bit number.
  int Offset() const {
    unsigned int v = (unsigned int)b[4] << 24 | (unsigned int)b[5] << 16 |
                     (unsigned int)b[6] << 8 | (unsigned int)b[7];
    return (int)v;
  }
  // Bytes 4..7 little-endian (old-format root position).
  int OldOffset() const {
    unsigned int v = (unsigned int)b[7] << 24 | (unsigned int)b[6] << 16 |
                     (unsigned int)b[5] << 8 | (unsigned int)b[4];
    return (int)v;
  }
  bool IsSkipTail() const {
    return ((b[0] & 0xF0) == 0x90 || (b[0] == 0x80 && Count() == 0)) && Offset() > 0;
  }
  bool IsCommitTail() const { return b[0] == 0x80 && Count() > 0 && Offset() > 0; }
  bool IsHeader() const {
    return (b[0] == 'J' || b[0] == 'L') && b[1] == (b[0] ^ 6) && b[2] == 0x1A &&
           (b[3] & 0x40) == 0;
  }
  // True when the header says the data is in the other byte order than the host's.
  bool IsFlipped() const { return kHostLittleEndian ? b[0] != 'J' : b[0] != 'L'; }
};

}  // namespace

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
  long long newest = headerEnd;
  long long at = headerEnd;
  Mark mark;
  Mark tails[2];
  while (at >= 0 && at + 8 <= limit && at <= INT_MAX) {
    if (DataRead((int)at, mark.b, 8) != 8) break;
    bool isSegment = (mark.b[0] == 'J' || mark.b[0] == 'L') && mark.b[1] == (mark.b[0] ^ 6) &&
                     mark.b[2] == 0x0A && mark.b[3] == 0;
    long long length = mark.Offset();
    if (!isSegment || length <= 16 || at + length > limit) break;
    long long tailPos = at + length - 16;
    bool complete = DataRead((int)tailPos, tails[0].b, 8) == 8 &&
                    DataRead((int)tailPos + 8, tails[1].b, 8) == 8 && tails[0].IsSkipTail() &&
                    tails[0].Offset() == tailPos - header && tails[1].IsCommitTail();
    if (complete) {
      newest = at + length;
      at = newest;
    } else {
      at += length - 8;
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

  const long long base = _baseOffset;
  const long long size = end >= 0 ? end : FileSize();
  long long pos = size - base;
  long long last = pos;
  long long nextForward = LLONG_MIN;  // lowest position the forward search may still read
  int foundRootPos = 0;
  int foundRootLen = -1;
  Mark mark;
  State state = kBack;

  while (state != kDone) {
    pos -= 8;
    if (base + pos < 0 && state != kForward) {
      pos = -base;
      state = kForward;
    }
    if (state == kForward && pos < nextForward) pos = nextForward;
    if (pos < INT_MIN || pos > INT_MAX) return -1;
    if (DataRead((int)pos, mark.b, 8) != 8) return -1;

    switch (state) {
      case kBack:
        if (mark.IsSkipTail()) {
          pos -= mark.Offset();
          last = pos;
        } else if (mark.IsCommitTail()) {
          foundRootPos = mark.Offset();
          foundRootLen = mark.Count();
          state = kAfterCommit;
        } else {
          pos = 8;
          state = kForward;
        }
        break;

      case kAfterCommit:
        if (!mark.IsSkipTail()) return -1;
        pos = pos - mark.Offset() + 8;
        state = kExpectHeader;
        break;

      case kExpectHeader:
        if (mark.IsHeader()) {
          state = kDone;
        } else {
          pos = 8;
          state = kForward;
        }
        break;

      case kForward: {
        nextForward = pos + 1;
        if (mark.IsHeader() && mark.b[3] == 0) {
          // The data ends where the header (or the newest complete segment after it)
          // says: bytes beyond belong to an unfinished commit or to someone else.
          pos = NewestSegmentEnd(pos, pos + mark.Offset(), size - base);
          last = pos;
          state = kBack;
          break;
        }
        if (mark.IsHeader() && mark.b[3] == 0x80) {
          foundRootPos = mark.OldOffset();
          state = kDone;
          break;
        }
        const void* j = memchr(mark.b + 1, 'J', 7);
        if (j != nullptr && mark.b[0] != 'J') {
          pos += ((const t7_byte*)j - mark.b) + 8;
        } else {
          pos += 16;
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
      _writeEnd(-1),
      _writeBuffer(nullptr) {
  ResetFileMapping();
}

c7_FileStrategy::~c7_FileStrategy() {
  _file = nullptr;
  ResetFileMapping();  // with no file this only removes the mapping
  if (_cleanup != nullptr) fclose(_cleanup);
  _cleanup = nullptr;
  delete[] _writeBuffer;
}

bool c7_FileStrategy::IsValid() const { return _file != nullptr; }

// ferror() is 0 after a failed seek or a short write without a stream error; the indicator
// must still say "failed" then, or a commit would report success over lost bytes.
void c7_FileStrategy::SetIoFailure() {
  int code = _file != nullptr ? ferror(_file) : 0;
  SetFailure(code != 0 ? code : 1);
}

int c7_FileStrategy::DataRead(int position, void* buffer, int length) {
  _writeEnd = -1;
  if (_file == nullptr) return -1;
  off_t where = (off_t)_baseOffset + position;
  if (where < 0 || fseeko(_file, where, SEEK_SET) != 0) return -1;
  if (length <= 0) return 0;
  return (int)fread(buffer, 1, (size_t)length, _file);
}

void c7_FileStrategy::DataWrite(int position, const void* buffer, int length) {
  if (_file == nullptr) {
    SetIoFailure();
    return;
  }
  off_t where = (off_t)_baseOffset + position;
  // A commit writes its columns piece after piece: when the stream is already there after
  // a write of ours, seeking would only flush stdio's buffer and cost a system call per
  // piece.  The stream is asked as well, in case its owner moved it.
  bool there = where >= 0 && where == _writeEnd && ftello(_file) == where;
  _writeEnd = -1;
  if (where < 0 || (!there && fseeko(_file, where, SEEK_SET) != 0)) {
    SetIoFailure();
    return;
  }
  // The source may lie in this file's own mapping, which the write itself changes: stage
  // every piece in a scratch buffer first.  Longer writes go out in several pieces.
  t7_byte scratch[4096];
  const t7_byte* from = (const t7_byte*)buffer;
  while (length > 0) {
    int piece = length < (int)sizeof scratch ? length : (int)sizeof scratch;
    memcpy(scratch, from, (size_t)piece);
    if (fwrite(scratch, 1, (size_t)piece, _file) != (size_t)piece) {
      SetIoFailure();
      return;
    }
    from += piece;
    length -= piece;
    where += piece;
  }
  _writeEnd = where;
}

void c7_FileStrategy::DataCommit(int limit) {
  if (_file == nullptr || fflush(_file) < 0) {
    SetIoFailure();
    return;
  }
  // The commit engine relies on each flush ordering its steps on disk: the commit tail
  // must never reach the disk before the data it points at.
  if (fdatasync(fileno(_file)) != 0) {
    SetFailure(errno != 0 ? errno : 1);
    return;
  }
  if (limit > 0) ResetFileMapping();
}

void c7_FileStrategy::ResetFileMapping() {
  _writeEnd = -1;  // the size query below moves the stream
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
  _writeEnd = -1;
  if (_file == nullptr) return -1;
  off_t size = -1;
  off_t old = ftello(_file);
  if (old >= 0 && fseeko(_file, 0, SEEK_END) == 0) {
    off_t end = ftello(_file);
    if (fseeko(_file, old, SEEK_SET) == 0) size = end;
  }
  // Positions are 32-bit: a larger file cannot be addressed and counts as a failure.
  if (size < 0 || size > INT_MAX) {
    SetIoFailure();
    return -1;
  }
  return (int)size;
}

void c7_FileStrategy::UseWriteBuffer() {
  // Only before the first I/O on the stream may its buffer change; a failed setvbuf
  // leaves stdio's own buffer in place, which works as well.
  assert(_writeBuffer == nullptr);
  _writeBuffer = new char[kWriteBufferSize];
  setvbuf(_file, _writeBuffer, _IOFBF, kWriteBufferSize);
}

int c7_FileStrategy::FreshGeneration() { return 0; }

bool c7_FileStrategy::DataOpen(const char* name, int mode) {
  // A strategy opened twice lets go of the earlier file first.
  if (_cleanup != nullptr) {
    _file = nullptr;
    ResetFileMapping();
    fclose(_cleanup);
    _cleanup = nullptr;
  }
  delete[] _writeBuffer;  // no open stream uses it any longer
  _writeBuffer = nullptr;
  // "e": close-on-exec set atomically at open, so a concurrent fork+exec cannot inherit it.
  _writeEnd = -1;
  _file = _cleanup = fopen(name, mode > 0 ? "r+be" : "rbe");
  if (_file != nullptr) {
    fcntl(fileno(_file), F_SETFD, FD_CLOEXEC);
    if (mode > 0) UseWriteBuffer();
    ResetFileMapping();
    return true;
  }
  if (mode <= 0) return false;
  _file = _cleanup = fopen(name, "w+be");
  if (_file != nullptr) {
    fcntl(fileno(_file), F_SETFD, FD_CLOEXEC);
    UseWriteBuffer();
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

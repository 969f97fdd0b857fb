// mem_strategy.cpp -- the in-memory test strategy.

#include "mem_strategy.h"

#include <string.h>

namespace dv7test {

MemStrategy::MemStrategy()
    : _valid(true),
      _mapEnabled(true),
      _failFlush(false),
      _readLimit(-1),
      _writesLeft(-1),
      _reads(0),
      _writes(0) {}

MemStrategy::MemStrategy(const void* data, int size, bool map) : MemStrategy() {
  if (size > 0) _file.assign((const t7_byte*)data, (const t7_byte*)data + size);
  if (map) Map();
}

// Clears the inherited mapping fields while the image they point into still exists.
MemStrategy::~MemStrategy() { Unmap(); }

int MemStrategy::DataRead(int position, void* buffer, int length) {
  ++_reads;
  // Summed in 64 bits so that a large base offset plus position cannot overflow an int.
  long long physical = (long long)_baseOffset + position;
  if (position < 0 || length < 0 || physical < 0) return -1;
  long long end = (long long)_file.size();
  // The limit is a physical offset: with 100 bytes, base offset 0 and a limit of 40, reading 20
  // bytes at 30 returns 10, and at 40 returns 0.
  if (_readLimit >= 0 && _readLimit < end) end = _readLimit;
  long long count = end - physical;
  if (count > length) count = length;
  if (count <= 0) return 0;
  memcpy(buffer, _file.data() + physical, (size_t)count);
  return (int)count;
}

void MemStrategy::DataWrite(int position, const void* buffer, int length) {
  ++_writes;
  long long physical = (long long)_baseOffset + position;
  // Checked before anything is stored or logged, so a refused write leaves both the file and the
  // log as they were.
  if (_writesLeft == 0 || position < 0 || length < 0 || physical < 0) {
    SetFailure(1);
    return;
  }
  // A count of -1 is never decremented, which keeps writes unlimited; 2 lets two more through and
  // then stays at 0.
  if (_writesLeft > 0) --_writesLeft;
  if ((long long)_file.size() < physical + length) _file.resize((size_t)(physical + length), 0);
  if (length > 0) memcpy(_file.data() + physical, buffer, (size_t)length);
  Op op;
  op.kind = Op::kWrite;
  op.position = position;
  op.limit = 0;
  op.bytes.assign((const t7_byte*)buffer, (const t7_byte*)buffer + length);
  _log.push_back(op);
}

void MemStrategy::DataCommit(int limit) {
  // Logged ahead of the failure check, so a failed flush appears in the log too.
  Op op;
  op.kind = Op::kCommit;
  op.position = 0;
  op.limit = limit;
  _log.push_back(op);
  if (_failFlush) {
    SetFailure(1);
    return;
  }
  if (limit > 0) ResetFileMapping();
}

void MemStrategy::ResetFileMapping() {
  Unmap();
  if (_mapEnabled) Map();
}

void MemStrategy::Map() {
  Unmap();
  if (_file.empty()) return;
  // A new block every time, so that pointers into the previous image go stale loudly.
  Bytes fresh(_file);
  _image.swap(fresh);
  _mapStart = _image.data() + _baseOffset;
  // The image covers the whole file, but the mapped part starts at the base offset: 100 bytes with
  // offset 20 map 80.
  _dataSize = (int)_image.size() - _baseOffset;
}

void MemStrategy::Unmap() {
  // Swapping with an empty vector releases the block, where clear() would keep its capacity.
  Bytes none;
  _image.swap(none);
  _mapStart = 0;
  _dataSize = 0;
}

}  // namespace dv7test

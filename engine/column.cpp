// column.cpp -- segmented byte columns over the file mapping, and packed integer columns.

#include "column.h"

#include <assert.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

/////////////////////////////////////////////////////////////////////////////
// c7_Column

namespace {

// A fresh private segment.  Zeroed, so that bytes nobody has written yet (SetBuffer, the
// room Grow opens) never carry stale heap contents into a datafile.
t7_byte* NewSegment(int length) {
  assert(length > 0 && length <= c7_Column::kSegMax);
  return new t7_byte[length]();
}

}  // namespace

c7_Column::c7_Column(c7_ColumnHost* host)
    : _position(0), _size(0), _persist(host), _gap(0), _slack(0), _dirty(false) {}

c7_Column::~c7_Column() {
  for (int i = 0; i < _segments.GetSize(); ++i) ReleaseSegment(i);
}

c7_Strategy* c7_Column::Strategy() const {
  return _persist != 0 ? &_persist->KnownStrategy() : 0;
}

void c7_Column::SetLocation(int position, int size) {
  assert(size >= 0);
  ReleaseAllSegments();
  _position = position;
  _size = size > 0 ? size : 0;
  _dirty = position == 0;
}

void c7_Column::SetBuffer(int size) {
  SetLocation(0, size);
  _dirty = true;
}

void c7_Column::PullLocation(const t7_byte*& ptr) {
  int size = PullValue(ptr);
  int position = 0;
  if (size > 0) {
    position = PullValue(ptr);
    if (position > 0 && _persist != 0) _persist->OccupySpace(position, size);
  }
  ReleaseAllSegments();
  _position = size > 0 ? position : 0;
  _size = size > 0 ? size : 0;
  _dirty = false;
}

bool c7_Column::PullLocation(const t7_byte*& ptr, const t7_byte* limit) {
  if (limit == 0) {
    PullLocation(ptr);
    return true;
  }
  // Empty first: whatever happens below, a refused reference leaves nothing behind.
  ReleaseAllSegments();
  _position = 0;
  _size = 0;
  _dirty = false;

  const t7_byte* p = ptr;
  int size;
  if (!PullValue(p, limit, size)) return false;
  if (size <= 0) {
    ptr = p;
    return size == 0;
  }
  int position;
  if (!PullValue(p, limit, position)) return false;
  ptr = p;

  if (position > 0) {
    // The range must lie in the data the strategy holds.  With a mapping that is the
    // mapped length (which covers the whole file while loading); without one, whatever
    // the strategy reports as its size.
    c7_Strategy* strategy = Strategy();
    if (strategy == 0) return false;
    long long end = strategy->MappedLength();
    if (strategy->MapStart() == 0) {
      long long fileEnd = (long long)strategy->FileSize() - strategy->BaseOffset();
      if (fileEnd > end) end = fileEnd;
    }
    if ((long long)position + size > end) return false;
    _persist->OccupySpace(position, size);
  } else if (position == 0 || _persist == 0 || !_persist->HasAside()) {
    // No writer gives bytes without a place for them, and an aside position means
    // nothing without an aside store to resolve it: its size, which a damaged file can
    // make anything, would be backed by no byte at all.
    return false;
  }
  _position = position;
  _size = size;
  return true;
}

bool c7_Column::IsMapped() const {
  if (_position <= 1 || _persist == 0) return false;
  const c7_Strategy& strategy = _persist->KnownStrategy();
  return strategy.MapStart() != 0 && (long long)_position + _size <= strategy.MappedLength();
}

bool c7_Column::UsesMap(const t7_byte* ptr) const {
  if (_persist == 0 || ptr == 0) return false;
  const c7_Strategy& strategy = _persist->KnownStrategy();
  if (strategy.MapStart() == 0 || strategy.MappedLength() <= 0) return false;
  uintptr_t start = (uintptr_t)strategy.MapStart();
  uintptr_t p = (uintptr_t)ptr;
  return p >= start && p - start < (uintptr_t)strategy.MappedLength();
}

const t7_byte* c7_Column::LoadNow(int offset) {
  if (_segments.GetSize() == 0) SetupSegments();
  assert(0 <= offset && offset <= _size);
  int phys = offset < _gap ? offset : offset + _slack;
  const t7_byte* segment = (const t7_byte*)_segments.GetAt(fSegIndex(phys));
  return segment != 0 ? segment + fSegRest(phys) : 0;
}

t7_byte* c7_Column::CopyNow(int offset) {
  if (_segments.GetSize() == 0) SetupSegments();
  assert(0 <= offset && offset <= _size);
  _dirty = true;
  int phys = offset < _gap ? offset : offset + _slack;
  return CopyData(phys, phys, 0);
}

int c7_Column::AvailAt(int offset) const {
  int phys, count;
  if (offset < _gap && _slack > 0) {
    phys = offset;
    count = _gap - offset;
  } else {
    phys = offset + _slack;
    count = _size - offset;
  }
  int rest = kSegMax - fSegRest(phys);
  return count < rest ? count : rest;
}

const t7_byte* c7_Column::FetchBytes(int offset, int length, c7_Bytes& buffer, bool forceCopy) {
  // Most values lie inside one segment: hand out the pointer without walking pieces.
  if (!forceCopy && length > 0) {
    const t7_byte* start = LoadNow(offset);  // builds the segments, which AvailAt reads
    if (AvailAt(offset) >= length) return start;
  }
  c7_ColIter iter(*this, offset, offset + length);
  bool more = iter.Next();
  if (!forceCopy && more && iter.BufLen() == length) return iter.BufLoad();

  t7_byte* out = buffer.SetBuffer(length > 0 ? length : 0);
  for (; more; more = iter.Next()) {
    memcpy(out, iter.BufLoad(), (size_t)iter.BufLen());
    out += iter.BufLen();
  }
  return buffer.Contents();
}

void c7_Column::StoreBytes(int offset, const c7_Bytes& bytes) {
  int length = bytes.Size();
  if (length <= 0) return;
  const t7_byte* src = bytes.Contents();
  c7_ColIter iter(*this, offset, offset + length);
  // One segment per piece, so that each piece is made private before it is written.
  while (iter.Next(kSegMax)) {
    memcpy(iter.BufSave(), src, (size_t)iter.BufLen());
    src += iter.BufLen();
  }
}

void c7_Column::InsertData(int offset, int count, bool clear) {
  if (count <= 0) return;
  Grow(offset, count);
  if (clear) {
    c7_ColIter iter(*this, offset, offset + count);
    while (iter.Next(kSegMax)) memset(iter.BufSave(), 0, (size_t)iter.BufLen());
  }
}

void c7_Column::RemoveData(int offset, int count) {
  if (count > 0) Shrink(offset, count);
}

void c7_Column::Grow(int offset, int count) {
  assert(0 <= offset && offset <= _size && count > 0);
  if (_segments.GetSize() == 0) SetupSegments();
  _dirty = true;
  MoveGapTo(offset);

  if (_slack < count) {
    int newSegments = (count - _slack - 1) / kSegMax + 1;
    int gapSeg = fSegIndex(_gap);
    int at = gapSeg;
    bool splitGapSegment = false;
    if (fSegIndex(_gap + _slack) > gapSeg)
      at = gapSeg + 1;  // the new room goes between the gap's two segments
    else
      splitGapSegment = fSegRest(_gap) != 0;

    _segments.InsertAt(at, 0, newSegments);
    for (int i = 0; i < newSegments; ++i) _segments.SetAt(at + i, NewSegment(kSegMax));
    if (splitGapSegment) {
      // The gap's segment moved up by newSegments entries; the bytes in front of the gap
      // belong at the start of the first new one, where their physical offsets now lie.
      memcpy(_segments.GetAt(gapSeg), _segments.GetAt(gapSeg + newSegments),
             (size_t)fSegRest(_gap));
    }
    _slack += newSegments * kSegMax;
  }

  _gap += count;
  _slack -= count;
  _size += count;
  FinishSlack();
  assert(_slack < kSegMax);
}

void c7_Column::Shrink(int offset, int count) {
  assert(0 <= offset && count > 0 && offset + count <= _size);
  if (_segments.GetSize() == 0) SetupSegments();
  _dirty = true;

  // Bring the gap next to (or into) the removed range, so that the range and the gap
  // form one physical run.
  if (_slack == 0)
    _gap = offset;
  else if (_gap < offset)
    MoveGapTo(offset);
  else if (_gap > offset + count)
    MoveGapTo(offset + count);

  _gap = offset;
  _slack += count;
  _size -= count;

  // Drop the segments that now lie wholly inside the gap.
  int first = fSegIndex(_gap + kSegMask);
  int last = fSegIndex(_gap + _slack);
  if (last > first) {
    for (int i = first; i < last; ++i) ReleaseSegment(i);
    _segments.RemoveAt(first, last - first);
    _slack -= (last - first) * kSegMax;
  }

  // A gap that reaches the end of the data keeps no segment alive for its tail only.
  int gapEnd = _gap + _slack;
  if (_gap == _size && fSegIndex(gapEnd) > fSegIndex(_gap)) {
    ReleaseSegment(fSegIndex(gapEnd));
    _slack -= fSegRest(gapEnd);
  }

  if (_slack >= kSegMax) {
    // The gap spans parts of two segments.  Pull the data behind the gap, up to the end
    // of its segment, down to the gap's start; that segment is then free.
    gapEnd = _gap + _slack;
    int endSeg = fSegIndex(gapEnd);
    int endRest = fSegRest(gapEnd);
    int moved = kSegMax - endRest;
    if (moved > _size - _gap) moved = _size - _gap;
    assert(moved > 0);
    CopyData(_gap, gapEnd, moved);
    ReleaseSegment(endSeg);
    if (endRest + moved == kSegMax) _segments.RemoveAt(endSeg);
    _slack -= endRest + moved;
    _gap += moved;
  }

  if (_size == 0 && _slack > 0) CopyNow(0);

  FinishSlack();
  assert(_slack < kSegMax);
}

void c7_Column::MoveGapTo(int offset) {
  if (_slack == 0) {
    _gap = offset;
  } else if (_gap < offset) {
    MoveGapUp(offset);
  } else if (_gap > offset) {
    // Moving the gap down shifts gap - offset bytes; dropping it costs the bytes behind
    // it plus about one segment's worth copied when the last segment is cut to size.
    if (_gap - offset > (_size - _gap) + fSegRest(offset)) {
      RemoveGap();
      _gap = offset;
    } else {
      MoveGapDown(offset);
    }
  }
}

void c7_Column::MoveGapUp(int offset) {
  assert(offset <= _size);
  // Invariant: logical bytes before _gap are in place; the next byte to move sits at
  // physical _gap + _slack.
  while (_gap < offset) {
    int count = offset - _gap;
    int from = _gap + _slack;
    int toRoom = kSegMax - fSegRest(_gap);
    int fromRoom = kSegMax - fSegRest(from);
    if (count > toRoom) count = toRoom;
    if (count > fromRoom) count = fromRoom;
    CopyData(_gap, from, count);
    _gap += count;
  }
}

void c7_Column::MoveGapDown(int offset) {
  assert(offset >= 0);
  // Top down: the piece moved each time ends at the gap's start (source) and at the gap's
  // end (destination), cut so that it stays inside one segment on each side.
  while (_gap > offset) {
    int count = _gap - offset;
    int fromRoom = fSegRest(_gap - 1) + 1;
    int toRoom = fSegRest(_gap + _slack - 1) + 1;
    if (count > fromRoom) count = fromRoom;
    if (count > toRoom) count = toRoom;
    _gap -= count;
    CopyData(_gap + _slack, _gap, count);
  }
}

void c7_Column::RemoveGap() {
  if (_slack == 0) return;
  if (_gap < _size) MoveGapUp(_size);

  int index = fSegIndex(_gap);
  int rest = fSegRest(_gap);
  if (rest == 0) {
    ReleaseSegment(index);
  } else {
    if (rest + _slack > kSegMax) ReleaseSegment(index + 1);
    // The data now ends inside segment index: keep exactly its bytes.
    t7_byte* exact = NewSegment(rest);
    memcpy(exact, _segments.GetAt(index), (size_t)rest);
    ReleaseSegment(index);
    _segments.SetAt(index, exact);
  }
  _segments.SetSize(index + 1);
  _slack = 0;
}

void c7_Column::FinishSlack() {
  int gapEnd = _gap + _slack;
  if (_slack > 0 && fSegRest(gapEnd) == 0 && (long long)_size + 500 <= gapEnd) {
    // The tail behind the gap (all in the last segment) moves down to end on the
    // boundary, and its segment goes.
    int tail = _size - _gap;
    if (tail > 0) CopyData(gapEnd - tail, gapEnd, tail);
    ReleaseSegment(fSegIndex(gapEnd));
    _slack -= tail;
  }
}

t7_byte* c7_Column::CopyData(int to, int from, int count) {
  int index = fSegIndex(to);
  t7_byte* segment = (t7_byte*)_segments.GetAt(index);
  assert(segment != 0);
  if (UsesMap(segment)) {
    int length = _size + _slack - fSegOffset(index);
    if (length > kSegMax) length = kSegMax;
    t7_byte* copy = NewSegment(length);
    memcpy(copy, segment, (size_t)length);
    _segments.SetAt(index, copy);
    segment = copy;
  }
  t7_byte* dest = segment + fSegRest(to);
  if (count > 0) {
    assert(fSegRest(to) + count <= kSegMax && fSegRest(from) + count <= kSegMax);
    const t7_byte* src = (const t7_byte*)_segments.GetAt(fSegIndex(from)) + fSegRest(from);
    memmove(dest, src, (size_t)count);
  }
  return dest;
}

void c7_Column::SetupSegments() {
  assert(_segments.GetSize() == 0 && _size >= 0);
  int entries = fSegIndex(_size) + 1;
  int pieces = fSegIndex(_size) + (fSegRest(_size) != 0 ? 1 : 0);
  _segments.SetSize(entries);
  for (int i = 0; i < entries; ++i) _segments.SetAt(i, 0);
  _gap = 0;
  _slack = 0;

  int diffId = -1;
  if (_position < 0) {
    if (_persist != 0) {
      diffId = ~_position;
      int base = _persist->LookupAside(diffId);
      _position = base > 0 ? base : 0;
    } else {
      _position = 0;
    }
  }

  if (IsMapped()) {
    const t7_byte* start = _persist->KnownStrategy().MapStart() + _position;
    for (int i = 0; i < pieces; ++i) _segments.SetAt(i, (void*)(start + fSegOffset(i)));
  } else {
    c7_Strategy* strategy = Strategy();
    bool reading = _position > 0 && strategy != 0;
    for (int i = 0; i < pieces; ++i) {
      int length = (i < pieces - 1 || fSegRest(_size) == 0) ? kSegMax : fSegRest(_size);
      t7_byte* buffer = NewSegment(length);
      _segments.SetAt(i, buffer);
      if (!reading) continue;
      // A range beyond 32-bit positions cannot be in the file; a short read is left at
      // zero, and nothing after it is asked for.
      long long at = (long long)_position + fSegOffset(i);
      int got = at + length <= 0x7FFFFFFF ? strategy->DataRead((int)at, buffer, length) : -1;
      if (got < length) {
        if (got > 0)
          memset(buffer + got, 0, (size_t)(length - got));
        else
          memset(buffer, 0, (size_t)length);
        reading = false;
      }
    }
  }

  if (diffId >= 0) {
    _persist->ApplyAside(diffId, *this);
    // The bytes now differ from the stored copy at the base position.
    _dirty = true;
  }
}

void c7_Column::ReleaseSegment(int index) {
  if (index < 0 || index >= _segments.GetSize()) return;
  t7_byte* segment = (t7_byte*)_segments.GetAt(index);
  if (segment != 0 && !UsesMap(segment)) delete[] segment;
  _segments.SetAt(index, 0);
}

void c7_Column::ReleaseAllSegments() {
  for (int i = 0; i < _segments.GetSize(); ++i) ReleaseSegment(i);
  _segments.SetSize(0);
  _gap = 0;
  _slack = 0;
  if (_size == 0) _position = 0;
  _dirty = false;
}

void c7_Column::SaveNow(c7_Strategy& strategy, int position) {
  c7_ColIter iter(*this, 0, _size);
  while (iter.Next(kSegMax)) {
    strategy.DataWrite(position, iter.BufLoad(), iter.BufLen());
    if (strategy.Failure() != 0) break;
    position += iter.BufLen();
  }
}

void c7_Column::PushValue(t7_byte*& ptr, int value) {
  if (value < 0) {
    *ptr++ = 0;
    value = ~value;
  }
  unsigned bits = (unsigned)value;
  int shift = 7;
  while (shift <= 31 && (bits >> shift) != 0) shift += 7;
  while (shift != 0) {
    shift -= 7;
    t7_byte b = (t7_byte)((bits >> shift) & 0x7F);
    if (shift == 0) b |= 0x80;
    *ptr++ = b;
  }
}

int c7_Column::PullValue(const t7_byte*& ptr) {
  int value = 0;
  PullValue(ptr, 0, value);
  return value;
}

bool c7_Column::PullValue(const t7_byte*& ptr, const t7_byte* limit, int& result) {
  const t7_byte* p = ptr;
  if (limit != 0 && p >= limit) return false;
  bool negative = *p == 0;
  unsigned value = 0;  // wraps like the 32-bit arithmetic it stands for
  for (;;) {
    if (limit != 0 && p >= limit) return false;
    t7_byte b = *p++;
    value = value * 128 + b;
    if (b & 0x80) break;
  }
  ptr = p;
  value -= 128;
  result = negative ? ~(int)value : (int)value;
  return true;
}

/////////////////////////////////////////////////////////////////////////////
// c7_ColIter

c7_ColIter::c7_ColIter(c7_Column& column, int from, int to)
    : _column(column), _limit(to), _pos(from), _len(0), _ptr(0) {}

bool c7_ColIter::Advance() {
  _pos += _len;
  _len = 0;
  _ptr = 0;
  if (_pos >= _limit) return false;
  _ptr = _column.LoadNow(_pos);
  _len = _column.AvailAt(_pos);
  return true;
}

bool c7_ColIter::Next() {
  if (!Advance()) return false;
  // Join the following runs while they continue at the very next address, as
  // consecutive mapped segments do.
  while (_pos + _len < _limit) {
    const t7_byte* next = _column.LoadNow(_pos + _len);
    if (next != _ptr + _len) break;
    _len += _column.AvailAt(_pos + _len);
  }
  if (_len > _limit - _pos) _len = _limit - _pos;
  return _len > 0;
}

bool c7_ColIter::Next(int limit) {
  if (!Advance()) return false;
  if (_len > _limit - _pos) _len = _limit - _pos;
  if (_len > limit) _len = limit;
  return _len > 0;
}

t7_byte* c7_ColIter::BufSave() {
  t7_byte* p = _column.CopyNow(_pos);
  _ptr = p;
  return p;
}

/////////////////////////////////////////////////////////////////////////////
// c7_ColOfInts

c7_ColOfInts::c7_ColOfInts(c7_ColumnHost* host, int dataWidth)
    : c7_Column(host),
      _getter(0),
      _setter(0),
      _currWidth(0),
      _dataWidth(dataWidth),
      _numRows(0),
      _damaged(false) {
  assert(dataWidth == 4 || dataWidth == 8);
  memset(_item, 0, sizeof _item);
  SetAccessWidth(0);
}

void c7_ColOfInts::SetRowCount(int rows) {
  _damaged = false;
  _numRows = rows > 0 ? rows : 0;
  if (rows == 0) return;

  int size = ColSize();
  int width = rows > 0 ? CalcAccessWidth(rows, size) : -1;
  // Only widths a writer of this data width produces are taken; anything else would let
  // an accessor read or write past the value or the column.
  bool usable = width >= 0 && width <= 8 * _dataWidth;
  if (usable && _dataWidth > 4) usable = width == 0 || width == 64;
  if (usable && width >= 16) usable = size % (width / 8) == 0;
  if (!usable) {
    ReleaseAllSegments();
    _position = 0;
    _size = 0;
    _damaged = true;
    width = 0;
  }
  SetAccessWidth(width);
}

int c7_ColOfInts::CalcAccessWidth(int rows, int size) {
  static const signed char kSmall[7][6] = {
      {8, 16, 1, 32, 2, 4}, {4, 8, 1, 16, 2, 0}, {2, 4, 8, 1, 0, 16}, {2, 4, 0, 8, 1, 0},
      {1, 2, 4, 0, 8, 0},   {1, 2, 4, 0, 0, 8},  {1, 2, 0, 4, 0, 0},
  };
  if (rows <= 0 || size < 0) return rows == 0 && size == 0 ? 0 : -1;
  long long width = (long long)size * 8 / rows;
  if (rows <= 7 && size >= 1 && size <= 6) width = kSmall[rows - 1][size - 1];
  if (width > 64) return -1;
  return (width & (width - 1)) == 0 ? (int)width : -1;
}

void c7_ColOfInts::SetAccessWidth(int bits) {
  static const tGetter kGetters[] = {
      &c7_ColOfInts::Get_0b,  &c7_ColOfInts::Get_1b,  &c7_ColOfInts::Get_2b,
      &c7_ColOfInts::Get_4b,  &c7_ColOfInts::Get_8i,  &c7_ColOfInts::Get_16i,
      &c7_ColOfInts::Get_32i, &c7_ColOfInts::Get_64i, &c7_ColOfInts::Get_16r,
      &c7_ColOfInts::Get_32r, &c7_ColOfInts::Get_64r,
  };
  static const tSetter kSetters[] = {
      &c7_ColOfInts::Set_0b,  &c7_ColOfInts::Set_1b,  &c7_ColOfInts::Set_2b,
      &c7_ColOfInts::Set_4b,  &c7_ColOfInts::Set_8i,  &c7_ColOfInts::Set_16i,
      &c7_ColOfInts::Set_32i, &c7_ColOfInts::Set_64i, &c7_ColOfInts::Set_16r,
      &c7_ColOfInts::Set_32r, &c7_ColOfInts::Set_64r,
  };
  // A width outside 0..64 selects nothing sensible; callers never pass one.
  assert(bits >= 0 && bits <= 64);
  if (bits < 0 || bits > 64) bits = 0;
  int n = 0;
  while ((bits >> n) != 0) ++n;
  _currWidth = n > 0 ? 1 << (n - 1) : 0;
  if (n > 4 && _persist != 0 && _persist->KnownStrategy().BytesFlipped()) n += 3;
  _getter = kGetters[n];
  _setter = kSetters[n];
}

const void* c7_ColOfInts::Get(int index, int& length) {
  assert(0 <= index && index < _numRows);
  (this->*_getter)(index);
  length = _dataWidth;
  return _item;
}

int c7_ColOfInts::GetInt(int index) {
  int length;
  const void* item = Get(index, length);
  int value;
  memcpy(&value, item, sizeof value);
  return value;
}

namespace {

// Entries skip .. skip + count - 1 of packed kBits-bit entries at p (the lowest bits of
// each byte first) into out.  The width is fixed at compile time so that the loop over
// whole bytes needs no shift that varies.
template <int kBits>
void UnpackBits(const t7_byte* p, int skip, int count, int* __restrict out) {
  const int perByte = 8 / kBits;
  const int mask = (1 << kBits) - 1;
  int k = 0;
  // Up to the first byte boundary, one by one.
  for (; k < count && (skip + k) % perByte != 0; ++k)
    out[k] = (p[(skip + k) / perByte] >> (((skip + k) % perByte) * kBits)) & mask;
  // Whole bytes: out never overlaps the bytes (restrict), so the loop can be vectorized.
  const t7_byte* __restrict q = p + (skip + k) / perByte;
  int whole = (count - k) / perByte;
  int* __restrict to = out + k;
  for (int i = 0; i < whole; ++i)
    for (int e = 0; e < perByte; ++e) to[i * perByte + e] = (q[i] >> (e * kBits)) & mask;
  k += whole * perByte;
  q += whole;
  for (int e = 0; k < count; ++k, ++e) out[k] = (*q >> (e * kBits)) & mask;
}

}  // namespace

void c7_ColOfInts::GetInts(int first, int count, int* out) {
  assert(first >= 0 && count >= 0 && (long long)first + count <= _numRows);
  int bits = _currWidth;
  bool reversed = _getter == &c7_ColOfInts::Get_16r || _getter == &c7_ColOfInts::Get_32r ||
                  _getter == &c7_ColOfInts::Get_64r;
  if (bits == 0 || reversed) {
    // Width 0 reads zeros; another byte order is rare enough for the entry-wise path.
    for (int k = 0; k < count; ++k) out[k] = GetInt(first + k);
    return;
  }
  // Pieces of at most kChunk bytes, each fetched once (a copy only when a piece spans
  // two segments), then decoded with the width fixed for the whole piece.
  const int kChunk = 4096;
  c7_Bytes buffer;
  int size = ColSize();
  if (bits < 8) {
    int shift = bits == 1 ? 3 : bits == 2 ? 2 : 1;  // log2 of the entries per byte
    long long index = first, end = (long long)first + count;
    while (index < end) {
      int byte = (int)(index >> shift);
      int bytes = (int)(((end - 1) >> shift) - byte + 1);
      if (bytes > kChunk) bytes = kChunk;
      if (byte >= size) break;
      if (bytes > size - byte) bytes = size - byte;
      const t7_byte* p = FetchBytes(byte, bytes, buffer, false);
      long long stop = ((long long)byte + bytes) << shift;
      if (stop > end) stop = end;
      int skip = (int)(index - ((long long)byte << shift));
      int entries = (int)(stop - index);
      switch (bits) {
        case 1: UnpackBits<1>(p, skip, entries, out); break;
        case 2: UnpackBits<2>(p, skip, entries, out); break;
        default: UnpackBits<4>(p, skip, entries, out); break;
      }
      out += entries;
      index = stop;
    }
    for (; index < end; ++index) *out++ = 0;
    return;
  }
  int width = bits / 8;
  int done = 0;
  while (done < count) {
    long long offset = (long long)(first + done) * width;
    int entries = count - done < kChunk / width ? count - done : kChunk / width;
    if (offset + (long long)entries * width > size) {
      entries = offset >= size ? 0 : (int)((size - offset) / width);
      if (entries == 0) break;
    }
    const t7_byte* p = FetchBytes((int)offset, entries * width, buffer, false);
    switch (width) {
      case 1:
        for (int k = 0; k < entries; ++k) out[k] = (signed char)p[k];
        break;
      case 2:
        for (int k = 0; k < entries; ++k) {
          int16_t half;
          memcpy(&half, p + 2 * k, 2);
          out[k] = half;
        }
        break;
      default:  // 32 bits, or the first 4 bytes of a 64-bit entry, as GetInt reads them
        for (int k = 0; k < entries; ++k) memcpy(out + k, p + (size_t)k * width, 4);
        break;
    }
    out += entries;
    done += entries;
  }
  for (; done < count; ++done) *out++ = 0;
}

namespace {

const uint64_t kLow4 = 0x0F0F0F0F0F0F0F0FULL;
const uint64_t kLow2 = 0x3333333333333333ULL;
const uint64_t kLow8 = 0x00FF00FF00FF00FFULL;
const uint64_t kLow16 = 0x0000FFFF0000FFFFULL;

uint64_t LoadWord(const t7_byte* p) {
  uint64_t word;
  memcpy(&word, p, 8);
  return word;
}

// The sum of every kBits-bit field (1, 2 or 4 bits) in the bytes [p, p + n), n at most
// 4096.  Sub-byte fields are unsigned, so the sum needs no sign check.  Eight bytes at a
// time: the fields of a word are added into byte lanes, at most eight words are
// gathered in them (a lane then holds at most 8 * 30 < 256), and they are then added
// into 16-bit lanes, which 4096 bytes fill to at most 64 * 480 < 65536.
template <int kBits>
long long SumFields(const t7_byte* p, int n) {
  assert(n <= 4096);
  long long total = 0;
  int i = 0;
  if (kBits == 1) {
    for (; i + 8 <= n; i += 8) total += __builtin_popcountll(LoadWord(p + i));
  } else {
    uint64_t wide = 0;
    while (i + 8 <= n) {
      uint64_t lanes = 0;
      int stop = n - i >= 64 ? i + 64 : i + (n - i) / 8 * 8;
      for (; i < stop; i += 8) {
        uint64_t word = LoadWord(p + i);
        if (kBits == 2) word = (word & kLow2) + ((word >> 2) & kLow2);  // 4-bit lanes <= 6
        lanes += (word & kLow4) + ((word >> 4) & kLow4);                // byte lanes <= 30
      }
      wide += (lanes & kLow8) + ((lanes >> 8) & kLow8);
    }
    wide = (wide & kLow16) + ((wide >> 16) & kLow16);
    total = (long long)((wide & 0xFFFFFFFFULL) + (wide >> 32));
  }
  const int mask = (1 << kBits) - 1;
  for (; i < n; ++i)
    for (int e = 0; e < 8; e += kBits) total += (p[i] >> e) & mask;
  return total;
}

// The sum of the n / kBytes signed entries of kBytes bytes (1, 2 or 4, machine order) at
// p into *total; false when one is negative.  The sign bits are gathered with an or and
// tested once, so that the loop has no branch on the values.  Entries of one and two
// bytes are added in the lanes of a word: 16-bit lanes take at most 128 words of 8-bit
// entries (128 * 510 < 65536) before they are folded into 32-bit lanes, and 32-bit lanes
// of 16-bit entries hold the sum of up to 2^15 words.
template <int kBytes>
bool SumEntries(const t7_byte* p, int n, long long* total) {
  long long sum = 0;
  int i = 0;
  if (kBytes == 4) {
    int signs = 0;
    for (; i + 4 <= n; i += 4) {
      int value;
      memcpy(&value, p + i, 4);
      signs |= value;
      sum += value;
    }
    *total = sum;
    return signs >= 0;
  }
  const uint64_t signMask = kBytes == 1 ? 0x8080808080808080ULL : 0x8000800080008000ULL;
  uint64_t signs = 0;
  while (i + 8 <= n) {
    uint64_t lanes = 0;
    int stop = n - i >= 1024 ? i + 1024 : i + (n - i) / 8 * 8;
    for (; i < stop; i += 8) {
      uint64_t word = LoadWord(p + i);
      signs |= word;
      if (kBytes == 1)
        lanes += (word & kLow8) + ((word >> 8) & kLow8);
      else
        lanes += (word & kLow16) + ((word >> 16) & kLow16);
    }
    if (kBytes == 1) lanes = (lanes & kLow16) + ((lanes >> 16) & kLow16);
    sum += (long long)((lanes & 0xFFFFFFFFULL) + (lanes >> 32));
  }
  for (; i + kBytes <= n; i += kBytes) {
    if (kBytes == 1) {
      signs |= p[i];
      sum += p[i];
    } else {
      uint16_t half;
      memcpy(&half, p + i, 2);
      signs |= half;
      sum += half;
    }
  }
  *total = sum;
  return (signs & signMask) == 0;
}

}  // namespace

bool c7_ColOfInts::SumInts(int count, long long limit, long long* sum) {
  return SumInts(0, count, limit, sum);
}

bool c7_ColOfInts::SumInts(int first, int count, long long limit, long long* sum) {
  assert(first >= 0 && count >= 0 && (long long)first + count <= _numRows);
  *sum = 0;
  int bits = _currWidth;
  bool direct = _getter == &c7_ColOfInts::Get_1b || _getter == &c7_ColOfInts::Get_2b ||
                _getter == &c7_ColOfInts::Get_4b || _getter == &c7_ColOfInts::Get_8i ||
                _getter == &c7_ColOfInts::Get_16i || _getter == &c7_ColOfInts::Get_32i;
  int piece[1024];
  long long end = (long long)first + count;
  if (!direct) {
    // Width 0, 64 bits or another byte order: entry by entry through GetInts.
    for (long long at = first; at < end;) {
      int n = end - at < 1024 ? (int)(end - at) : 1024;
      GetInts((int)at, n, piece);
      int signs = 0;
      long long part = 0;
      for (int k = 0; k < n; ++k) {
        signs |= piece[k];
        part += piece[k];
      }
      if (signs < 0) return false;
      *sum += part;
      if (*sum > limit) return true;
      at += n;
    }
    return true;
  }
  // The entries in whole bytes are summed straight from the column's bytes; with
  // entries narrower than a byte, those that share a byte with entries outside the
  // range come through GetInts (they are unsigned).
  int perByte = bits < 8 ? 8 / bits : 1;
  int width = bits < 8 ? 1 : bits / 8;
  int shift = perByte == 8 ? 3 : perByte == 4 ? 2 : perByte == 2 ? 1 : 0;  // log2(perByte)
  long long wholeFrom = ((long long)first + perByte - 1) >> shift;
  long long wholeTo = end >> shift;
  if (bits < 8) {
    // Fields before the first whole byte and after the last one (all of them when the
    // range lies within one byte).
    int lead = count, trail = 0;
    if (wholeTo >= wholeFrom) {
      lead = (int)(wholeFrom * perByte - first);
      trail = (int)(end - wholeTo * perByte);
    } else {
      wholeTo = wholeFrom;
    }
    GetInts(first, lead, piece);
    GetInts((int)(end - trail), trail, piece + lead);
    for (int k = 0; k < lead + trail; ++k) *sum += piece[k];
  }
  // Bytes the column lacks read as 0.
  long long from = wholeFrom * width, to = wholeTo * width;
  if (to > ColSize()) to = ColSize();
  c7_Bytes buffer;
  for (long long at = from; at < to;) {
    // Pieces end at segment boundaries, so that a piece of a clean column is not copied.
    long long stop = ((at >> kSegBits) + 1) << kSegBits;
    if (stop > to) stop = to;
    // Entries never span a segment boundary (their width divides it), so only a last
    // entry cut short by the column's size is left out: it reads 0.
    int n = (int)(stop - at);
    n &= ~(width - 1);
    if (n == 0) break;
    const t7_byte* p = FetchBytes((int)at, n, buffer, false);
    long long part = 0;
    bool ok = true;
    switch (bits) {
      case 1: part = SumFields<1>(p, n); break;
      case 2: part = SumFields<2>(p, n); break;
      case 4: part = SumFields<4>(p, n); break;
      case 8: ok = SumEntries<1>(p, n, &part); break;
      case 16: ok = SumEntries<2>(p, n, &part); break;
      default: ok = SumEntries<4>(p, n, &part); break;
    }
    if (!ok) return false;
    *sum += part;
    if (*sum > limit) return true;
    at += n;
  }
  return true;
}

namespace {

// The first width bytes of bytes in an 8-byte buffer, zero-padded.
void CopyValue(const c7_Bytes& bytes, int width, t7_byte value[8]) {
  memset(value, 0, 8);
  int given = bytes.Size() < width ? bytes.Size() : width;
  if (given > 0) memcpy(value, bytes.Contents(), (size_t)given);
}

}  // namespace

int c7_ColOfInts::WidthFor(const t7_byte* value) const {
  if (_dataWidth > 4) {
    // 8-byte columns are at 0 or 64 bits, and any value but 0 takes 64.
    for (int i = 0; i < 8; ++i)
      if (value[i] != 0) return 64;
    return _currWidth;
  }
  int low;
  memcpy(&low, value, sizeof low);
  int bits = fBitsNeeded(low);
  return bits > _currWidth ? bits : _currWidth;
}

bool c7_ColOfInts::CanSet(const c7_Bytes& bytes) const {
  // Up to this many rows every width fits; beyond, the width the value needs decides.
  if (_numRows <= kMaxBytes / 8) return true;
  t7_byte value[8];
  CopyValue(bytes, _dataWidth, value);
  return fBytesFor(_numRows, WidthFor(value)) <= kMaxBytes;
}

bool c7_ColOfInts::CanInsert(const c7_Bytes& bytes, int count) const {
  if (count <= 0) return true;
  if (count > INT_MAX - _numRows) return false;
  int rows = _numRows + count;
  if (rows <= kMaxBytes / 8) return true;
  t7_byte value[8];
  CopyValue(bytes, _dataWidth, value);
  return fBytesFor(rows, WidthFor(value)) <= kMaxBytes;
}

void c7_ColOfInts::Set(int index, const c7_Bytes& bytes) {
  assert(0 <= index && index < _numRows);
  // A value too wide for this many rows is dropped before the accessor stores any part
  // of it.  Tables small enough for every width pay one comparison.
  if (_numRows > kMaxBytes / 8 && !CanSet(bytes)) return;
  // A private copy: the value may live in the item buffer, which widening reuses.
  t7_byte value[8];
  CopyValue(bytes, _dataWidth, value);

  bool fits = (this->*_setter)(index, value);
  // Width 0 tests only the low 4 bytes; an 8-byte value fits only when all are zero.
  bool wide = _dataWidth > 4 && _currWidth == 0;
  if (fits && !(wide && (value[4] | value[5] | value[6] | value[7]) != 0)) return;

  int bits;
  if (wide) {
    // 8-byte columns go straight to 64 bits.  The room is sized for 64 bits too: sizing
    // it for the low half's needs would leave the 64-bit accessors writing past the end.
    bits = 64;
  } else {
    int low;
    memcpy(&low, value, sizeof low);
    bits = fBitsNeeded(low);
    if (_currWidth >= bits) return;
  }

  long long needed = fBytesFor(_numRows, bits);
  assert(needed <= kMaxBytes);  // CanSet held
  if (_currWidth == 0 && ColSize() > 0) {
    // Width 0 means every entry is 0 whatever bytes are there (only a damaged file
    // leaves any): start from zeros.
    RemoveData(0, ColSize());
  }
  if (ColSize() < needed)
    InsertData(ColSize(), (int)needed - ColSize(), _currWidth == 0);
  else if (bits > 8 && ColSize() > needed)
    RemoveData((int)needed, ColSize() - (int)needed);  // keeps multi-byte entries aligned
  if (bits > 8) RemoveGap();

  if (_currWidth == 0) {
    SetAccessWidth(bits);
  } else {
    tGetter oldGetter = _getter;
    SetAccessWidth(bits);
    // Downward, so that no wider entry overwrites a narrower one not yet read.
    for (int row = _numRows - 1; row >= 0; --row) {
      (this->*oldGetter)(row);
      (this->*_setter)(row, _item);
    }
  }
  (this->*_setter)(index, value);
}

void c7_ColOfInts::SetInt(int index, int value) {
  long long wide = value;
  t7_byte bytes[8];
  if (_dataWidth > 4)
    memcpy(bytes, &wide, 8);
  else
    memcpy(bytes, &value, 4);
  Set(index, c7_Bytes(bytes, _dataWidth));
}

void c7_ColOfInts::Insert(int index, const c7_Bytes& bytes, int count) {
  if (count <= 0) return;
  assert(CanInsert(bytes, count));
  bool zero = true;
  const t7_byte* value = bytes.Contents();
  int given = bytes.Size() < _dataWidth ? bytes.Size() : _dataWidth;
  for (int i = 0; i < given; ++i) zero = zero && value[i] == 0;
  if (zero) {
    ResizeData(index, count, true);
    return;
  }
  ResizeData(index, count, false);
  for (int i = 0; i < count; ++i) Set(index + i, bytes);
}

void c7_ColOfInts::Remove(int index, int count) {
  if (count > 0) ResizeData(index, -count, false);
}

void c7_ColOfInts::ResizeData(int index, int delta, bool clear) {
  _numRows += delta;
  assert(_numRows >= 0);

  if (_currWidth == 0 || _currWidth >= 8) {
    int bytesPer = _currWidth / 8;
    if (bytesPer == 0) return;
    if (delta > 0)
      InsertData(index * bytesPer, delta * bytesPer, clear);
    else if (delta < 0)
      RemoveData(index * bytesPer, -delta * bytesPer);
    return;
  }

  int shift = _currWidth == 1 ? 3 : _currWidth == 2 ? 2 : 1;  // 2^shift entries per byte
  int mask = (1 << shift) - 1;
  if (delta > 0) {
    // Whole new bytes open up to mask slots more than delta, closed again by the move
    // below, which names them by row number: when they would run past the largest row
    // number, all but the last few rows go in first, then those few, which fill whole
    // bytes (8 rows are 1, 2 or 4 bytes) and need no move.
    long long opened = (((long long)delta + mask) >> shift) << shift;
    const int wholeBytesRows = 8;
    if (delta > wholeBytesRows && (long long)_numRows - delta + opened > INT_MAX) {
      _numRows -= delta;
      ResizeData(index, delta - wholeBytesRows, clear);
      ResizeData(index, wholeBytesRows, clear);
      return;
    }
    int newBytes = (int)(opened >> shift);
    int byteIndex = index >> shift;
    InsertData(byteIndex, newBytes, clear);
    int before = index & mask;
    if (before != 0) {
      // The entries of the split byte that precede index go to the first new byte; the
      // old byte, now newBytes further up, keeps only the entries from index on.
      t7_byte lowMask = (t7_byte)((1 << (before * _currWidth)) - 1);
      t7_byte* old = CopyNow(byteIndex + newBytes);
      t7_byte low = *old & lowMask;
      *old &= (t7_byte)~lowMask;
      *CopyNow(byteIndex) = low;
    }
    // Whole bytes opened newBytes << shift slots; the surplus beyond delta is closed by
    // the move below.
    index += delta;
    delta = (int)(delta - opened);
  }
  if (delta < 0) {
    for (int row = index; row < _numRows; ++row) {
      (this->*_getter)(row - delta);
      (this->*_setter)(row, _item);
    }
  }
  FixSize(false);
}

void c7_ColOfInts::FixSize(bool useFakeSize) {
  // Rows 1..4 of 4, 2 and 1 bits: sizes no other width gives for that row count.
  static const signed char kFake[3][4] = {{6, 1, 2, 2}, {5, 5, 1, 1}, {3, 3, 4, 5}};
  long long needed = fBytesFor(_numRows, _currWidth);
  if (useFakeSize && _numRows >= 1 && _numRows <= 4 && _currWidth >= 1 && _currWidth <= 4) {
    int row = _currWidth == 4 ? 0 : _currWidth == 2 ? 1 : 2;
    needed = kFake[row][_numRows - 1];
  }
  assert(needed <= kMaxBytes);
  int size = ColSize();
  if (size > needed)
    RemoveData((int)needed, size - (int)needed);
  else if (size < needed)
    InsertData(size, (int)needed - size, true);
}

int c7_ColOfInts::ItemSize(int) { return _currWidth >= 8 ? _currWidth / 8 : -_currWidth; }

int c7_ColOfInts::DoCompare(const c7_Bytes& a, const c7_Bytes& b) {
  int x = 0, y = 0;
  memcpy(&x, a.Contents(), (size_t)(a.Size() < 4 ? (a.Size() > 0 ? a.Size() : 0) : 4));
  memcpy(&y, b.Contents(), (size_t)(b.Size() < 4 ? (b.Size() > 0 ? b.Size() : 0) : 4));
  return x < y ? -1 : x > y ? 1 : 0;
}

void c7_ColOfInts::FlipBytes() {
  if (_currWidth <= 8) return;
  int entry = _currWidth / 8;
  long long span = (long long)_numRows * entry;
  int end = span < ColSize() ? (int)span : ColSize();
  // Entries never straddle a segment or the gap, so every piece holds whole entries.
  c7_ColIter iter(*this, 0, end);
  while (iter.Next(kSegMax)) {
    t7_byte* p = iter.BufSave();
    for (int at = 0; at + entry <= iter.BufLen(); at += entry) {
      for (int lo = at, hi = at + entry - 1; lo < hi; ++lo, --hi) {
        t7_byte t = p[lo];
        p[lo] = p[hi];
        p[hi] = t;
      }
    }
  }
}

int c7_ColOfInts::fBitsNeeded(int value) {
  static const signed char kSmall[16] = {0, 1, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  if ((value & ~15) == 0) return kSmall[value];
  if (value < 0) value = ~value;
  return value < 128 ? 8 : value < 32768 ? 16 : 32;
}

// Read accessors: widths up to 16 bits leave a 32-bit value in the item buffer; 32 and
// 64 bits copy the entry as it is (reversed when the file's byte order is the other one).

void c7_ColOfInts::Get_0b(int) { memset(_item, 0, sizeof _item); }

void c7_ColOfInts::Get_1b(int index) {
  int value = (*LoadNow(index >> 3) >> (index & 7)) & 1;
  memcpy(_item, &value, 4);
}

void c7_ColOfInts::Get_2b(int index) {
  int value = (*LoadNow(index >> 2) >> ((index & 3) << 1)) & 3;
  memcpy(_item, &value, 4);
}

void c7_ColOfInts::Get_4b(int index) {
  int value = (*LoadNow(index >> 1) >> ((index & 1) << 2)) & 15;
  memcpy(_item, &value, 4);
}

void c7_ColOfInts::Get_8i(int index) {
  int value = (signed char)*LoadNow(index);
  memcpy(_item, &value, 4);
}

void c7_ColOfInts::Get_16i(int index) {
  int16_t half;
  memcpy(&half, LoadNow(index * 2), 2);
  int value = half;
  memcpy(_item, &value, 4);
}

void c7_ColOfInts::Get_32i(int index) { memcpy(_item, LoadNow(index * 4), 4); }

void c7_ColOfInts::Get_64i(int index) { memcpy(_item, LoadNow(index * 8), 8); }

void c7_ColOfInts::Get_16r(int index) {
  const t7_byte* p = LoadNow(index * 2);
  t7_byte swapped[2] = {p[1], p[0]};
  int16_t half;
  memcpy(&half, swapped, 2);
  int value = half;
  memcpy(_item, &value, 4);
}

void c7_ColOfInts::Get_32r(int index) {
  const t7_byte* p = LoadNow(index * 4);
  for (int i = 0; i < 4; ++i) _item[i] = p[3 - i];
}

void c7_ColOfInts::Get_64r(int index) {
  const t7_byte* p = LoadNow(index * 8);
  for (int i = 0; i < 8; ++i) _item[i] = p[7 - i];
}

// Write accessors store the value's low bits even when they report that it does not fit.

namespace {

inline int LowInt(const t7_byte* item) {
  int value;
  memcpy(&value, item, sizeof value);
  return value;
}

}  // namespace

bool c7_ColOfInts::Set_0b(int, const t7_byte* item) { return LowInt(item) == 0; }

bool c7_ColOfInts::Set_1b(int index, const t7_byte* item) {
  int value = LowInt(item);
  int bit = index & 7;
  t7_byte* p = CopyNow(index >> 3);
  *p = (t7_byte)((*p & ~(1 << bit)) | ((value & 1) << bit));
  return (unsigned)value < 2;
}

bool c7_ColOfInts::Set_2b(int index, const t7_byte* item) {
  int value = LowInt(item);
  int bit = (index & 3) << 1;
  t7_byte* p = CopyNow(index >> 2);
  *p = (t7_byte)((*p & ~(3 << bit)) | ((value & 3) << bit));
  return (unsigned)value < 4;
}

bool c7_ColOfInts::Set_4b(int index, const t7_byte* item) {
  int value = LowInt(item);
  int bit = (index & 1) << 2;
  t7_byte* p = CopyNow(index >> 1);
  *p = (t7_byte)((*p & ~(15 << bit)) | ((value & 15) << bit));
  return (unsigned)value < 16;
}

bool c7_ColOfInts::Set_8i(int index, const t7_byte* item) {
  int value = LowInt(item);
  *CopyNow(index) = (t7_byte)value;
  return value == (signed char)value;
}

bool c7_ColOfInts::Set_16i(int index, const t7_byte* item) {
  int value = LowInt(item);
  int16_t half = (int16_t)value;
  memcpy(CopyNow(index * 2), &half, 2);
  return value == half;
}

bool c7_ColOfInts::Set_32i(int index, const t7_byte* item) {
  memcpy(CopyNow(index * 4), item, 4);
  return true;
}

bool c7_ColOfInts::Set_64i(int index, const t7_byte* item) {
  memcpy(CopyNow(index * 8), item, 8);
  return true;
}

bool c7_ColOfInts::Set_16r(int index, const t7_byte* item) {
  int value = LowInt(item);
  int16_t half = (int16_t)value;
  t7_byte bytes[2];
  memcpy(bytes, &half, 2);
  t7_byte* p = CopyNow(index * 2);
  p[0] = bytes[1];
  p[1] = bytes[0];
  return value == half;
}

bool c7_ColOfInts::Set_32r(int index, const t7_byte* item) {
  t7_byte* p = CopyNow(index * 4);
  for (int i = 0; i < 4; ++i) p[i] = item[3 - i];
  return true;
}

bool c7_ColOfInts::Set_64r(int index, const t7_byte* item) {
  t7_byte* p = CopyNow(index * 8);
  for (int i = 0; i < 8; ++i) p[i] = item[7 - i];
  return true;
}

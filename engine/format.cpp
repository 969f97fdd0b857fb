// format.cpp -- the column formats: fixed-width values, bytes and strings, subviews.
//
// Bytes read from a datafile are untrusted.  A column whose references do not fit its
// row count is loaded empty (fixed-width: 0 in every row; bytes: empty values; subviews:
// none), and nothing is allocated per row that the stored bytes cannot account for: a
// table of empty values costs nothing per row, memo items are kept sparse, and a subview
// column needs two stored bytes per row.

#include "format.h"

#include <assert.h>
#include <limits.h>
#include <string.h>

#include <vector>

#include "bisect.h"
#include "persist.h"

namespace {

// The empty text returned for empty values; one zero byte, so it also serves as the
// empty string.
const char kEmptyText[1] = {0};

// Reads the first sizeof(T) bytes of a value (fewer when the value is shorter, the rest
// zero), without alignment assumptions.
template <class T>
T ReadAs(const c7_Bytes& value) {
  T result;
  if (value.Size() >= (int)sizeof result) {
    // The usual case, a copy of fixed size that compiles to one load.
    memcpy(&result, value.Contents(), sizeof result);
    return result;
  }
  memset(&result, 0, sizeof result);
  if (value.Size() > 0) memcpy(&result, value.Contents(), value.Size());
  return result;
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Leaves a column empty and clean, with no stored copy.
void MakeEmpty(c7_Column& column) {
  if (column.ColSize() == 0 && column.Position() == 0 && !column.IsDirty()) return;
  column.SetLocation(0, 0);
  column.ReleaseAllSegments();
}

// The number of bytes of the datafile a column could lie in, or -1 when unknown.
long long DataBytes(const c7_Column& column) {
  c7_Strategy* strategy = column.Strategy();
  if (strategy == 0) return -1;
  long long size = strategy->FileSize();
  if (size < 0) return -1;
  return size - strategy->BaseOffset();
}

// Whether the location an old-format reader gave a column lies inside the datafile; a
// column that does not is left empty.
bool CheckOldLocation(c7_Column& column) {
  if (column.ColSize() == 0) return true;
  long long bytes = DataBytes(column);
  bool ok = column.ColSize() > 0 && column.Position() > 0 && bytes >= 0 &&
            (long long)column.Position() + column.ColSize() <= bytes;
  if (!ok) MakeEmpty(column);
  return ok;
}

// Whether a stored integer column whose row count was just set holds usable non-zero
// values: a width its size fits, and not width 0 (whose bytes no writer produces; such a
// size is also far too short to describe the rows).
bool HoldsValues(const c7_ColOfInts& column) {
  return column.ColSize() > 0 && !column.IsDamaged() && column.AccessWidth() > 0;
}

// Whether two columns hold the same bytes.
bool SameBytes(c7_Column& a, c7_Column& b) {
  int size = a.ColSize();
  if (size != b.ColSize()) return false;
  if (size == 0) return true;
  c7_Bytes bufA, bufB;
  const t7_byte* pa = a.FetchBytes(0, size, bufA, false);
  const t7_byte* pb = b.FetchBytes(0, size, bufB, false);
  return memcmp(pa, pb, size) == 0;
}

// Replaces the content of to by that of from (to becomes dirty).
void CopyContent(c7_Column& to, c7_Column& from) {
  int size = from.ColSize();
  to.SetBuffer(size);
  if (size > 0) {
    c7_Bytes buf;
    const t7_byte* p = from.FetchBytes(0, size, buf, false);
    to.StoreBytes(0, c7_Bytes(p, size));
  }
}

// Drops a column's pointers into the file mapping.  A clean column simply releases its
// segments and reloads later; a dirty one holds edits that exist nowhere else, so its
// mapped segments are replaced by private copies instead.  A mapped segment may lie
// wholly inside the gap (it then holds no byte of the column), so the gap goes first,
// while the mapping is still the current one: afterwards every segment holds bytes of
// the column at the same logical offsets.
void DropMapping(c7_Column& column) {
  if (!column.IsDirty()) {
    column.ReleaseAllSegments();
    return;
  }
  bool mapped = false;
  for (int i = 0; i < column.NumSegments() && !mapped; ++i)
    mapped = column.Segment(i) != 0 && column.UsesMap(column.Segment(i));
  if (!mapped) return;
  column.RemoveGap();
  for (int i = 0; i < column.NumSegments(); ++i) {
    const t7_byte* segment = column.Segment(i);
    int logical = c7_Column::fSegOffset(i);
    if (segment != 0 && column.UsesMap(segment) && logical < column.ColSize())
      column.CopyNow(logical);
  }
}

// A value as it was given, or, once UseBuffer has been called, the first bytes of a
// buffer of N bytes held here: what the two value guards below have in common.
template <int N>
class HeldValue {
 public:
  const c7_Bytes& Get() const { return *_value; }

 protected:
  explicit HeldValue(const c7_Bytes& value) : _value(&value) {}
  // From now on Get() is the first length bytes of _buffer.
  void UseBuffer(int length) {
    assert(length <= N);
    _copy = c7_Bytes(_buffer, length);
    _value = &_copy;
  }

  t7_byte _buffer[N];

 private:
  HeldValue(const HeldValue&);
  HeldValue& operator=(const HeldValue&);

  c7_Bytes _copy;
  const c7_Bytes* _value;
};

// A value safe to store into the column it may have been read from: values of 1 to 4096
// bytes may point into a segment that the store moves, so they are copied to the stack
// first.  Longer values never point into a private segment (they span several segments,
// and reads of such values are copies) and are used as they are.
class SafeValue : public HeldValue<4096> {
 public:
  explicit SafeValue(const c7_Bytes& value) : HeldValue(value) {
    int n = value.Size();
    if (n >= 1 && n <= (int)sizeof _buffer) {
      memcpy(_buffer, value.Contents(), n);
      UseBuffer(n);
    }
  }
};

// A fixed-width value padded with zeros to at least width bytes (at most 8).
class PaddedValue : public HeldValue<8> {
 public:
  PaddedValue(const c7_Bytes& value, int width) : HeldValue(value) {
    if (value.Size() < width) {
      memset(_buffer, 0, sizeof _buffer);
      if (value.Size() > 0) memcpy(_buffer, value.Contents(), value.Size());
      UseBuffer(width);
    }
  }
};

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// Free functions

c7_Handler* f7_CreateFormat(const c7_Property& prop, c7_HandlerSeq& owner) {
  switch (prop.Type()) {
    case 'B': return new c7_FormatB(prop, owner);
    case 'D': return new c7_FormatD(prop, owner);
    case 'F': return new c7_FormatF(prop, owner);
    case 'I': return new c7_FormatX(prop, owner);
    case 'L': return new c7_FormatL(prop, owner);
    case 'S': return new c7_FormatS(prop, owner);
    case 'V': return new c7_FormatV(prop, owner);
  }
  return new c7_FormatX(c7_IntProp(prop.Name()), owner);
}

int f7_ClearFormat(char type) {
  switch (type) {
    case 'L':
    case 'D': return 8;
    case 'I':
    case 'F': return 4;
    case 'V': return (int)sizeof(c7_Sequence*);
    case 'S': return 1;
  }
  return 0;
}

namespace {

// ASCII case folding as strcasecmp does it in the C locale: A-Z to a-z, every other byte
// itself.  A table, so that comparing strings costs no branch per byte for the folding.
struct FoldTable {
  t7_byte to[256];
  constexpr FoldTable() : to() {
    for (int c = 0; c < 256; ++c) to[c] = (t7_byte)(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
};
constexpr FoldTable kFold;

// The first 8 bytes of p[0, length) as one big-endian number, missing bytes as zeros, so
// that numbers order as the byte strings do on those bytes.
unsigned long long BigEndianPrefix(const t7_byte* p, int length) {
  unsigned long long key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | (i < length ? p[i] : 0);
  return key;
}

// The bits of a signed value moved so that unsigned order is signed order.
unsigned long long SignedKey(long long value) {
  return (unsigned long long)value ^ 0x8000000000000000ull;
}

// The bits of a double (not a NaN) moved so that unsigned order is numeric order: -0.0
// takes the key of 0.0, since the two compare equal.
unsigned long long DoubleKey(double value) {
  if (value == 0) value = 0;
  unsigned long long bits;
  memcpy(&bits, &value, sizeof bits);
  return (bits & 0x8000000000000000ull) != 0 ? ~bits : bits | 0x8000000000000000ull;
}

}  // namespace

t7_SortKeyKind f7_SortKeyFormat(char type, const c7_Bytes& value, unsigned long long& key) {
  key = 0;
  switch (type) {
    case 'B': key = BigEndianPrefix(value.Contents(), value.Size()); return kSortKeyPrefix;
    case 'S': {
      // Folded bytes up to the string's end (its first zero byte, or the value's end).
      const t7_byte* p = value.Contents();
      int length = value.Size();
      for (int i = 0; i < 8; ++i) {
        t7_byte c = i < length ? kFold.to[p[i]] : 0;
        if (c == 0) {
          if (i > 0) key <<= 8 * (8 - i);  // a whole-width shift is undefined; 0 stays 0
          return kSortKeyExact;
        }
        key = key << 8 | c;
      }
      return kSortKeyPrefix;
    }
    case 'I': key = SignedKey(ReadAs<int>(value)); return kSortKeyExact;
    case 'L': key = SignedKey(ReadAs<long long>(value)); return kSortKeyExact;
    case 'F': {
      float x = ReadAs<float>(value);
      if (x != x) return kNoSortKey;
      key = DoubleKey(x);  // every float is exactly a double, and orders as one
      return kSortKeyExact;
    }
    case 'D': {
      double x = ReadAs<double>(value);
      if (x != x) return kNoSortKey;
      key = DoubleKey(x);
      return kSortKeyExact;
    }
  }
  return kNoSortKey;
}

int f7_CompareFormat(char type, const c7_Bytes& a, const c7_Bytes& b) {
  switch (type) {
    case 'B': return c7_FormatB::DoCompare(a, b);
    case 'D': return c7_FormatD::DoCompare(a, b);
    case 'F': return c7_FormatF::DoCompare(a, b);
    case 'I': return c7_FormatX::DoCompare(a, b);
    case 'L': return c7_FormatL::DoCompare(a, b);
    case 'S': return c7_FormatS::DoCompare(a, b);
    case 'V': return c7_FormatV::DoCompare(a, b);
  }
  return 0;
}

bool c7_FormatHandler::IsPersistent() const { return _owner.Persist() != 0; }

/////////////////////////////////////////////////////////////////////////////
// c7_FormatX and the other fixed-width formats

c7_FormatX::c7_FormatX(const c7_Property& prop, c7_HandlerSeq& seq, int width)
    : c7_FormatHandler(prop, seq), _data(seq.Persist(), width) {}

c7_FormatX::~c7_FormatX() {}

void c7_FormatX::Define(int rows, const t7_byte** ptr) { DefineFrom(rows, ptr, 0); }

bool c7_FormatX::DefineFrom(int rows, const t7_byte** ptr, const t7_byte* limit) {
  bool wide = _data.DataWidth() == 8;
  bool ok = true;
  if (ptr != 0 && *ptr != 0) {
    ok = _data.PullLocation(*ptr, limit);
  } else {
    // An empty column; 8-byte values are kept at 64 bits from the start.
    MakeEmpty(_data);
    if (wide && rows > 0) {
      // More rows than 64-bit entries can hold leave the column damaged, at width 0.
      if (c7_ColOfInts::fBytesFor(rows, 64) > c7_Column::kMaxBytes) {
        LeaveZeros(rows);
        return false;
      }
      _data.InsertData(0, rows * 8, true);
    }
  }
  if (rows > 0) {
    // The stored size must give a width this column can hold for the row count (bytes
    // at width 0 are a size no writer produces).
    _data.SetRowCount(rows);
    if (_data.IsDamaged() || (_data.AccessWidth() == 0 && _data.ColSize() > 0)) ok = false;
  } else {
    if (_data.ColSize() > 0) ok = false;
    _data.SetRowCount(0);
    _data.SetAccessWidth(wide ? 64 : 0);
  }
  if (!ok) LeaveZeros(rows);
  return ok;
}

void c7_FormatX::LeaveZeros(int rows) {
  // No bytes at width 0: every entry of every row reads 0, however many rows the owner
  // has, and the first value stored widens the column.
  MakeEmpty(_data);
  _data.SetAccessWidth(0);
  _data.SetRowCount(rows > 0 ? rows : 0);
}

void c7_FormatX::FlipBytes() { _data.FlipBytes(); }

void c7_FormatX::Commit(c7_SaveContext& ctx) {
  _data.FixSize(true);
  ctx.CommitColumn(_data);
}

void c7_FormatX::OldDefine(char, c7_Persist& persist) {
  persist.FetchOldLocation(_data);
  CheckOldLocation(_data);
  int rows = Owner().NumRows();
  _data.SetRowCount(rows);
  if (rows <= 0 || _data.IsDamaged() || (_data.AccessWidth() == 0 && _data.ColSize() > 0))
    LeaveZeros(rows);
}

int c7_FormatX::ItemSize(int index) { return _data.ItemSize(index); }

const void* c7_FormatX::Get(int index, int& length) { return _data.Get(index, length); }

void c7_FormatX::Set(int index, const c7_Bytes& value) {
  PaddedValue padded(value, _data.DataWidth());
  _data.Set(index, padded.Get());
}

void c7_FormatX::Insert(int index, const c7_Bytes& value, int count) {
  if (count <= 0) return;
  PaddedValue padded(value, _data.DataWidth());
  _data.Insert(index, padded.Get(), count);
}

void c7_FormatX::Remove(int index, int count) {
  if (count > 0) _data.Remove(index, count);
}

bool c7_FormatX::FillRows(int index, c7_FormatX& source, int from, int count) {
  c7_ColOfInts& to = _data;
  c7_ColOfInts& in = source._data;
  if (&source == this || in.DataWidth() != to.DataWidth() || index < 0 || from < 0 ||
      count < 0 || (long long)index + count > to.RowCount() ||
      (long long)from + count > in.RowCount())
    return false;
  int k = 0;
  // Row by row while the widths differ (a store may widen this column), then the rest
  // as bytes: at one width every value of source fits, so no store would widen again,
  // and both columns of one storage share their byte order.
  for (; k < count; ++k) {
    int bits = in.AccessWidth();
    if (bits >= 8 && to.AccessWidth() == bits && to.Persist() == in.Persist()) break;
    int length = 0;
    const void* value = in.Get(from + k, length);
    to.Set(index + k, c7_Bytes(value, length));
  }
  if (k == count) return true;
  int width = in.AccessWidth() / 8;
  long long first = (long long)(from + k) * width, end = (long long)(from + count) * width;
  long long at = (long long)(index + k) * width;
  c7_Bytes buffer;
  while (first < end) {
    int piece = end - first < c7_Column::kSegMax ? (int)(end - first) : c7_Column::kSegMax;
    const t7_byte* bytes = in.FetchBytes((int)first, piece, buffer, false);
    to.StoreBytes((int)at, c7_Bytes(bytes, piece));
    first += piece;
    at += piece;
  }
  return true;
}

bool c7_FormatX::CanSet(int, const c7_Bytes& value) { return _data.CanSet(value); }

bool c7_FormatX::CanInsert(int, const c7_Bytes& value, int count) {
  return _data.CanInsert(value, count);
}

void c7_FormatX::Unmapped() { DropMapping(_data); }

int c7_FormatX::DoCompare(const c7_Bytes& a, const c7_Bytes& b) {
  return Order(ReadAs<int>(a), ReadAs<int>(b));
}

c7_FormatL::c7_FormatL(const c7_Property& prop, c7_HandlerSeq& seq) : c7_FormatX(prop, seq, 8) {
  _data.SetAccessWidth(64);
}

void c7_FormatL::Define(int rows, const t7_byte** ptr) { c7_FormatX::Define(rows, ptr); }

int c7_FormatL::DoCompare(const c7_Bytes& a, const c7_Bytes& b) {
  return Order(ReadAs<long long>(a), ReadAs<long long>(b));
}

int c7_FormatF::DoCompare(const c7_Bytes& a, const c7_Bytes& b) {
  float x = ReadAs<float>(a), y = ReadAs<float>(b);
  if (x == y) return 0;
  return x < y ? -1 : 1;  // a NaN on either side gives 1
}

c7_FormatD::c7_FormatD(const c7_Property& prop, c7_HandlerSeq& seq) : c7_FormatX(prop, seq, 8) {
  _data.SetAccessWidth(64);
}

void c7_FormatD::Define(int rows, const t7_byte** ptr) { c7_FormatX::Define(rows, ptr); }

int c7_FormatD::DoCompare(const c7_Bytes& a, const c7_Bytes& b) {
  double x = ReadAs<double>(a), y = ReadAs<double>(b);
  if (x == y) return 0;
  return x < y ? -1 : 1;
}

/////////////////////////////////////////////////////////////////////////////
// c7_FormatB

c7_FormatB::c7_FormatB(const c7_Property& prop, c7_HandlerSeq& seq)
    : c7_FormatHandler(prop, seq),
      _data(seq.Persist()),
      _sizeCol(seq.Persist(), 4),
      _memoCol(seq.Persist()),
      _pendingRows(0),
      _recalc(false),
      _copyTurn(0) {
  _offsets.Add(0);
}

c7_FormatB::~c7_FormatB() {
  DropAllMemos();
  FreeBlocks();
}

int c7_FormatB::MemoSlot(int index) const {
  return f7_LowerBound(0, _memoRows.GetSize(),
                       [this, index](int slot) { return _memoRows.GetAt(slot) < index; });
}

c7_Column* c7_FormatB::MemoAt(int index) const {
  if (_memoRows.GetSize() == 0) return 0;
  int slot = MemoSlot(index);
  if (slot < _memoRows.GetSize() && _memoRows.GetAt(slot) == index)
    return (c7_Column*)_memoCols.GetAt(slot);
  return 0;
}

void c7_FormatB::AddMemo(int index, c7_Column* column) {
  int slot = MemoSlot(index);
  assert(slot == _memoRows.GetSize() || _memoRows.GetAt(slot) != index);
  _memoRows.InsertAt(slot, index);
  _memoCols.InsertAt(slot, column);
}

void c7_FormatB::DropMemo(int slot) {
  delete (c7_Column*)_memoCols.GetAt(slot);
  _memoRows.RemoveAt(slot);
  _memoCols.RemoveAt(slot);
}

void c7_FormatB::DropAllMemos() {
  for (int i = 0; i < _memoCols.GetSize(); ++i) delete (c7_Column*)_memoCols.GetAt(i);
  _memoRows.SetSize(0);
  _memoCols.SetSize(0);
}

void c7_FormatB::CoverRows(int index) {
  EnsureOffsets();
  int size = _offsets.GetSize();
  if (size > index) return;
  int last = _offsets.GetAt(size - 1);
  _offsets.SetSize(index + 1);
  for (int i = size; i <= index; ++i) _offsets.SetAt(i, last);
}

bool c7_FormatB::DataFits(int index, long long diff) const {
  if (diff == 0) return true;
  // A changed length moves every later offset, covering the rows up to index first.
  return _data.ColSize() + diff <= c7_Column::kMaxBytes && index <= kMaxOffsets - 2;
}

void c7_FormatB::ResetAll() {
  DropAllMemos();
  FreeBlocks();
  _pendingRows = 0;
  _offsets.SetSize(1);
  _offsets.SetAt(0, 0);
  MakeEmpty(_data);
  MakeEmpty(_sizeCol);
  _sizeCol.SetRowCount(0);
  _sizeCol.SetAccessWidth(0);
  MakeEmpty(_memoCol);
  _recalc = false;
}

int c7_FormatB::Offset(int index) const {
  // The offsets are a cache of the stored sizes: building them changes no value.
  if (_pendingRows > 0) return const_cast<c7_FormatB*>(this)->PendingOffset(index);
  int last = _offsets.GetSize() - 1;
  return _offsets.GetAt(index < last ? index : last);
}

int c7_FormatB::ItemLenOffCol(int index, int& offset, c7_Column*& column) {
  c7_Column* memo = MemoAt(index);
  if (memo != 0) {
    column = memo;
    offset = 0;
    return memo->ColSize();
  }
  column = &_data;
  offset = Offset(index);
  // Pending offsets that fail their check between the two reads leave the column
  // empty, and the second read 0: the value is then empty too.  Whatever the offsets
  // say, nothing is read outside the data column.
  int length = Offset(index + 1) - offset;
  if (length < 0 || offset < 0 || length > _data.ColSize() - offset) {
    offset = 0;
    return 0;
  }
  return length;
}

bool c7_FormatB::ShouldBeMemo(int length) const {
  int rows = Owner().NumRows();
  return length > kMemoAlways || (length > kMemoNever && length > kMemoDataBudget / (rows + 1));
}

bool c7_FormatB::InitOffsets(c7_ColOfInts& sizes) {
  return BuildOffsets(sizes, Owner().NumRows());
}

bool c7_FormatB::BuildOffsets(c7_ColOfInts& sizes, int rows) {
  int covered = 0;
  FreeBlocks();
  _pendingRows = 0;
  _offsets.SetSize(1);
  _offsets.SetAt(0, 0);
  c7_DWordArray starts;
  if (!CheckSizes(sizes, rows, &covered, starts)) return false;
  FillOffsets(sizes, covered);
  return true;
}

bool c7_FormatB::CheckSizes(c7_ColOfInts& sizes, int rows, int* covered,
                            c7_DWordArray& starts) {
  sizes.SetRowCount(rows);  // derives the width from the size the column has now
  *covered = 0;
  starts.SetSize(0);
  int dataSize = _data.ColSize();
  if (dataSize == 0) return true;  // every row is empty: nothing per row is needed
  // Bytes need sizes, and sizes that describe the data need a usable width for this row
  // count.
  if (rows <= 0 || !HoldsValues(sizes)) return false;
  // One pass over the sizes, a block at a time, keeping each block's start.  The sum is
  // abandoned as soon as it passes the data size, so every start fits an int.
  int blocks = (rows - 1) / kBlockRows + 1;
  starts.SetSize(blocks + 1);
  long long total = 0;
  for (int b = 0; b < blocks; ++b) {
    starts.SetAt(b, (int)total);
    int first = b * kBlockRows;
    int count = rows - first < kBlockRows ? rows - first : kBlockRows;
    long long part = 0;
    if (!sizes.SumInts(first, count, dataSize - total, &part)) return false;
    total += part;
    if (total > dataSize) return false;
  }
  if (total != dataSize) return false;
  starts.SetAt(blocks, dataSize);
  if (rows < kMaxOffsets) {
    *covered = rows;
    return true;
  }
  // The last row with bytes lies in the last block that has any (dataSize > 0: there is
  // one); only that block is searched, backwards.
  int b = blocks - 1;
  while (starts.GetAt(b) == dataSize) --b;
  int first = b * kBlockRows;
  int count = rows - first < kBlockRows ? rows - first : kBlockRows;
  int piece[kBlockRows];
  sizes.GetInts(first, count, piece);
  int last = count;
  while (last > 0 && piece[last - 1] == 0) --last;
  last += first;
  *covered = last;
  if (last >= kMaxOffsets) return false;
  // The rows after the last one with bytes need no entries.
  starts.SetSize((last - 1) / kBlockRows + 2);
  starts.SetAt(starts.GetSize() - 1, dataSize);
  return true;
}

void c7_FormatB::FillOffsets(c7_ColOfInts& sizes, int covered) {
  _offsets.SetSize(1);
  _offsets.SetAt(0, 0);
  ExtendOffsets(sizes, covered);
}

void c7_FormatB::ExtendOffsets(c7_ColOfInts& sizes, int rows) {
  int built = _offsets.GetSize() - 1;
  if (rows <= built) return;
  _offsets.SetSize(rows + 1);
  int* offsets = &_offsets.ElementAt(0);
  sizes.GetInts(built, rows - built, offsets + built + 1);
  // Running sums in place.  The sizes were checked, but are checked again as they are
  // summed: a bad offset would send reads outside the data column.
  long long total = offsets[built];
  int dataSize = _data.ColSize();
  for (int r = built + 1; r <= rows; ++r) {
    total += offsets[r];
    if (offsets[r] < 0 || total > dataSize) {
      DropData();
      return;
    }
    offsets[r] = (int)total;
  }
}

void c7_FormatB::DropData() {
  MakeEmpty(_data);
  FreeBlocks();
  _pendingRows = 0;
  _offsets.SetSize(1);
  _offsets.SetAt(0, 0);
}

void c7_FormatB::FreeBlocks() {
  for (int b = 0; b < _blocks.GetSize(); ++b) delete[](int*) _blocks.GetAt(b);
  _blocks.SetSize(0);
  _blockStarts.SetSize(0);
}

void c7_FormatB::BuildAllOffsets() {
  int rows = _pendingRows;
  FreeBlocks();
  _pendingRows = 0;  // first, so that nothing below asks again
  FillOffsets(_sizeCol, rows);
}

int c7_FormatB::PendingOffset(int index) {
  assert(index >= 0);
  if (index > _pendingRows) index = _pendingRows;  // later rows: empty, at the end
  int block = index >> kBlockBits;
  int entry = index & (kBlockRows - 1);
  if (entry == 0) return _blockStarts.GetAt(block);
  const int* entries = block < _blocks.GetSize() ? (const int*)_blocks.GetAt(block) : 0;
  if (entries == 0) {
    entries = BuildBlock(block);
    if (entries == 0) return 0;  // damaged: the column is now empty
  }
  return entries[entry];
}

const int* c7_FormatB::BuildBlock(int block) {
  // Entry index with index % kBlockRows != 0 and index <= _pendingRows lies in a block
  // below the last start, so both this block's start and the next one's exist.
  assert(block + 1 < _blockStarts.GetSize());
  if (_blocks.GetSize() == 0) _blocks.SetSize(_blockStarts.GetSize() - 1);
  int first = block << kBlockBits;
  int count = _pendingRows - first < kBlockRows ? _pendingRows - first : kBlockRows;
  int* entries = new int[kBlockRows + 1];
  _sizeCol.GetInts(first, count, entries + 1);
  // The sizes were checked at the load, but are checked again here: a bad entry would
  // send reads outside the data column.  They are all non-negative and end at the next
  // start (at most the data size), so no running sum passes an int.
  long long total = _blockStarts.GetAt(block);
  entries[0] = (int)total;
  int signs = 0;
  for (int k = 1; k <= count; ++k) {
    signs |= entries[k];
    total += entries[k];
    entries[k] = (int)total;
  }
  if (signs < 0 || total != _blockStarts.GetAt(block + 1)) {
    delete[] entries;
    DropData();
    return 0;
  }
  _blocks.SetAt(block, entries);
  return entries;
}

bool c7_FormatB::LoadMemoList(int rows, bool trusted) {
  int size = _memoCol.ColSize();
  if (size == 0) return true;
  c7_Bytes buf;
  const t7_byte* p = _memoCol.FetchBytes(0, size, buf, false);
  const t7_byte* limit = p + size;
  int row = 0;
  while (p < limit) {
    int skip;
    if (!c7_Column::PullValue(p, limit, skip) || skip < 0 || skip >= rows - row) return false;
    row += skip;
    c7_Column* column = new c7_Column(_data.Persist());
    if (!column->PullLocation(p, trusted ? nullptr : limit)) {
      delete column;
      return false;
    }
    // Rows only grow along the list, so each item goes at the end.
    _memoRows.Add(row);
    _memoCols.Add(column);
    ++row;
  }
  return true;
}

void c7_FormatB::Define(int rows, const t7_byte** ptr) { DefineFrom(rows, ptr, 0); }

bool c7_FormatB::DefineFrom(int rows, const t7_byte** ptr, const t7_byte* limit) {
  ResetAll();
  bool ok = true;
  if (ptr != 0 && *ptr != 0) {
    ok = _data.PullLocation(*ptr, limit);
    if (ok && _data.ColSize() > 0) ok = _sizeCol.PullLocation(*ptr, limit);
    if (ok) ok = _memoCol.PullLocation(*ptr, limit);
  }
  // The sizes are checked now, so that a column they do not describe is refused with
  // its sequence as before; the offsets wait for the column's first use.
  int covered = 0;
  if (ok) {
    ok = rows >= 0 && (rows > 0 || _data.ColSize() == 0) &&
         CheckSizes(_sizeCol, rows, &covered, _blockStarts) && LoadMemoList(rows, limit == 0);
  }
  if (!ok) {
    ResetAll();
    return false;
  }
  _pendingRows = covered;
  return true;
}

int c7_FormatB::ItemSize(int index) {
  int offset;
  c7_Column* column;
  return ItemLenOffCol(index, offset, column);
}

const void* c7_FormatB::Get(int index, int& length) {
  int offset;
  c7_Column* column;
  length = ItemLenOffCol(index, offset, column);
  if (length <= 0) {
    length = 0;
    return kEmptyText;
  }
  return column->FetchBytes(offset, length, NextCopyBuffer(), false);
}

c7_Bytes& c7_FormatB::NextCopyBuffer() {
  _copyTurn ^= 1;
  return _copies[_copyTurn];
}

void c7_FormatB::Set(int index, const c7_Bytes& value) { SetOne(index, value, false); }

void c7_FormatB::SetOne(int index, const c7_Bytes& value, bool ignoreMemo) {
  EnsureOffsets();
  SafeValue safe(value);
  const c7_Bytes& bytes = safe.Get();
  int length = bytes.Size();

  c7_Column* target = ignoreMemo ? 0 : MemoAt(index);
  int offset = 0, oldLength;
  if (target != 0) {
    oldLength = target->ColSize();
  } else {
    target = &_data;
    offset = Offset(index);
    oldLength = Offset(index + 1) - offset;
  }

  int diff = length - oldLength;
  // A memo column holds one value, which a c7_Bytes bounds; data holds them all.
  if (target == &_data && !DataFits(index, diff)) return;
  if (diff > 0)
    target->InsertData(offset, diff, false);
  else if (diff < 0)
    target->RemoveData(offset, -diff);
  else if (length == 0)
    return;

  _recalc = true;
  target->StoreBytes(offset, bytes);

  if (diff != 0 && target == &_data) {
    // A row past the covered ones was empty at the end of data: cover it first.
    CoverRows(index + 1);
    for (int i = index + 1; i < _offsets.GetSize(); ++i) _offsets.ElementAt(i) += diff;
  }
}

bool c7_FormatB::FillRows(int index, c7_FormatB& source, int from, int count) {
  if (&source == this || index < 0 || from < 0 || count < 0 ||
      (long long)index + count > Owner().NumRows() ||
      (long long)from + count > source.Owner().NumRows())
    return false;
  if (count == 0) return true;
  EnsureOffsets();
  if (MemoSlot(index) != MemoSlot(index + count) || Offset(index) != Offset(index + count))
    return false;
  // A text column reads an empty value as a lone terminator and appends one to a value
  // that lacks it; Set stores a lone terminator as the empty value.
  const bool text = dynamic_cast<const c7_FormatS*>(this) != 0;
  // Usually every value would be stored just as it lies in source (no memo item among
  // them, and for text every value empty or ending in its one terminating zero): the
  // values are then one run of source's data column, copied as it is.
  bool raw = text == (dynamic_cast<const c7_FormatS*>(&source) != 0) &&
             source.MemoSlot(from) == source.MemoSlot(from + count);
  for (int k = 0; raw && text && k < count; ++k) {
    int end = source.Offset(from + k + 1), length = end - source.Offset(from + k);
    raw = length == 0 || (length > 1 && *source._data.LoadNow(end - 1) == 0);
  }
  int first = raw ? source.Offset(from) : 0;
  long long total = raw ? source.Offset(from + count) - first : 0;
  for (int k = 0; !raw && k < count; ++k) {
    int length = 0;
    source.Get(from + k, length);
    if (!(text && length == 1)) total += length;
  }
  if (total == 0) return true;
  // As strict as DataFits for the last row: no row's bytes may lie beyond the offsets
  // that can be kept, nor the column grow past what it can hold.
  if (!DataFits(index + count - 1, total)) return false;

  _recalc = true;
  int start = Offset(index);
  _data.InsertData(start, (int)total, false);
  CoverRows(index + count);
  if (raw) {
    c7_Bytes buffer;
    for (int done = 0; done < total;) {
      int piece = total - done < c7_Column::kSegMax ? (int)total - done : c7_Column::kSegMax;
      const t7_byte* bytes = source._data.FetchBytes(first + done, piece, buffer, false);
      _data.StoreBytes(start + done, c7_Bytes(bytes, piece));
      done += piece;
    }
    for (int k = 0; k < count; ++k)
      _offsets.SetAt(index + k + 1, start + source.Offset(from + k + 1) - first);
  } else {
    // Each value is read again rather than kept from the first pass: a value may sit in
    // source's copy buffers, which the next read reuses.
    int at = start;
    for (int k = 0; k < count; ++k) {
      int length = 0;
      const void* bytes = source.Get(from + k, length);
      if (text && length == 1) length = 0;
      if (length > 0) _data.StoreBytes(at, c7_Bytes(bytes, length));
      at += length;
      _offsets.SetAt(index + k + 1, at);
    }
    assert(at - start == total);
  }
  for (int i = index + count + 1; i < _offsets.GetSize(); ++i)
    _offsets.ElementAt(i) += (int)total;
  return true;
}

bool c7_FormatB::CanSet(int index, const c7_Bytes& value) {
  if (MemoAt(index) != 0) return true;
  return DataFits(index, (long long)value.Size() - (Offset(index + 1) - Offset(index)));
}

bool c7_FormatB::CanInsert(int index, const c7_Bytes& value, int count) {
  if (count <= 0) return true;
  EnsureOffsets();
  int length = value.Size();
  int entries = _offsets.GetSize();
  if (length == 0 && index >= entries - 1) return true;  // empty rows past the covered ones
  long long total = (long long)length * count;
  long long after = (long long)(index + 1 > entries ? index + 1 : entries) + count;
  return _data.ColSize() + total <= c7_Column::kMaxBytes && after <= kMaxOffsets;
}

void c7_FormatB::DropStoredLayout() {
  if (_sizeCol.ColSize() != 0 || _sizeCol.Position() != 0) {
    MakeEmpty(_sizeCol);
    _sizeCol.SetRowCount(0);
    _sizeCol.SetAccessWidth(0);
  }
  if (_memoCol.ColSize() != 0 || _memoCol.Position() != 0) MakeEmpty(_memoCol);
}

void c7_FormatB::Insert(int index, const c7_Bytes& value, int count) {
  EnsureOffsets();  // before the stored sizes are dropped
  _recalc = true;
  if (count <= 0) return;
  DropStoredLayout();
  for (int i = MemoSlot(index); i < _memoRows.GetSize(); ++i) _memoRows.ElementAt(i) += count;

  SafeValue safe(value);
  const c7_Bytes& bytes = safe.Get();
  int length = bytes.Size();
  int covered = _offsets.GetSize() - 1;
  if (length == 0 && index >= covered) return;  // empty rows past the covered ones

  long long total = (long long)length * count;
  assert(CanInsert(index, value, count));
  CoverRows(index);
  int offset = Offset(index);
  if (total > 0) {
    _data.InsertData(offset, (int)total, false);
    for (int k = 0; k < count; ++k) _data.StoreBytes(offset + k * length, bytes);
  }
  _offsets.InsertAt(index, 0, count);
  for (int k = 0; k < count; ++k) _offsets.SetAt(index + k, offset + k * length);
  for (int i = index + count; i < _offsets.GetSize(); ++i) _offsets.ElementAt(i) += (int)total;
}

void c7_FormatB::Remove(int index, int count) {
  EnsureOffsets();  // before the stored sizes are dropped
  _recalc = true;
  if (count <= 0) return;
  DropStoredLayout();
  int first = MemoSlot(index);
  int end = MemoSlot(index + count);
  for (int i = first; i < end; ++i) delete (c7_Column*)_memoCols.GetAt(i);
  if (end > first) {
    _memoRows.RemoveAt(first, end - first);
    _memoCols.RemoveAt(first, end - first);
  }
  for (int i = first; i < _memoRows.GetSize(); ++i) _memoRows.ElementAt(i) -= count;

  int covered = _offsets.GetSize() - 1;
  if (index >= covered) return;
  int stop = index + count < covered ? index + count : covered;
  int offset = Offset(index);
  int bytes = Offset(stop) - offset;
  _data.RemoveData(offset, bytes);
  _offsets.RemoveAt(index, stop - index);
  for (int i = index; i < _offsets.GetSize(); ++i) _offsets.ElementAt(i) -= bytes;
}

c7_Column* c7_FormatB::GetNthMemoCol(int index, bool alloc) {
  c7_Column* memo = MemoAt(index);
  if (memo != 0 || !alloc) return memo;

  int offset = Offset(index);
  int length = Offset(index + 1) - offset;
  c7_Column* column = new c7_Column(_data.Persist());
  if (length > 0) {
    if (_data.IsDirty() || _data.Position() <= 0) {
      // The bytes exist only in memory (or as an aside difference): copy them.
      column->SetBuffer(length);
      c7_Bytes buf;
      const t7_byte* p = _data.FetchBytes(offset, length, buf, false);
      column->StoreBytes(0, c7_Bytes(p, length));
    } else {
      // Refer to the value inside the data column's stored copy: nothing is copied.
      column->SetLocation(_data.Position() + offset, length);
    }
  }
  AddMemo(index, column);
  return column;
}

void c7_FormatB::Unmapped() {
  DropMapping(_data);
  DropMapping(_sizeCol);
  DropMapping(_memoCol);
  for (int i = 0; i < _memoCols.GetSize(); ++i) DropMapping(*(c7_Column*)_memoCols.GetAt(i));
}

void c7_FormatB::Commit(c7_SaveContext& ctx) {
  bool serializing = ctx.Serializing();
  if (_recalc || serializing || _memoRows.GetSize() > 0) {
    EnsureOffsets();  // the rebuild reads every row and replaces the stored sizes
    // Rebuild the sizes and the memo list into scratch columns, then keep the stored
    // ones wherever the result is the same, so that an unchanged column is not written
    // again.  Both passes of a commit build the same result.
    int rows = Owner().NumRows();
    c7_ColOfInts sizes(_data.Persist(), 4);
    sizes.SetRowCount(rows);
    c7_Column list(0);
    c7_Column* previous = ctx.SetWalkBuffer(&list);

    int sinceLast = 0;  // rows since the previous memo item
    for (int r = 0; r < rows; ++r) {
      if (r >= _offsets.GetSize() - 1) {
        // Rows past the covered ones are empty values unless they are memo items: go
        // straight to the next memo item, so that a column of empty values costs
        // nothing per row however many rows it has.
        int slot = MemoSlot(r);
        int next = slot < _memoRows.GetSize() ? _memoRows.GetAt(slot) : rows;
        if (next > r) {
          sinceLast += next - r;
          r = next - 1;
          continue;
        }
      }
      int offset;
      c7_Column* column;
      int length = ItemLenOffCol(r, offset, column);
      if (ShouldBeMemo(length)) {
        if (column == &_data) column = GetNthMemoCol(r, true);
        ctx.StoreValue(sinceLast);
        sinceLast = 0;
        ctx.CommitColumn(*column);
        SetOne(r, c7_Bytes(), true);  // its bytes leave the data column
      } else {
        ++sinceLast;
        if (column == &_data) {
          if (length > 0) sizes.SetInt(r, length);
        } else {
          // No longer large enough to stand alone: back into the data column.
          c7_Bytes copy;
          if (length > 0) {
            sizes.SetInt(r, length);
            column->FetchBytes(0, length, copy, true);
          }
          DropMemo(MemoSlot(r));
          SetOne(r, copy, true);
        }
      }
    }
    ctx.SetWalkBuffer(previous);

    if (serializing) {
      // A stream gets the fresh size column and memo list (whose positions are the
      // stream's own); the stored ones keep describing the datafile, so that a commit
      // after the serialization finds nothing changed.
      ctx.CommitColumn(_data);
      if (_data.ColSize() > 0) {
        sizes.FixSize(true);
        ctx.CommitColumn(sizes);
      }
      ctx.CommitColumn(list);
      return;
    }
    if (_data.ColSize() > 0) {
      sizes.FixSize(true);
      if (!SameBytes(sizes, _sizeCol)) {
        CopyContent(_sizeCol, sizes);
        _sizeCol.SetRowCount(rows);
      }
    } else {
      MakeEmpty(_sizeCol);
      _sizeCol.SetRowCount(0);
      _sizeCol.SetAccessWidth(0);
    }
    if (!SameBytes(list, _memoCol)) CopyContent(_memoCol, list);
  }

  ctx.CommitColumn(_data);
  if (_data.ColSize() > 0) {
    _sizeCol.FixSize(true);
    ctx.CommitColumn(_sizeCol);
  }
  ctx.CommitColumn(_memoCol);

  // Still set after the allocating pass (nothing written yet); cleared by the writing
  // pass, which stores the rebuilt sizes and memo list.  (The columns are re-pointed at
  // their new copies only once the whole commit succeeded, so they are still dirty here;
  // after a failed commit they stay dirty, and the next commit writes them.)
  if (_recalc && !ctx.Preflight()) _recalc = false;
}

void c7_FormatB::OldDefine(char type, c7_Persist& persist) {
  ResetAll();
  int rows = Owner().NumRows();
  if (type == 'M')
    OldDefineM(persist, rows);
  else if (type == 'S')
    OldDefineS(persist, rows);
  else
    OldDefineB(persist, rows);
  // The size column was only used to find the offsets: the first commit must rebuild it.
  _recalc = true;
}

void c7_FormatB::OldDefineM(c7_Persist& persist, int rows) {
  c7_ColOfInts sizes(_data.Persist(), 4);
  c7_ColOfInts positions(_data.Persist(), 4);
  persist.FetchOldLocation(sizes);
  persist.FetchOldLocation(positions);
  if (!CheckOldLocation(sizes) || !CheckOldLocation(positions) || rows <= 0 ||
      sizes.ColSize() == 0)
    return;
  sizes.SetRowCount(rows);
  positions.SetRowCount(rows);
  if (!HoldsValues(sizes) || !HoldsValues(positions)) return;
  for (int r = 0; r < rows; ++r) {
    int size = sizes.GetInt(r);
    if (size <= 0) continue;
    c7_Column* column = new c7_Column(_data.Persist());
    column->SetLocation(positions.GetInt(r), size);
    if (!CheckOldLocation(*column)) {
      delete column;
      continue;
    }
    _memoRows.Add(r);
    _memoCols.Add(column);
  }
}

void c7_FormatB::OldDefineB(c7_Persist& persist, int rows) {
  c7_ColOfInts sizes(_data.Persist(), 4);
  persist.FetchOldLocation(_data);
  persist.FetchOldLocation(sizes);
  bool ok = CheckOldLocation(_data) && CheckOldLocation(sizes);
  // A failed check may leave the size column empty: keep both locations.
  int firstPos = _data.Position(), firstSize = _data.ColSize();
  int secondPos = sizes.Position(), secondSize = sizes.ColSize();
  if (ok && rows > 0 && !BuildOffsets(sizes, rows)) {
    // The older layout stored the two columns the other way round.
    _data.SetLocation(secondPos, secondSize);
    sizes.SetLocation(firstPos, firstSize);
    ok = BuildOffsets(sizes, rows);
  }
  if (!ok || rows <= 0) {
    MakeEmpty(_data);
    _offsets.SetSize(1);
  }
}

void c7_FormatB::OldDefineS(c7_Persist& persist, int rows) {
  persist.FetchOldLocation(_data);
  if (!CheckOldLocation(_data) || rows <= 0) {
    MakeEmpty(_data);
    return;
  }
  // Each string ends with a zero byte: the zeros give the offsets.
  int size = _data.ColSize();
  if (size == 0) return;  // no bytes at all: every row is the empty string
  if (rows >= kMaxOffsets) {
    MakeEmpty(_data);  // one offset per row is more than the offsets hold
    return;
  }
  int found = 0;
  int base = 0;
  c7_ColIter iter(_data, 0, size);
  while (found < rows && iter.Next()) {
    const t7_byte* p = iter.BufLoad();
    int n = iter.BufLen();
    for (int i = 0; i < n && found < rows; ++i)
      if (p[i] == 0) {
        _offsets.Add(base + i + 1);
        ++found;
      }
    base += n;
  }
  int end = Offset(found);
  if (end < size) {
    if (found < rows) {
      // The last string lacks its terminating zero.
      _data.InsertData(size, 1, true);
      _offsets.Add(size + 1);
      ++found;
    } else {
      _data.RemoveData(end, size - end);  // bytes past the last row belong to no row
    }
  }
  if (found < rows) {
    // The strings ran out before the rows did: the bytes do not describe this column.
    // Taken as damaged (every row the empty string), so that a few bytes that claim a
    // vast row count never cost a size entry per claimed row at the next commit.
    MakeEmpty(_data);
    _offsets.SetSize(1);
    return;
  }

  // A string of just its zero byte is the empty string, stored as no bytes at all.
  int removed = 0;
  int start = _offsets.GetAt(0);
  for (int r = 0; r + 1 < _offsets.GetSize(); ++r) {
    int next = _offsets.GetAt(r + 1);
    int length = next - start;
    _offsets.SetAt(r, start - removed);
    if (length == 1) {
      _data.RemoveData(start - removed, 1);
      ++removed;
    }
    start = next;
  }
  _offsets.SetAt(_offsets.GetSize() - 1, start - removed);
}

int c7_FormatB::DoCompare(const c7_Bytes& a, const c7_Bytes& b) {
  int n = a.Size() < b.Size() ? a.Size() : b.Size();
  const t7_byte* pa = a.Contents();
  const t7_byte* pb = b.Contents();
  for (int i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return (int)pa[i] - (int)pb[i];
  return a.Size() - b.Size();
}

/////////////////////////////////////////////////////////////////////////////
// c7_FormatS

c7_FormatS::~c7_FormatS() {}

int c7_FormatS::ItemSize(int index) {
  int length = c7_FormatB::ItemSize(index) - 1;
  return length < 0 ? 0 : length;
}

const void* c7_FormatS::Get(int index, int& length) {
  const void* p = c7_FormatB::Get(index, length);
  if (length == 0) {
    length = 1;
    return kEmptyText;
  }
  if (((const t7_byte*)p)[length - 1] != 0) {
    // Damaged data: readers of a string rely on its terminating zero.
    // The copy goes where the value's own copy is, if it has one, so that the copy of
    // the value read before this one survives.
    c7_Bytes copy(p, length, true);
    c7_Bytes& buffer =
        p == (const void*)_copies[_copyTurn].Contents() ? _copies[_copyTurn] : NextCopyBuffer();
    t7_byte* out = buffer.SetBuffer(length + 1);
    memcpy(out, copy.Contents(), length);
    out[length] = 0;
    length += 1;
    return out;
  }
  return p;
}

void c7_FormatS::Set(int index, const c7_Bytes& value) {
  if (value.Size() == 1)
    SetOne(index, c7_Bytes(), false);
  else
    SetOne(index, value, false);
}

bool c7_FormatS::CanSet(int index, const c7_Bytes& value) {
  return c7_FormatB::CanSet(index, value.Size() == 1 ? c7_Bytes() : value);
}

bool c7_FormatS::CanInsert(int index, const c7_Bytes& value, int count) {
  return c7_FormatB::CanInsert(index, value.Size() == 1 ? c7_Bytes() : value, count);
}

void c7_FormatS::Insert(int index, const c7_Bytes& value, int count) {
  if (value.Size() == 1)
    c7_FormatB::Insert(index, c7_Bytes(), count);
  else
    c7_FormatB::Insert(index, value, count);
}

int c7_FormatS::DoCompare(const c7_Bytes& a, const c7_Bytes& b) {
  // ASCII case folding as strcasecmp does, a value's end counting as its zero byte.
  const t7_byte* pa = a.Contents();
  const t7_byte* pb = b.Contents();
  int common = a.Size() < b.Size() ? a.Size() : b.Size();
  for (int i = 0; i < common; ++i) {
    int ca = kFold.to[pa[i]];
    int cb = kFold.to[pb[i]];
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  // One value ended (as if by a zero byte): the other's next byte decides.
  int ca = common < a.Size() ? kFold.to[pa[common]] : 0;
  int cb = common < b.Size() ? kFold.to[pb[common]] : 0;
  return ca - cb;
}

/////////////////////////////////////////////////////////////////////////////
// c7_FormatV

namespace {

// Reads past one subview of field's structure (rows rows) in an old-format stream without
// making it, and so past every subview nested in it.  The stream has no lengths to skip
// by: each column takes its references in turn, as OldDefine would read them.  An
// explicit stack instead of recursion, since the stream decides how deep it nests.
// budget counts the values that may still be read: each one takes at least a byte of a
// stream that lies in the file, so a valid stream never needs more than the file's size,
// and a damaged one (which reads as zeros) ends there.
void SkipOldSubviews(const c7_Field& field, int rows, c7_Persist& persist, long long& budget) {
  struct Frame {
    const c7_Field* field;  // whose subfields are the columns being read past
    int rows;
    int column;  // the next column to read past
    int row;     // in a subview column: the next row whose subview comes
  };
  std::vector<Frame> stack(1, Frame{&field, rows, 0, 0});
  while (!stack.empty() && budget > 0) {
    Frame& top = stack.back();
    if (top.column >= top.field->NumSubFields()) {
      stack.pop_back();
      continue;
    }
    const c7_Field& sub = top.field->SubField(top.column);
    char type = sub.OrigType();
    if (type != 'V') {
      // One column reference (size, then a position unless the size is 0), two for the
      // byte formats (data and sizes, or sizes and positions of memo items).
      int refs = type == 'B' || type == 'M' ? 2 : 1;
      for (int i = 0; i < refs; ++i) {
        budget -= 2;
        if (persist.FetchOldValue() > 0) persist.FetchOldValue();
      }
      ++top.column;
      continue;
    }
    if (top.row >= top.rows) {
      ++top.column;
      top.row = 0;
      continue;
    }
    ++top.row;
    --budget;
    int count = persist.FetchOldValue();
    if (count > 0) stack.push_back(Frame{&sub, count, 0, 0});  // top is invalid now
  }
}

// The number of levels of seq and the subviews below it that may hold rows: 0 for a
// sealed subview, else 1 + the deepest of its stored subviews (all set up).  Recursive, as
// every walk over a tree: a tree never reaches deeper than kMaxNesting.
int Reach(c7_HandlerSeq& seq) {
  if (seq.IsSealed()) return 0;
  struct Deepest : c7_SubviewVisitor {
    int reach = 0;
    void Visit(c7_HandlerSeq& sub) override {
      int levels = Reach(sub);
      if (levels > reach) reach = levels;
    }
  } deepest;
  for (int col = 0; col < seq.NumHandlers(); ++col)
    if (seq.IsNested(col)) seq.NthHandler(col).VisitSubviews(true, &deepest);
  return 1 + deepest.reach;
}

}  // namespace

c7_FormatV::c7_FormatV(const c7_Property& prop, c7_HandlerSeq& seq)
    : c7_FormatHandler(prop, seq),
      _data(seq.Persist()),
      _storedRows(0),
      _inited(false),
      _cut(false) {}

bool c7_FormatV::IsCut() {
  if (!_inited) SetupAllSubviews();
  if (_cut) return true;
  c7_Field* field = Owner().FindField(this);
  return field != 0 && field->IsCut();
}

c7_FormatV::~c7_FormatV() { ForgetAll(); }

c7_HandlerSeq* c7_FormatV::Subview(int index) const {
  if (index < 0 || index >= _subSeqs.GetSize()) return 0;
  return (c7_HandlerSeq*)_subSeqs.GetAt(index);
}

void c7_FormatV::SetEntry(int index, c7_HandlerSeq* seq) {
  int size = _subSeqs.GetSize();
  if (index >= size) {
    _subSeqs.SetSize(index + 1);
    for (int i = size; i < index; ++i) _subSeqs.SetAt(i, 0);
  }
  _subSeqs.SetAt(index, seq);
}

c7_Sequence* c7_FormatV::At(int index) {
  c7_HandlerSeq* seq = Subview(index);
  if (seq == 0) {
    seq = new c7_HandlerSeq(Owner(), this);
    seq->IncRef();
    SetEntry(index, seq);
  }
  return seq;
}

void c7_FormatV::SetupAllSubviews() {
  _inited = true;
  int size = _data.ColSize();
  if (size <= 0) return;
  c7_Bytes buf;
  const t7_byte* p = _data.FetchBytes(0, size, buf, false);
  const t7_byte* limit = p + size;
  // Subviews made here would lie deeper than kMaxNesting: only empty ones can be shown.
  const bool sealed = Owner().Depth() >= kMaxNesting;
  const c7_Persist* persist = Owner().Persist();
  for (int r = 0; r < _storedRows; ++r) {
    // Look ahead at the row count: a subview with no rows is skipped without being made,
    // and one with rows is not made past the nesting limit.  Prepare reads the same head
    // again when it defines the subview.
    const t7_byte* q = p;
    c7_SequenceHead head;
    if (!head.Pull(q, limit, false)) return;  // damaged: this row and the rest show empty
    if (head.rows <= 0) {
      p = q;
      continue;
    }
    if (sealed) {
      // Without parsing this row's columns the rows after it cannot be found either.
      _cut = true;
      return;
    }
    c7_HandlerSeq* seq = (c7_HandlerSeq*)At(r);
    if (!seq->Prepare(&p, false, limit)) return;  // left empty, as are the rows after it
    // A subview whose columns take the claims of this load past the size of the file
    // shares its bytes with columns read before it: damaged as well.  This keeps every
    // tree that is loaded within what the file holds, so that walking, copying, saving
    // or committing it costs no more than the file's size.  No two columns of a file
    // this engine wrote share a byte, so such files never get here.
    if (persist != 0 && persist->ClaimsExceedFile()) {
      ForgetSubview(r);
      return;
    }
  }
}

void c7_FormatV::ForgetSubview(int index) {
  c7_HandlerSeq* seq = Subview(index);
  if (seq == 0) return;
  _subSeqs.SetAt(index, 0);
  seq->DetachAll();
  seq->UnmappedAll();
  seq->DecRef();
}

void c7_FormatV::ForgetAll() {
  for (int r = 0; r < _subSeqs.GetSize(); ++r) ForgetSubview(r);
  _subSeqs.SetSize(0);
}

void c7_FormatV::Define(int rows, const t7_byte** ptr) { DefineFrom(rows, ptr, 0); }

bool c7_FormatV::DefineFrom(int rows, const t7_byte** ptr, const t7_byte* limit) {
  ForgetAll();
  _inited = false;
  _cut = false;
  MakeEmpty(_data);
  _storedRows = rows > 0 ? rows : 0;
  bool ok = true;
  if (ptr != 0 && *ptr != 0) {
    ok = _data.PullLocation(*ptr, limit);
    // Every row's serialized subview takes at least two bytes.
    if (ok && limit != 0 && (long long)_data.ColSize() < 2LL * (rows > 0 ? rows : 0))
      ok = false;
    if (!ok) {
      MakeEmpty(_data);
      // The rows' subviews were not loaded: a commit must not write them as empty ones
      // (which would also cost two bytes for every row the damaged file claims).
      if (rows > 0) _cut = true;
    }
  }
  return ok;
}

void c7_FormatV::OldDefine(char, c7_Persist& persist) {
  ForgetAll();
  MakeEmpty(_data);
  _inited = true;  // nothing to parse: the subviews are read right here
  _cut = false;
  int rows = Owner().NumRows();
  // Each row takes at least one byte of the old structure stream, which lies in the file:
  // a table with more rows than that cannot have listed a row count for each of them.
  // Such a file is damaged, and loading what it does list would leave the other rows to
  // be written as empty subviews by every save, two bytes each.
  long long bytes = DataBytes(_data);
  if (bytes >= 0 && rows > bytes) {
    persist.SetOldDamaged();
    return;
  }
  // Subviews made here would lie deeper than kMaxNesting: they are read past instead.
  const c7_Field* field = Owner().Depth() >= kMaxNesting ? Owner().FindField(this) : 0;
  long long budget = bytes > 0 ? bytes : 0;
  for (int r = 0; r < rows; ++r) {
    int count = persist.FetchOldValue();
    if (count <= 0) continue;
    if (field != 0) {
      _cut = true;
      SkipOldSubviews(*field, count, persist, budget);
      continue;
    }
    c7_HandlerSeq* seq = (c7_HandlerSeq*)At(r);
    seq->SetNumRows(count);
    seq->OldPrepare();
  }
}

int c7_FormatV::ItemSize(int index) {
  if (!_inited) SetupAllSubviews();
  c7_HandlerSeq* seq = Subview(index);
  return seq != 0 ? seq->NumRows() : 0;
}

const void* c7_FormatV::Get(int index, int& length) {
  if (!_inited) SetupAllSubviews();
  At(index);
  length = (int)sizeof(c7_Sequence*);
  return &_subSeqs.ElementAt(index);
}

bool c7_FormatV::HasSubview(int index) {
  if (!_inited) SetupAllSubviews();
  return Subview(index) != 0;
}

void c7_FormatV::Set(int index, const c7_Bytes& value) {
  if (!_inited) SetupAllSubviews();
  c7_Sequence* seq = 0;
  if (value.Size() == (int)sizeof seq) memcpy(&seq, value.Contents(), sizeof seq);
  Replace(index, seq);
}

void c7_FormatV::Replace(int index, c7_Sequence* seq) {
  // Parsed first: a later parse would load the stored subview over the new one.
  if (!_inited) SetupAllSubviews();
  c7_HandlerSeq* current = Subview(index);
  if (seq == current) return;
  if (seq != 0 && Owner().Depth() >= kMaxNesting) {
    // Only sealed subviews can be here.  A copy with rows cannot be made, and the rows
    // it should have held must not vanish unnoticed (a move of rows removes them from
    // their source): the column refuses every commit from now on.
    if (seq->NumRows() > 0) _cut = true;
    return;
  }

  // The copy is made before the current subview is let go: seq may be derived from it
  // (a sorted or filtered view of this very cell), or lie inside it.
  c7_HandlerSeq* fresh = 0;
  if (seq != 0) {
    fresh = new c7_HandlerSeq(Owner(), this);
    fresh->IncRef();
    int rows = seq->NumRows();
    fresh->Resize(rows);
    for (int col = 0; col < seq->NumHandlers(); ++col) {
      c7_Property prop = seq->NthHandler(col).Property();
      c7_Handler& handler = fresh->NthHandler(fresh->PropIndex(prop));
      for (int row = 0; row < rows; ++row) {
        c7_Bytes value;
        if (seq->Get(row, prop.GetId(), value)) handler.Set(row, value);
      }
      // A copy of a column that holds less than was stored holds less as well.
      c7_FormatV* from = dynamic_cast<c7_FormatV*>(&seq->NthHandler(col));
      c7_FormatV* to = dynamic_cast<c7_FormatV*>(&handler);
      if (from != 0 && to != 0 && from->IsCut()) to->_cut = true;
    }
  }

  ForgetSubview(index);
  if (fresh != 0) SetEntry(index, fresh);
}

void c7_FormatV::Insert(int index, const c7_Bytes&, int count) {
  if (!_inited) SetupAllSubviews();
  if (count <= 0) return;
  if (index < _subSeqs.GetSize()) _subSeqs.InsertAt(index, 0, count);
  // From now on the subview objects are the only copy.
  _data.SetBuffer(0);
}

void c7_FormatV::Remove(int index, int count) {
  if (!_inited) SetupAllSubviews();
  if (count <= 0) return;
  int size = _subSeqs.GetSize();
  int stop = index + count < size ? index + count : size;
  for (int r = index; r < stop; ++r) ForgetSubview(r);
  if (index < stop) _subSeqs.RemoveAt(index, stop - index);
  _data.SetBuffer(0);
}

void c7_FormatV::Unmapped() {
  for (int r = 0; r < _subSeqs.GetSize(); ++r) {
    c7_HandlerSeq* seq = Subview(r);
    if (seq == 0) continue;
    seq->UnmappedAll();
    if (seq->NumRefs() == 1 && seq->NumRows() == 0) ForgetSubview(r);
  }
  DropMapping(_data);
}

void c7_FormatV::FlipBytes() {
  if (!_inited) SetupAllSubviews();
  for (int r = 0; r < Owner().NumRows(); ++r) ((c7_HandlerSeq*)At(r))->FlipAllBytes();
}

void c7_FormatV::Commit(c7_SaveContext& ctx) {
  if (!_inited) SetupAllSubviews();
  // Writing what the column holds would lose what it could not load.
  if (IsCut()) {
    ctx.Refuse();
    return;
  }

  // Each row's subview takes at least two bytes of the serialized column, which no
  // column can hold past kMaxBytes.
  int rows = Owner().NumRows();
  if (rows > c7_Column::kMaxBytes / 2) {
    ctx.Refuse();
    return;
  }
  c7_Column serialized(0);
  c7_Column* previous = ctx.SetWalkBuffer(&serialized);
  for (int r = 0; r < rows; ++r) {
    c7_HandlerSeq* seq = Subview(r);
    if (seq != 0) {
      ctx.CommitSequence(*seq, false);
      if (seq->NumRefs() == 1 && seq->NumRows() == 0) ForgetSubview(r);
    } else {
      ctx.CommitEmptySequence();
    }
  }
  ctx.SetWalkBuffer(previous);

  // A stream gets the fresh bytes, which refer to the stream's own positions; the data
  // column keeps describing the datafile, so that a commit after the serialization
  // finds nothing changed.
  if (ctx.Serializing()) {
    ctx.CommitColumn(serialized);
    return;
  }
  // Unchanged subviews keep the stored copy in place.
  if (!SameBytes(serialized, _data)) CopyContent(_data, serialized);
  ctx.CommitColumn(_data);
}

void c7_FormatV::VisitSubviews(bool setUp, c7_SubviewVisitor* visitor) {
  if (setUp && !_inited) SetupAllSubviews();
  if (visitor == 0) return;
  for (int row = 0; row < NumSubviews(); ++row) {
    c7_HandlerSeq* seq = Subview(row);
    if (seq != 0) visitor->Visit(*seq);
  }
}

bool c7_FormatV::MoveSubview(int from, int to) {
  if (!_inited) SetupAllSubviews();
  if (from == to) return true;
  c7_HandlerSeq* seq = Subview(from);
  if (from < _subSeqs.GetSize()) _subSeqs.RemoveAt(from);
  int dest = from < to ? to - 1 : to;
  if (seq != 0) {
    if (dest < _subSeqs.GetSize())
      _subSeqs.InsertAt(dest, seq);
    else
      SetEntry(dest, seq);
  } else if (dest < _subSeqs.GetSize()) {
    _subSeqs.InsertAt(dest, 0);
  }
  _data.SetBuffer(0);  // the subview objects are the only copy now
  return true;
}

bool c7_FormatV::ExchangeSubview(int index, c7_Handler& peer, int otherRow) {
  // Only another subview column can take this one's subview object in exchange.
  c7_FormatV* format = dynamic_cast<c7_FormatV*>(&peer);
  if (format == 0) return false;
  c7_FormatV& other = *format;
  if (!_inited) SetupAllSubviews();
  if (!other._inited) other.SetupAllSubviews();
  c7_HandlerSeq* mine = (c7_HandlerSeq*)At(index);
  c7_HandlerSeq* theirs = (c7_HandlerSeq*)other.At(otherRow);
  if (mine == theirs) return true;
  if (other.Owner().Depth() + Reach(*mine) > kMaxNesting ||
      Owner().Depth() + Reach(*theirs) > kMaxNesting) {
    // At its new place a subtree would reach deeper than a tree may grow.  The objects
    // stay where they are, and since the rows around them may change all the same, both
    // columns refuse to be committed from now on.
    _cut = other._cut = true;
    return true;
  }
  _subSeqs.SetAt(index, theirs);
  other._subSeqs.SetAt(otherRow, mine);

  struct Move {
    static void To(c7_HandlerSeq* seq, c7_FormatV& format) {
      c7_HandlerSeq& owner = format.Owner();
      c7_Field* field = owner.FindField(&format);
      seq->SetParentAndField(&owner, seq->Definition());
      if (field != 0) {
        seq->Restructure(*field, false);
      } else {
        const char* text = "[]";
        c7_Field empty(text);
        seq->Restructure(empty, true);
      }
    }
  };
  Move::To(mine, other);
  Move::To(theirs, *this);
  return true;
}

int c7_FormatV::DoCompare(const c7_Bytes& a, const c7_Bytes& b) {
  c7_Sequence* seqA = 0;
  c7_Sequence* seqB = 0;
  if (a.Size() == (int)sizeof seqA) memcpy(&seqA, a.Contents(), sizeof seqA);
  if (b.Size() == (int)sizeof seqB) memcpy(&seqB, b.Contents(), sizeof seqB);
  c7_View viewA(seqA), viewB(seqB);
  return viewA.Compare(viewB);
}

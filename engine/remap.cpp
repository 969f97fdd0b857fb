// remap.cpp -- keyed computed views: the hash viewer, the blocked viewer, and the
// ordered, indexed and read-only viewers.

#include "remap.h"

#include <assert.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "bisect.h"
#include "custom.h"
#include "format.h"
#include "handler.h"

namespace {

// The feedback polynomial of each slot count 4 * 2^j, ending in 0.  Stored tables were
// probed with these, so they can never change.
const int s_polys[] = {7,        11,        19,        37,        67,         131,
                       285,      529,       1033,      2053,      4179,       8219,
                       16427,    32771,     65581,     131081,    262183,     524327,
                       1048585,  2097157,   4194307,   8388641,   16777243,   33554441,
                       67108935, 134217767, 268435465, 536870917, 1073741907, 0};

bool HostIsBigEndian() {
  const unsigned int one = 1;
  return *(const unsigned char*)&one == 0;
}

bool IsNumberType(char type) {
  return type == 'I' || type == 'L' || type == 'F' || type == 'D';
}

// Defined with the other viewers' helpers below: the handler behind a column of a data
// view that may be derived, and the row number that handler uses.
c7_Handler& DataHandler(const c7_View& data, int col, int& row);

// Cell (row, col) of data against value in the column's order: <0, 0 or >0.  A derived
// data view lends its source's handlers, which number rows their own way; a row the
// source cannot name equals nothing, so that no probe takes it for a match.
int CompareCell(const c7_View& data, int row, int col, const c7_Bytes& value) {
  int mine = row;
  c7_Handler& handler = DataHandler(data, col, mine);
  if (mine < 0) return -1;
  return handler.Compare(mine, value);
}

// Reads one integer column of a view by row, for the loops over a whole map: the column
// is found once instead of on every read.  Valid while the view's columns stay as they
// are.  A column lent by another sequence (a derived map view) is read through the
// property; a missing column reads as 0, as a property read would.
class IntColumn {
 public:
  IntColumn(const c7_View& view, const c7_IntProp& prop) : _view(view), _prop(prop) {
    int col = view.FindProperty(prop.GetId());
    if (col >= 0 && view._seq->HandlerContext(col) == view._seq &&
        view.NthProperty(col).Type() == 'I')
      _handler = &view._seq->NthHandler(col);
  }

  int operator()(int row) const {
    if (_handler == nullptr) return _prop(_view[row]);
    int length = 0;
    const void* p = _handler->Get(row, length);
    int value = 0;
    if (length == (int)sizeof value) memcpy(&value, p, sizeof value);
    return value;
  }

  // Rows first .. first + count - 1 into out: from the packed column in one pass when
  // the column is the view's own, else row by row.
  void Read(int first, int count, int* out) const {
    c7_FormatX* packed = dynamic_cast<c7_FormatX*>(_handler);
    if (packed != nullptr && packed->Data().DataWidth() == (int)sizeof(int) &&
        (long long)first + count <= packed->Data().RowCount()) {
      packed->Data().GetInts(first, count, out);
      return;
    }
    for (int k = 0; k < count; ++k) out[k] = (*this)(first + k);
  }

 private:
  const c7_View& _view;
  const c7_IntProp& _prop;
  c7_Handler* _handler = nullptr;
};

// The hash of one key column's value of size > 0 bytes, read through at(0 .. size - 1),
// before the column number is mixed in.
template <typename At>
unsigned int MixBytes(int size, At at) {
  // Unsigned arithmetic: the hash is defined with 32-bit wrap-around, which signed
  // overflow would not give.
  unsigned int x = (unsigned int)at(0) << 7;
  if (size <= 200) {
    for (int k = 0; k < size; ++k) x = (x * 1000003u) ^ at(k);
  } else {
    // Long values are hashed by their ends, so a lookup costs at most 200 bytes.
    for (int k = 0; k < 100; ++k) x = (x * 1000003u) ^ at(k);
    for (int k = size - 100; k < size; ++k) x = (x * 1000003u) ^ at(k);
  }
  return x ^ (unsigned int)size;
}

// The same for a value of a column of type type as a sequence hands it out (size > 0):
// numbers in their little-endian form, text as its characters and one zero byte.
unsigned int ValueHash(char type, const t7_byte* bytes, int size) {
  static const bool reverse = HostIsBigEndian();
  if (type == 'S') {
    // Text compares up to its first zero byte, so it hashes as that text and one zero
    // byte: what a sound cell holds.  A damaged cell without its zero byte, or one with
    // bytes after it, then hashes as the key it compares equal to.
    const void* end = memchr(bytes, 0, (size_t)size);
    if (end != nullptr)
      return MixBytes((int)((const t7_byte*)end - bytes) + 1, [=](int k) { return bytes[k]; });
    return MixBytes(size + 1, [=](int k) { return k < size ? bytes[k] : (t7_byte)0; });
  }
  if (reverse && IsNumberType(type))
    return MixBytes(size, [=](int k) { return bytes[size - 1 - k]; });
  return MixBytes(size, [=](int k) { return bytes[k]; });
}

// ValueHash of a 4-byte number, taken as an int: its bytes from the lowest up, on any
// host.
unsigned int IntHash(int value) {
  unsigned int bits = (unsigned int)value;
  return MixBytes(4, [=](int k) { return (t7_byte)(bits >> (8 * k)); });
}

// The slots of a map view.
struct MapSlots {
  IntColumn hash, row;
  int Hash(unsigned int i) const { return hash((int)i); }
  int Row(unsigned int i) const { return row((int)i); }
};

// The slots of a table being built in memory.
struct ArraySlots {
  const int* hashes;
  const int* rows;
  int Hash(unsigned int i) const { return hashes[i]; }
  int Row(unsigned int i) const { return rows[i]; }
};

// The probe of the table in slots (slots a power of two of at least 4, poly its
// polynomial) for a key with hash hash, same(row) telling whether data row row holds the
// key: the slot holding the key, or where it belongs (the first deleted slot on the way,
// else the unused slot that ended the probe); -1 when the probe met neither a match nor
// an unused slot within its bound.  One probe for the map view and for a table being
// rebuilt, so that a rebuilt table is the one the map's own probes find keys in.
template <typename Slots, typename Same>
int ProbeSlots(const Slots& table, unsigned int slots, unsigned int poly, int hash, Same same) {
  // unused: "_R" < 0 and "_H" = 0; deleted: "_R" < 0 and "_H" < 0; a row below 0 never
  // holds a key, so only used slots can match.
  unsigned int mask = slots - 1;
  unsigned int h = (unsigned int)hash;
  unsigned int i = ~h & mask;
  int row = table.Row(i), slotHash = table.Hash(i);
  if (row < 0 && slotHash == 0) return (int)i;
  if (row >= 0 && slotHash == hash && same(row)) return (int)i;

  int free = row < 0 && slotHash < 0 ? (int)i : -1;
  unsigned int incr = (h ^ (h >> 3)) & mask;
  if (incr == 0) incr = mask;
  // The increments walk the nonzero elements of a Galois field, which is not proven to
  // reach every slot from every start.  The bound keeps a probe finite whatever the
  // table holds; a caller that gets -1 scans or rebuilds larger.
  for (unsigned int step = 0; step < 2 * slots; ++step) {
    i = (i + incr) & mask;
    row = table.Row(i);
    slotHash = table.Hash(i);
    if (row < 0 && slotHash == 0) return free >= 0 ? free : (int)i;
    if (row >= 0 && slotHash == hash && same(row)) return (int)i;
    if (free < 0 && row < 0 && slotHash < 0) free = (int)i;
    incr <<= 1;
    if (incr > mask) incr ^= poly;
  }
  return free;
}

}  // namespace

c7_HashViewer::c7_HashViewer(c7_Sequence& data, int keyCount, c7_Sequence* map)
    : _data(&data), _map(map), _keyCount(keyCount), _pHash("_H"), _pRow("_R") {
  int columns = _data.NumProperties();
  if (_keyCount > columns) _keyCount = columns;
  if (_keyCount < 0) _keyCount = 0;
  if (_map.GetSize() == 0) _map.SetSize(1);
  if (GetPoly() == 0 || _data.GetSize() >= _map.GetSize() || !MapIsSound())
    DictResize(_data.GetSize());
}

c7_HashViewer::~c7_HashViewer() {}

c7_View c7_HashViewer::GetTemplate() { return _data.Clone(); }

int c7_HashViewer::GetSize() { return _data.GetSize(); }

int c7_HashViewer::Row(int slot) const { return _pRow(_map[slot]); }
int c7_HashViewer::Hash(int slot) const { return _pHash(_map[slot]); }
bool c7_HashViewer::IsUnused(int slot) const { return Row(slot) < 0 && Hash(slot) == 0; }
bool c7_HashViewer::IsDummy(int slot) const { return Row(slot) < 0 && Hash(slot) < 0; }
int c7_HashViewer::GetPoly() const { return _pHash(_map[_map.GetSize() - 1]); }
int c7_HashViewer::GetSpare() const { return _pRow(_map[_map.GetSize() - 1]); }
void c7_HashViewer::SetSpare(int spare) { _pRow(_map[_map.GetSize() - 1]) = spare; }

void c7_HashViewer::SetSlot(int slot, int hash, int row) {
  _pHash(_map[slot]) = hash;
  _pRow(_map[slot]) = row;
}

int c7_HashViewer::NumSlots() const { return GetPoly() == 0 ? 0 : _map.GetSize() - 1; }

int c7_HashViewer::CalcHash(c7_Cursor key) const {
  unsigned int total = 0;
  int keys = KeyCount();
  for (int c = 0; c < keys; ++c) {
    const c7_Property& prop = _data.NthProperty(c);
    // A subview cell's bytes are the address of its object, which differs between equal
    // subviews and between runs: such a column adds nothing, and the compare decides.
    if (prop.Type() == 'V') continue;
    c7_Bytes value;
    if (!key._seq->Get(key._index, prop.GetId(), value)) continue;
    if (value.Size() == 0) continue;
    total ^= ValueHash(prop.Type(), value.Contents(), value.Size()) ^ (unsigned int)c;
  }
  // 0 marks an unused slot's hash, so no key may hash to it.
  return total == 0 ? -1 : (int)total;
}

void c7_HashViewer::KeyHashes(std::vector<int>& hashes) const {
  int rows = _data.GetSize();
  hashes.assign((size_t)rows, 0);
  c7_HandlerSeq* table = dynamic_cast<c7_HandlerSeq*>(_data._seq);
  if (table == 0) {
    // A derived or computed data view hands its cells out its own way.
    for (int row = 0; row < rows; ++row) hashes[row] = CalcHash(c7_Cursor(*_data._seq, row));
    return;
  }
  // A table's cells are its handlers' values (Get by a property finds the column of
  // that property), so each key column is read on its own, down the rows: a packed
  // column of 4-byte numbers in pieces of plain ints, any other through its handler,
  // without a row object or a property lookup per cell.  The parts are the ones
  // CalcHash adds, in the same order of columns.
  enum { kPiece = 1024 };
  int piece[kPiece];
  int keys = KeyCount();
  for (int c = 0; c < keys; ++c) {
    char type = _data.NthProperty(c).Type();
    if (type == 'V') continue;
    c7_Handler& handler = table->NthHandler(c);
    c7_FormatX* packed = dynamic_cast<c7_FormatX*>(&handler);
    if (packed != 0 && (type == 'I' || type == 'F') && packed->Data().DataWidth() == 4 &&
        packed->Data().RowCount() >= rows) {
      for (int first = 0; first < rows; first += kPiece) {
        int count = rows - first < kPiece ? rows - first : kPiece;
        packed->Data().GetInts(first, count, piece);
        for (int k = 0; k < count; ++k)
          hashes[first + k] ^= (int)(IntHash(piece[k]) ^ (unsigned int)c);
      }
      continue;
    }
    for (int row = 0; row < rows; ++row) {
      int length = 0;
      const t7_byte* bytes = (const t7_byte*)handler.Get(row, length);
      if (length > 0) hashes[row] ^= (int)(ValueHash(type, bytes, length) ^ (unsigned int)c);
    }
  }
  // Written without a branch, so that the loop runs on whole vectors of rows.
  for (int& hash : hashes) hash = hash == 0 ? -1 : hash;
}

bool c7_HashViewer::KeySame(int row, c7_Cursor key) const {
  // A slot of a stale map may name a row the data no longer has.
  if (row < 0 || row >= _data.GetSize()) return false;
  int keys = KeyCount();
  for (int c = 0; c < keys; ++c) {
    c7_Bytes value;
    key._seq->Get(key._index, _data.NthProperty(c).GetId(), value);
    if (CompareCell(_data, row, c, value) != 0) return false;
  }
  return true;
}

int c7_HashViewer::LookDict(int hash, c7_Cursor key) const {
  // Without a table of a power-of-two slot count (a rebuild that would have needed more
  // than 2^30 slots leaves the map as it was) there is nothing to probe: the mask would
  // reach beyond the map.
  MapSlots table{IntColumn(_map, _pHash), IntColumn(_map, _pRow)};
  unsigned int slots = (unsigned int)_map.GetSize() - 1;
  if (_map.GetSize() < 5 || (slots & (slots - 1)) != 0) return -1;
  int poly = table.Hash(slots);  // the last row's "_H"; 0 while there is no table
  if (poly == 0) return -1;
  return ProbeSlots(table, slots, (unsigned int)poly, hash,
                    [&](int row) { return KeySame(row, key); });
}

bool c7_HashViewer::InsertDict(int row) {
  c7_Cursor cursor(*_data._seq, row);
  int hash = CalcHash(cursor);
  int slot = LookDict(hash, cursor);
  if (slot < 0) return false;
  if (IsDummy(slot)) SetSpare(GetSpare() - 1);
  SetSlot(slot, hash, row);
  return true;
}

void c7_HashViewer::RemoveDict(int row) {
  c7_Cursor cursor(*_data._seq, row);
  int slot = LookDict(CalcHash(cursor), cursor);
  // Only the row's own slot is freed: on a stale map the probe may end elsewhere.
  if (slot < 0 || Row(slot) != row) return;
  SetSlot(slot, -1, -1);
  SetSpare(GetSpare() + 1);
}

bool c7_HashViewer::DictResize(int minimum) {
  int j = 0;
  while (s_polys[j] != 0 && (4 << j) <= minimum) ++j;
  int rows = _data.GetSize();
  // The table is built in memory, entering the rows in order with the map's own probe,
  // and written to the map once whole: the same table as entering each row into the
  // map, without a map read per probe step, and the map is left as it was when no size
  // will do.
  std::vector<int> keyHashes, hashes, rowOf;
  if (s_polys[j] != 0) KeyHashes(keyHashes);
  for (; s_polys[j] != 0; ++j) {
    unsigned int slots = 4u << j;
    hashes.assign(slots, 0);
    rowOf.assign(slots, -1);
    ArraySlots table{hashes.data(), rowOf.data()};
    int row = 0;
    for (; row < rows; ++row) {
      c7_Cursor cursor(*_data._seq, row);
      int hash = keyHashes[row];
      int slot = ProbeSlots(table, slots, (unsigned int)s_polys[j], hash,
                            [&](int other) { return KeySame(other, cursor); });
      if (slot < 0) break;  // try the next size, whose probes run differently
      // A new table has no deleted slots, so the spare count stays 0.
      hashes[slot] = hash;
      rowOf[slot] = row;
    }
    if (row < rows) continue;
    _map.SetSize(0);
    _map.SetSize((int)slots + 1);
    for (unsigned int i = 0; i < slots; ++i) SetSlot((int)i, hashes[i], rowOf[i]);
    SetSlot((int)slots, s_polys[j], 0);
    return true;
  }
  return false;
}

bool c7_HashViewer::ApplyFillRule() {
  int used = _data.GetSize();
  long long fill = (long long)GetSpare() + used;
  if (fill * 3 >= 2LL * NumSlots()) return DictResize(2 * used);
  return true;
}

bool c7_HashViewer::MapIsSound() const {
  int mapRows = _map.GetSize();
  int slots = mapRows - 1;
  int j = 0;
  while (s_polys[j] != 0 && (4 << j) < slots) ++j;
  if (s_polys[j] == 0 || (4 << j) != slots || GetPoly() != s_polys[j]) return false;

  // The hash of every data row, each replaced by 0 (a value no hash takes) once a slot
  // has named its row, so that a row named twice is caught without a second array.
  // Rows are hashed in row order, a column at a time, rather than in slot order.
  int dataRows = _data.GetSize();
  std::vector<int> hashes;
  KeyHashes(hashes);
  int used = 0, deleted = 0, unused = 0;
  IntColumn rowColumn(_map, _pRow), hashColumn(_map, _pHash);
  enum { kPiece = 1024 };
  int rowOf[kPiece], hashOf[kPiece];
  for (int first = 0; first < slots; first += kPiece) {
    int count = slots - first < kPiece ? slots - first : kPiece;
    rowColumn.Read(first, count, rowOf);
    hashColumn.Read(first, count, hashOf);
    for (int k = 0; k < count; ++k) {
      int row = rowOf[k], hash = hashOf[k];
      if (row >= 0) {
        // A key changed in the data directly leaves its slot with the old key's hash,
        // where a search for the new key never looks: such a map would miss rows it
        // holds.
        if (row >= dataRows || hashes[row] == 0 || hash != hashes[row]) return false;
        hashes[row] = 0;
        ++used;
      } else if (hash == 0) {
        ++unused;
      } else if (hash < 0) {
        ++deleted;
      } else {
        return false;  // no mark means "free" with a positive hash
      }
    }
  }
  return used == dataRows && deleted == GetSpare() && unused > 0;
}

int c7_HashViewer::Lookup(c7_Cursor key, int& count) {
  // The hash takes the key's columns by position, so a key row whose leading columns
  // are not the key properties in order would hash wrongly: let the caller scan.
  int keys = KeyCount();
  if (key._seq->NumHandlers() < keys) return -1;
  for (int c = 0; c < keys; ++c)
    if (key._seq->NthPropId(c) != _data.NthProperty(c).GetId()) return -1;
  int slot = LookDict(CalcHash(key), key);
  if (slot < 0) return -1;
  // The probe ends at a used slot only when its row holds the key (KeySame, which also
  // keeps to the data's rows), so a used slot needs no second compare.
  int row = Row(slot);
  if (row >= 0) {
    count = 1;
    return row;
  }
  count = 0;
  return 0;
}

bool c7_HashViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  return _data.GetItem(row, col, buffer);
}

bool c7_HashViewer::SetItem(int row, int col, const c7_Bytes& value) {
  if (col >= KeyCount()) {
    _data.SetItem(row, col, value);
    return true;
  }
  if (CompareCell(_data, row, col, value) == 0) return true;
  RemoveDict(row);
  _data.SetItem(row, col, value);
  int count = 0;
  int other = Lookup(c7_Cursor(*_data._seq, row), count);
  if (other >= 0 && count > 0 && other != row) {
    if (!RemoveRows(other, 1)) return false;
    if (other < row) --row;
  }
  // The old key's slot became deleted and the new key may take an unused one, so the
  // insert's growth rule keeps unused slots for probes to end on.
  if (!InsertDict(row)) return DictResize(2 * _data.GetSize());
  return ApplyFillRule();
}

bool c7_HashViewer::InsertRows(int pos, c7_Cursor value, int count) {
  if (count <= 0) return true;
  // Copies of one row share its key: the first is inserted, the others replace it.
  int found = 0;
  int row = Lookup(value, found);
  if (row < 0) {
    // A row whose columns come in another order: look its key up in the data's own
    // column order, so that an existing key is still replaced, never entered twice.
    c7_View probe = _data.Clone();
    probe.Add(*value);
    row = Lookup(c7_Cursor(*probe._seq, 0), found);
  }
  if (row >= 0 && found > 0) {
    _data.SetAt(row, *value);
    return true;
  }
  int rows = _data.GetSize();
  if (pos < rows) {
    int slots = NumSlots();
    for (int i = 0; i < slots; ++i) {
      int r = Row(i);
      if (r >= pos) _pRow(_map[i]) = r + 1;
    }
  }
  _data.InsertAt(pos, *value);
  if (!InsertDict(pos)) return DictResize(2 * _data.GetSize());
  return ApplyFillRule();
}

bool c7_HashViewer::RemoveRows(int pos, int count) {
  for (int k = 0; k < count; ++k) {
    int rows = _data.GetSize();
    if (3LL * rows < NumSlots() && !DictResize(rows)) return false;
    RemoveDict(pos);
    int slots = NumSlots();
    for (int i = 0; i < slots; ++i) {
      int r = Row(i);
      if (r > pos) _pRow(_map[i]) = r - 1;
    }
    _data.RemoveAt(pos);
  }
  return true;
}

c7_CustomViewer* f7_CreateHash(c7_Sequence& data, int keyCount, c7_Sequence* map) {
  // The data cannot hold its own hash table (building it would overwrite the rows): such a
  // viewer keeps its table in a map of its own, in memory.
  if (map == &data) map = 0;
  return new c7_HashViewer(data, keyCount, map);
}

c7_View c7_View::Hash(const c7_View& map, int keyCount) const {
  return c7_View(f7_CreateHash(*_seq, keyCount, map._seq));
}

/////////////////////////////////////////////////////////////////////////////
// c7_BlockedViewer

namespace {

// Block sizes: a block is cut into pieces once it reaches kCutAt rows (each cut takes
// its last kCutFromEnd rows: one separator and a new block of kCutFromEnd - 1 rows),
// split in two once above kSplitAbove, and merged with a neighbour once below
// kMergeBelow after a removal.  Appends split at kAppendSplit, so that a table built by
// appending fills its blocks instead of leaving them half empty.
const int kCutAt = 2000;
const int kCutFromEnd = 1002;
const int kSplitAbove = 1000;
const int kMergeBelow = 500;
const int kAppendSplit = 999;

const long long kMaxRows = 0x7fffffffLL;

// Row row of from's column into row at of to's column, as a cell copy stores it.
void CopyCell(c7_Handler& from, int row, c7_Handler& to, int at) {
  c7_Bytes value;
  from.GetBytes(row, value);
  // The value may sit in from's item buffer; to is another column and leaves it alone.
  to.Set(at, value);
}

// Moves rows from .. from + count - 1 of source (count < 0: to its end) to position pos
// of dest (pos < 0: its end), with the outcome of source.RelocateRows(from, count, dest,
// pos): dest gets the rows (subviews as the same objects), source loses them.  Blocks of
// one blocks view are distinct stored tables of one structure, for which this moves the
// rows a column at a time instead of a row at a time: a string or byte column takes all
// its values in one pass (c7_FormatB::FillRows), where storing them one by one shifts
// the offsets of every later row once per row moved (a split of half a block then costs
// rows moved times block rows), and a fixed-width column copies its packed bytes
// (c7_FormatX::FillRows).  Any other pair is left to RelocateRows.
void MoveRows(c7_View& source, int from, int count, c7_View& dest, int pos) {
  if (count < 0) count = source.GetSize() - from;
  if (pos < 0) pos = dest.GetSize();
  c7_HandlerSeq* mine = dynamic_cast<c7_HandlerSeq*>(source._seq);
  c7_HandlerSeq* theirs = dynamic_cast<c7_HandlerSeq*>(dest._seq);
  if (count <= 0 || mine == 0 || theirs == 0 || mine == theirs ||
      !source.IsCompatibleWith(dest)) {
    source.RelocateRows(from, count, dest, pos);
    return;
  }
  c7_Row blank;
  int destSize = dest.GetSize();
  theirs->InsertAt(pos, &blank, count);
  if (dest.GetSize() - destSize != count) return;  // refused: nothing has moved

  // Compatible tables have the same columns, of the same types, in the same order.
  int columns = std::min(mine->NumHandlers(), theirs->NumHandlers());
  for (int col = 0; col < columns; ++col) {
    c7_Handler& a = mine->NthHandler(col);
    c7_Handler& b = theirs->NthHandler(col);
    if (mine->IsNested(col) && theirs->IsNested(col)) {
      // Subviews change places as objects: a copy through the cell would be a new table.
      for (int k = 0; k < count; ++k)
        if (!a.ExchangeSubview(from + k, b, pos + k)) CopyCell(a, from + k, b, pos + k);
      continue;
    }
    c7_FormatB* bytesFrom = dynamic_cast<c7_FormatB*>(&a);
    c7_FormatB* bytesTo = dynamic_cast<c7_FormatB*>(&b);
    if (bytesFrom != 0 && bytesTo != 0 && bytesTo->FillRows(pos, *bytesFrom, from, count))
      continue;
    c7_FormatX* fixedFrom = dynamic_cast<c7_FormatX*>(&a);
    c7_FormatX* fixedTo = dynamic_cast<c7_FormatX*>(&b);
    if (fixedFrom != 0 && fixedTo != 0 && fixedTo->FillRows(pos, *fixedFrom, from, count))
      continue;
    for (int k = 0; k < count; ++k) CopyCell(a, from + k, b, pos + k);
  }
  // The moved rows still hold their values here, where an exchange would have left the
  // new rows' empty ones: both are gone with the rows.
  source.RemoveAt(from, count);
}

}  // namespace

c7_BlockedViewer::c7_BlockedViewer(c7_Sequence& blocks)
    : _blocks(&blocks), _pBlock("_B"), _base(-1), _limit(-1), _slot(-1), _sound(false) {
  // A bare new view becomes a blocks view; one that holds anything else is left as it
  // is, and refused below when it is not one.
  if (_blocks.NumProperties() == 0 && _blocks.GetSize() == 0) _blocks.AddProperty(_pBlock);
  if (HasBlockColumn()) {
    if (_blocks.GetSize() < 2) _blocks.SetSize(2);
    _template = Block(0).Clone();
  }
  Validate();
}

c7_BlockedViewer::~c7_BlockedViewer() {}

bool c7_BlockedViewer::HasBlockColumn() const {
  int col = _blocks.FindProperty(_pBlock.GetId());
  return col >= 0 && _blocks.NthProperty(col).Type() == 'V';
}

c7_View c7_BlockedViewer::Block(int k) const { return _pBlock(_blocks[k]); }

bool c7_BlockedViewer::Validate() {
  ClearLast(0);
  _sound = false;
  _offsets.SetSize(0);
  if (!HasBlockColumn() || _blocks.GetSize() < 2) return false;
  // Blocks move between rows of the blocks view, so it must be a table that takes
  // inserts and removals: a derived or computed view would drop them, and the offsets
  // would then name rows it does not have.
  int col = _blocks.FindProperty(_pBlock.GetId());
  if (_blocks._seq->HandlerContext(col) != _blocks._seq ||
      dynamic_cast<const c7_CustomSeq*>(_blocks._seq) != 0)
    return false;
  int blockCount = _blocks.GetSize() - 1;

  // Two rows sharing one subview would show every change twice, and a block that is the
  // blocks view itself would change under the viewer's feet.  Neither is expected of a
  // table, but nothing here relies on that: both are refused.
  _seen.clear();
  _seen.push_back(_blocks._seq);
  _offsets.SetSize(blockCount);
  long long total = 0;
  for (int k = 0; k < blockCount && total <= kMaxRows; ++k) {
    c7_View block = Block(k);
    _seen.push_back(block._seq);
    total += block.GetSize();
    if (total <= kMaxRows) _offsets.SetAt(k, (int)total);
    total += 1;
  }
  total -= 1;  // no separator follows the last block
  c7_View separators = Block(blockCount);
  _seen.push_back(separators._seq);
  std::sort(_seen.begin(), _seen.end());
  bool distinct = std::adjacent_find(_seen.begin(), _seen.end()) == _seen.end();
  if (total > kMaxRows || separators.GetSize() != blockCount - 1 || !distinct) {
    _offsets.SetSize(0);
    return false;
  }
  _sound = true;
  return true;
}

c7_View c7_BlockedViewer::GetTemplate() { return _template; }

int c7_BlockedViewer::GetSize() {
  if (!InStep() && !Validate()) return 0;
  return _offsets.GetAt(NumBlocks() - 1);
}

int c7_BlockedViewer::Slot(int& pos) const {
  const int target = pos;
  int k = f7_LowerBound(0, NumBlocks() - 1, [&](int i) { return _offsets.GetAt(i) < target; });
  if (k > 0) pos -= _offsets.GetAt(k - 1) + 1;
  return k;
}

void c7_BlockedViewer::ClearLast(int slot) {
  if (_slot >= slot) {
    _slot = -1;
    _base = -1;
    _limit = -1;
    _last = c7_View();
  }
}

bool c7_BlockedViewer::SetLast(int row) {
  // A second try after validating again, for a blocks view changed directly.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if ((attempt > 0 || !InStep()) && !Validate()) return false;
    if (row < 0 || row >= _offsets.GetAt(NumBlocks() - 1)) return false;
    int r = row;
    int k = Slot(r);
    int limit = _offsets.GetAt(k);
    int expected = limit - (row - r);  // the rows block k has by the offsets
    if (limit == row) {
      // Separator k: row k of the separator block.  Its rows are not flat neighbours,
      // so a limit of 0 makes the next access locate again.
      r = k;
      k = NumBlocks();
      limit = 0;
      expected = NumBlocks() - 1;
    }
    if (_slot != k) {
      _slot = k;
      _last = Block(k);
    }
    // The offsets came from the blocks view, which may since have been changed
    // directly: the block's own size decides.
    if (_last.GetSize() != expected) continue;
    _base = row - r;
    _limit = limit;
    return true;
  }
  ClearLast(0);
  return false;
}

bool c7_BlockedViewer::Locate(int row) {
  // The cache is trusted only as far as the cached block's real size: a block that
  // shrank directly cannot be read past its end.
  if (_slot >= 0 && row >= _base && row < _limit && row - _base < _last.GetSize() && InStep())
    return true;
  return SetLast(row);
}

bool c7_BlockedViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  if (col < 0 || col >= _template.NumProperties() || !Locate(row)) return false;
  return _last._seq->Get(row - _base, _template.NthProperty(col).GetId(), buffer);
}

bool c7_BlockedViewer::SetItem(int row, int col, const c7_Bytes& value) {
  if (col < 0 || col >= _template.NumProperties() || !Locate(row)) return false;
  const c7_Property& prop = _template.NthProperty(col);
  // Blocks of one stored view share a structure; a block without the column would
  // otherwise grow one of its own.
  if (_last.FindProperty(prop.GetId()) < 0) return false;
  _last._seq->Set(row - _base, prop, value);
  return true;
}

void c7_BlockedViewer::Shift(int from, int to, int diff) {
  for (int k = from; k < to; ++k) _offsets.ElementAt(k) += diff;
}

bool c7_BlockedViewer::Split(int k, int row) {
  ClearLast(k);
  int rows = BlockSize(k);
  int blockRows = _blocks.GetSize();
  _blocks.InsertAt(k + 1, c7_Row());
  if (_blocks.GetSize() != blockRows + 1) {
    Validate();  // the blocks view took no new block: leave the rows where they are
    return false;
  }
  _offsets.InsertAt(k, _offsets.GetAt(k) + row - rows);
  c7_View block = Block(k);
  c7_View next = Block(k + 1);
  c7_View separators = Block(NumBlocks());
  MoveRows(block, row + 1, -1, next, 0);
  MoveRows(block, row, 1, separators, k);
  return true;
}

void c7_BlockedViewer::Merge(int k) {
  ClearLast(k);
  _offsets.RemoveAt(k);
  c7_View block = Block(k);
  c7_View next = Block(k + 1);
  c7_View separators = Block(NumBlocks() + 1);
  MoveRows(separators, k, 1, block, -1);
  MoveRows(next, 0, -1, block, -1);
  _blocks.RemoveAt(k + 1);
}

bool c7_BlockedViewer::InStepAround(int first, int last) const {
  if (!InStep()) return false;
  int blockCount = NumBlocks();
  if (BlockSize(blockCount) != blockCount - 1) return false;
  if (first < 0) first = 0;
  if (last > blockCount - 1) last = blockCount - 1;
  for (int k = first; k <= last; ++k) {
    int base = k == 0 ? 0 : _offsets.GetAt(k - 1) + 1;
    if (BlockSize(k) != _offsets.GetAt(k) - base) return false;
  }
  return true;
}

bool c7_BlockedViewer::InsertRows(int pos, c7_Cursor value, int count) {
  if (!InStep() && !Validate()) return false;
  int size = _offsets.GetAt(NumBlocks() - 1);
  if (pos < 0 || pos > size || count <= 0 || count > kMaxRows - size) return false;
  int k = pos;
  k = Slot(k);
  // Only the block the rows go into is reorganised, so it is the one to check.
  if (!InStepAround(k, k)) {
    if (!Validate()) return false;
    size = _offsets.GetAt(NumBlocks() - 1);
    if (pos > size || count > kMaxRows - size) return false;
  }
  bool atEnd = pos == size;
  k = Slot(pos);
  ClearLast(k);
  c7_View block = Block(k);
  int before = block.GetSize();
  if (dynamic_cast<c7_HandlerSeq*>(value._seq) != 0 && value._seq != block._seq) {
    // A row of another table (a c7_Row, a row of another view) stays where it is.
    block._seq->InsertAt(pos, value, count);
  } else {
    // value may be a row of this very view, of the block or of a view derived from one,
    // which the insertion shifts: it goes in as a copy.
    c7_Row copy(*value);
    block.InsertAt(pos, copy, count);
  }
  if (block.GetSize() != before + count) {
    Validate();  // the block refused (some of) the rows: take it as it is
    return false;
  }
  Shift(k, NumBlocks(), count);

  while (BlockSize(k) >= kCutAt)
    if (!Split(k, BlockSize(k) - kCutFromEnd)) return true;  // the rows are in
  int rows = BlockSize(k);
  if (rows > kSplitAbove) Split(k, atEnd ? kAppendSplit : rows / 2);
  return true;
}

bool c7_BlockedViewer::RemoveRows(int pos, int count) {
  if (!InStep() && !Validate()) return false;
  int size = _offsets.GetAt(NumBlocks() - 1);
  if (pos < 0 || count < 0 || pos > size - count) return false;
  if (count == 0) return true;
  // The blocks the range covers, and one on each side for the merges that may follow.
  int first = pos, last = pos + count - 1;
  first = Slot(first);
  last = Slot(last);
  if (!InStepAround(first - 1, last + 1)) {
    if (!Validate()) return false;
    if (pos > _offsets.GetAt(NumBlocks() - 1) - count) return false;
  }

  int z = NumBlocks();  // the blocks left, as they go
  int k = Slot(pos);
  ClearLast(k);
  int rest = count;  // the rows still to remove from block k
  // How far the range reaches past block k; when positive its first row is separator k.
  long long over = (long long)pos + count - BlockSize(k);
  if (over > 0) {
    // Whole following blocks, each with the separator before it.
    while (k + 1 < z) {
      int n = _offsets.GetAt(k + 1) - _offsets.GetAt(k);
      if (n > over) break;
      rest -= n;
      over -= n;
      Shift(k + 1, z, -n);
      _offsets.RemoveAt(k + 1);
      _blocks.RemoveAt(k + 1);
      --z;
      Block(z).RemoveAt(k);  // the next separator takes separator k's place
    }
    if (over >= 1 && k + 1 < z) {
      // The range ends inside block k + 1: drop its first rows, and let the next row
      // stand in for separator k when the block stays large enough.
      c7_View next = Block(k + 1);
      if (over > 1) {
        int head = (int)(over - 1);
        next.RemoveAt(0, head);
        rest -= head;
        Shift(k + 1, z, -head);
      }
      if (next.GetSize() > kMergeBelow) {
        c7_View separators = Block(z);
        separators.RemoveAt(k);
        MoveRows(next, 0, 1, separators, k);
        rest -= 1;
        Shift(k + 1, z, -1);
      }
    }
    // Separator k still in the range: it and block k + 1 become part of block k.
    if ((long long)pos + rest > BlockSize(k) && k + 1 < z) {
      Merge(k);
      --z;
    }
  }
  if (rest > 0) {
    Block(k).RemoveAt(pos, rest);
    Shift(k, z, -rest);
  }

  if (BlockSize(k) < kMergeBelow) {
    if (k > 0) --k;
    if (k >= z - 1) return true;
    Merge(k);
    --z;
  }
  int rows = BlockSize(k);
  if (rows > kSplitAbove) Split(k, rows / 2);
  return true;
}

c7_CustomViewer* f7_CreateBlocked(c7_Sequence& blocks) { return new c7_BlockedViewer(blocks); }

c7_View c7_View::Blocked() const { return c7_View(f7_CreateBlocked(*_seq)); }

/////////////////////////////////////////////////////////////////////////////
// Ordered, indexed and read-only viewers

namespace {

// The handler behind data's column col, and the row number it uses for data row row.
c7_Handler& DataHandler(const c7_View& data, int col, int& row) {
  c7_Sequence& seq = *data._seq;
  const c7_Sequence* context = seq.HandlerContext(col);
  if (context != &seq) row = seq.RemapIndex(row, context);
  return seq.NthHandler(col);
}

// Reads data's cell (row, prop) into buffer; false when data lacks prop.
bool ReadCell(const c7_View& data, int row, const c7_Property& prop, c7_Bytes& buffer) {
  if (data.FindProperty(prop.GetId()) < 0) return false;
  return data._seq->Get(row, prop.GetId(), buffer);
}

// Whether cell (row, prop) of data already holds value.
bool Holds(const c7_View& data, int row, const c7_Property& prop, const c7_Bytes& value) {
  c7_Bytes current;
  return ReadCell(data, row, prop, current) && current == value;
}

// The first column of a map view, added as an integer column when it has none, so that
// a map given bare can still be filled.
c7_Property MapColumn(c7_View& map) {
  if (map.NumProperties() == 0) map.AddProperty(c7_IntProp("row"));
  return map.NthProperty(0);
}

c7_View FirstColumns(const c7_View& data, int count) {
  c7_View keys;
  for (int col = 0; col < count && col < data.NumProperties(); ++col)
    keys.AddProperty(data.NthProperty(col));
  return keys;
}

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// c7_KeyColumns

c7_KeyColumns::c7_KeyColumns(const c7_View& data, const c7_View& keys) : _data(data) {
  for (int col = 0; col < keys.NumProperties(); ++col) _props.push_back(keys.NthProperty(col));
}

bool c7_KeyColumns::IsKey(const c7_Property& p) const {
  for (const c7_Property& key : _props)
    if (key.GetId() == p.GetId()) return true;
  return false;
}

bool c7_KeyColumns::Extract(c7_Cursor row, std::vector<c7_Bytes>& out, bool defaults) const {
  out.clear();
  c7_View source(row._seq);
  for (const c7_Property& key : _props) {
    c7_Bytes value;
    if (source.FindProperty(key.GetId()) >= 0 &&
        row._seq->Get(row._index, key.GetId(), value)) {
      // The row's own buffer is reused by its next read: keep a copy.
      out.push_back(c7_Bytes(value.Contents(), value.Size(), true));
      continue;
    }
    if (!defaults) return false;
    int col = _data.FindProperty(key.GetId());
    c7_Bytes empty;
    if (col >= 0) _data._seq->NthHandler(col).ClearBytes(empty);
    out.push_back(c7_Bytes(empty.Contents(), empty.Size(), true));
  }
  return true;
}

int c7_KeyColumns::CompareRow(int row, const std::vector<c7_Bytes>& key) const {
  for (size_t i = 0; i < _props.size() && i < key.size(); ++i) {
    int col = _data.FindProperty(_props[i].GetId());
    if (col < 0) continue;
    int mine = row;
    c7_Handler& handler = DataHandler(_data, col, mine);
    if (mine < 0) continue;
    int diff = handler.Compare(mine, key[i]);
    if (diff != 0) return diff;
  }
  return 0;
}

/////////////////////////////////////////////////////////////////////////////
// c7_OrderedViewer

c7_OrderedViewer::c7_OrderedViewer(c7_Sequence& data, int keyCount)
    : _data(&data),
      _template(_data.Clone()),
      _keys(_data, FirstColumns(_data, keyCount < 0 ? 0 : keyCount)) {}

c7_OrderedViewer::~c7_OrderedViewer() {}

c7_View c7_OrderedViewer::GetTemplate() { return _template.Clone(); }

int c7_OrderedViewer::GetSize() { return _data.GetSize(); }

int c7_OrderedViewer::Range(const std::vector<c7_Bytes>& key, int& count) const {
  int lo = f7_LowerBound(0, _data.GetSize(),
                         [&](int row) { return _keys.CompareRow(row, key) < 0; });
  int end = lo, last = _data.GetSize();
  while (end < last && _keys.CompareRow(end, key) == 0) ++end;
  count = end - lo;
  return lo;
}

int c7_OrderedViewer::Lookup(c7_Cursor key, int& count) {
  std::vector<c7_Bytes> values;
  if (!_keys.Extract(key, values, false)) return -1;
  return Range(values, count);
}

bool c7_OrderedViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  return ReadCell(_data, row, _template.NthProperty(col), buffer);
}

bool c7_OrderedViewer::SetItem(int row, int col, const c7_Bytes& value) {
  const c7_Property& prop = _template.NthProperty(col);
  if (_data.FindProperty(prop.GetId()) < 0) return false;
  bool key = _keys.IsKey(prop);
  if (key && Holds(_data, row, prop, value)) return true;
  _data._seq->Set(row, prop, value);
  if (key) {
    // The row has left its place: take it out and put it back where its key now sorts.
    c7_Row copy(_data[row]);
    _data.RemoveAt(row);
    InsertRows(0, &copy, 1);
  }
  return true;
}

bool c7_OrderedViewer::InsertRows(int, c7_Cursor value, int count) {
  if (count <= 0) return false;
  // A row without some key column holds that column's empty value and goes where that
  // sorts, so the data stays in order.
  std::vector<c7_Bytes> key;
  _keys.Extract(value, key, true);
  int matches = 0;
  int pos = Range(key, matches);
  // One row per key: further copies would only overwrite the first.
  if (matches > 0)
    _data.SetAt(pos, *value);
  else
    _data.InsertAt(pos, *value);
  return true;
}

bool c7_OrderedViewer::RemoveRows(int pos, int count) {
  _data.RemoveAt(pos, count);
  return true;
}

/////////////////////////////////////////////////////////////////////////////
// c7_IndexedViewer

c7_IndexedViewer::c7_IndexedViewer(c7_Sequence& data, c7_Sequence& map, const c7_View& props,
                                   bool unique)
    : _data(&data),
      _map(&map),
      _template(_data.Clone()),
      _keys(_data, props),
      _unique(unique),
      _rowProp(MapColumn(_map)) {
  int rows = _data.GetSize();
  // A stored map is used as it is only when it still is the index of this data: every row
  // named once, in key order.  One from a damaged file, or out of step after changes made
  // to the data directly, would hand out row numbers the data does not have.
  if (_map.GetSize() != rows || !MapIsSound()) {
    c7_View sorted = _data.SortOn(props);
    _map.SetSize(rows);
    for (int i = 0; i < rows; ++i) SetMapAt(i, _data.GetIndexOf(sorted[i]));
  }
}

bool c7_IndexedViewer::MapIsSound() const {
  int rows = _data.GetSize();
  std::vector<bool> seen(rows, false);
  std::vector<c7_Bytes> previous, key;
  for (int i = 0; i < rows; ++i) {
    int row = MapAt(i);
    if (row < 0 || row >= rows || seen[row]) return false;
    seen[row] = true;
    _keys.Extract(&_data[row], key, true);
    if (i > 0 && _keys.CompareRow(row, previous) < 0) return false;
    previous.swap(key);
  }
  return true;
}

c7_IndexedViewer::~c7_IndexedViewer() {}

int c7_IndexedViewer::MapAt(int i) const { return _rowProp(_map[i]); }

void c7_IndexedViewer::SetMapAt(int i, int row) { _rowProp(_map[i]) = row; }

c7_View c7_IndexedViewer::GetTemplate() { return _template.Clone(); }

int c7_IndexedViewer::GetSize() { return _data.GetSize(); }

int c7_IndexedViewer::Range(const std::vector<c7_Bytes>& key, int& count) const {
  // The data is in any order; the map lists its rows in key order, so the binary search
  // runs over map positions and compares the data rows they name.
  int size = _map.GetSize(), rows = _data.GetSize();
  auto compare = [&](int i) {
    int row = MapAt(i);
    return row >= 0 && row < rows ? _keys.CompareRow(row, key) : 1;
  };
  int lo = f7_LowerBound(0, size, [&](int i) { return compare(i) < 0; });
  int end = f7_LowerBound(lo, size, [&](int i) { return compare(i) <= 0; });
  count = end - lo;
  return lo;
}

int c7_IndexedViewer::Lookup(c7_Cursor key, int& count) {
  std::vector<c7_Bytes> values;
  if (!_keys.Extract(key, values, false)) return -1;
  int matches = 0;
  int first = Range(values, matches);
  if (matches == 0) {
    count = 0;
    return 0;
  }
  // The matches are scattered over the data: the caller compares every row of the span
  // from the lowest to the highest of them.
  int rows = _data.GetSize();
  int low = rows, high = -1;
  for (int i = first; i < first + matches; ++i) {
    int row = MapAt(i);
    if (row < 0 || row >= rows) continue;
    if (row < low) low = row;
    if (row > high) high = row;
  }
  if (high < low) {
    count = 0;
    return 0;
  }
  count = high - low + 1;
  return low;
}

bool c7_IndexedViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  return ReadCell(_data, row, _template.NthProperty(col), buffer);
}

int c7_IndexedViewer::MapPosOf(int row) const {
  std::vector<c7_Bytes> key;
  _keys.Extract(&_data[row], key, true);
  int matches = 0;
  int first = Range(key, matches);
  for (int i = first; i < first + matches; ++i)
    if (MapAt(i) == row) return i;
  // A map out of step with its key order still names the row somewhere.
  for (int i = 0; i < _map.GetSize(); ++i)
    if (MapAt(i) == row) return i;
  return -1;
}

void c7_IndexedViewer::MapInsert(int row) {
  std::vector<c7_Bytes> key;
  _keys.Extract(&_data[row], key, true);
  int matches = 0;
  int pos = Range(key, matches) + matches;
  c7_Row entry;
  _rowProp(entry) = row;
  _map.InsertAt(pos, entry);
}

bool c7_IndexedViewer::SetItem(int row, int col, const c7_Bytes& value) {
  const c7_Property& prop = _template.NthProperty(col);
  if (_data.FindProperty(prop.GetId()) < 0) return false;
  if (!_keys.IsKey(prop)) {
    _data._seq->Set(row, prop, value);
    return true;
  }
  if (Holds(_data, row, prop, value)) return true;
  int at = MapPosOf(row);
  if (at >= 0) _map.RemoveAt(at);
  _data._seq->Set(row, prop, value);
  if (_unique) {
    // One row per key: the row that had the new key makes way for this one.
    std::vector<c7_Bytes> key;
    _keys.Extract(&_data[row], key, true);
    int matches = 0;
    int first = Range(key, matches);
    int other = matches > 0 ? MapAt(first) : -1;
    if (other >= 0 && other < _data.GetSize() && other != row) {
      RemoveRows(other, 1);
      if (other < row) --row;
    }
  }
  MapInsert(row);
  return true;
}

bool c7_IndexedViewer::InsertRows(int, c7_Cursor value, int count) {
  if (count <= 0) return false;
  if (_unique) {
    std::vector<c7_Bytes> key;
    _keys.Extract(value, key, true);
    int matches = 0;
    int first = Range(key, matches);
    int row = matches > 0 ? MapAt(first) : -1;
    if (row >= 0 && row < _data.GetSize()) {
      // The key's row takes the new values; its key, and so its map entry, stays.
      _data.SetAt(row, *value);
      return true;
    }
    count = 1;
  }
  // New rows go after the data's last, so no row number in the map changes.
  for (int i = 0; i < count; ++i) {
    int row = _data.GetSize();
    _data.InsertAt(row, *value);
    MapInsert(row);
  }
  return true;
}

bool c7_IndexedViewer::RemoveRows(int pos, int count) {
  _data.RemoveAt(pos, count);
  for (int i = _map.GetSize() - 1; i >= 0; --i) {
    int row = MapAt(i);
    if (row < pos) continue;
    if (row < pos + count)
      _map.RemoveAt(i);
    else
      SetMapAt(i, row - count);
  }
  return true;
}

/////////////////////////////////////////////////////////////////////////////
// c7_ReadOnlyViewer

c7_ReadOnlyViewer::c7_ReadOnlyViewer(c7_Sequence& data)
    : _data(&data), _template(_data.Clone()) {}

c7_ReadOnlyViewer::~c7_ReadOnlyViewer() {}

c7_View c7_ReadOnlyViewer::GetTemplate() { return _template.Clone(); }

int c7_ReadOnlyViewer::GetSize() { return _data.GetSize(); }

int c7_ReadOnlyViewer::Lookup(c7_Cursor key, int& count) {
  int start = 0;
  count = _data.GetSize();
  // A "no row matches" from below is not taken on trust: the caller scans the rows (which
  // then finds what a keyed view below has lost track of), as for any key this view
  // cannot search for.
  if (!_data._seq->RestrictSearch(key, start, count)) return -1;
  return start;
}

bool c7_ReadOnlyViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  return ReadCell(_data, row, _template.NthProperty(col), buffer);
}

/////////////////////////////////////////////////////////////////////////////
// Creators and view operations

c7_CustomViewer* f7_CreateOrdered(c7_Sequence& data, int keyCount) {
  return new c7_OrderedViewer(data, keyCount);
}

c7_CustomViewer* f7_CreateIndexed(c7_Sequence& data, c7_Sequence& map, const c7_View& props,
                                  bool unique) {
  // The data cannot be its own index: writing the map would overwrite the rows it indexes.
  // Such a viewer keeps its index in a map of its own, in memory.
  if (&map == &data) {
    c7_View own;
    return new c7_IndexedViewer(data, *own._seq, props, unique);
  }
  return new c7_IndexedViewer(data, map, props, unique);
}

c7_CustomViewer* f7_CreateReadOnly(c7_Sequence& data) { return new c7_ReadOnlyViewer(data); }

c7_View c7_View::Ordered(int keyCount) const {
  return c7_View(f7_CreateOrdered(*_seq, keyCount));
}

c7_View c7_View::Indexed(const c7_View& map, const c7_View& props, bool unique) const {
  return c7_View(f7_CreateIndexed(*_seq, *map._seq, props, unique));
}

c7_View c7_View::ReadOnly() const { return c7_View(f7_CreateReadOnly(*_seq)); }

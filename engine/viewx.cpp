// viewx.cpp -- the sequence base class (column lookup, cell and row operations through
// the handlers, comparison), cell references, dependencies and change notification.

#include "dv7.h"

#include <assert.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "column.h"
#include "handler.h"
#include "viewx.h"

namespace {

// Appends a column for prop to seq, holding the type's default value in each of the
// first rows rows; returns its index, or -1 when no column can be made for prop, or
// none that can hold the default value in reserve rows (at least rows), which the
// caller is about to have.
int AddColumn(c7_Sequence& seq, const c7_Property& prop, int rows, int reserve) {
  if (prop.GetId() < 0) return -1;  // a property without an id names no column
  c7_Handler* handler = seq.CreateHandler(prop);
  if (handler == 0) return -1;
  c7_Bytes empty;
  handler->ClearBytes(empty);
  if (reserve > 0 && !handler->CanInsert(0, empty, reserve)) {
    delete handler;
    return -1;
  }
  int col = seq.AddHandler(handler);
  if (col >= 0 && rows > 0) handler->Insert(0, empty, rows);
  return col;
}

// Gives value an owned copy of its bytes.  Needed when the bytes were read from the
// handler they are about to be written into: they may sit in that handler's item buffer
// or in column memory that the write moves.
void OwnBytes(c7_Bytes& value) {
  if (!value.IsOwned()) {
    c7_Bytes copy(value.Contents(), value.Size(), true);
    value.Swap(copy);
  }
}

// Reads the value of the source row's column i, translated into the row numbering of the
// handler's context; false when the source cannot name such a row.
bool ReadSource(const c7_Cursor& source, int i, c7_Bytes& out) {
  c7_Sequence& seq = *source._seq;
  int index = seq.RemapIndex(source._index, seq.HandlerContext(i));
  if (index < 0) return false;
  seq.NthHandler(i).GetBytes(index, out);
  return true;
}

// The walk InsertAt and SetAt share, and the check before an insertion: hands each
// column of target the value of the source row for it through put(handler, value), and
// each column the source row lacks the type's empty value through putEmpty(handler,
// empty); either returns false to stop the walk, which then returns false.  A source
// column takes part only when lookups by its id find it: a second column with the same
// id, or one without an id, would fill some column twice or not at all.  A column target
// lacks is skipped when add is false; else it is added first, holding the default value
// in its first rows rows, when it can hold the default value in reserve rows.  A value
// read from the very handler it goes to is made an owned copy first.
template <typename Put, typename PutEmpty>
bool WalkRow(c7_Sequence& target, const c7_Cursor& row, bool add, int rows, int reserve,
             Put put, PutEmpty putEmpty) {
  c7_Sequence& source = *row._seq;
  int sourceColumns = source.NumHandlers();
  int filled = 0;
  for (int i = 0; i < sourceColumns; ++i) {
    c7_Handler& from = source.NthHandler(i);
    int propId = from.PropId();
    if (propId < 0 || source.PropIndex(propId) != i) continue;
    int col = target.PropIndex(propId);
    if (col < 0 && add) col = AddColumn(target, from.Property(), rows, reserve);
    if (col < 0) continue;
    c7_Handler& to = target.NthHandler(col);
    c7_Bytes value;
    if (!ReadSource(row, i, value)) to.ClearBytes(value);
    if (&from == &to) OwnBytes(value);
    if (!put(to, value)) return false;
    ++filled;
  }

  if (filled < target.NumHandlers()) {
    for (int col = 0; col < target.NumHandlers(); ++col) {
      int propId = target.NthPropId(col);
      if (propId >= 0 && source.PropIndex(propId) >= 0) continue;
      c7_Handler& to = target.NthHandler(col);
      c7_Bytes empty;
      to.ClearBytes(empty);
      if (!putEmpty(to, empty)) return false;
    }
  }
  return true;
}

// Whether inserting count copies of row at index leaves every column of target within
// what it can hold (asked of each column with the value it would receive) and the row
// count within INT_MAX.  Columns that the insertion would add are checked as they are
// added (AddColumn); a value such a column cannot take is replaced by its default.
bool InsertFits(c7_Sequence& target, const c7_Cursor& row, int index, int count) {
  if (count > INT_MAX - target.NumRows()) return false;
  auto fits = [index, count](c7_Handler& to, const c7_Bytes& value) {
    return to.CanInsert(index, value, count);
  };
  return WalkRow(target, row, false, 0, 0, fits, fits);
}

}  // namespace

bool f7_CanSet(const c7_RowRef& row, const c7_Property& prop, const c7_Bytes& data) {
  c7_Cursor cursor = &row;
  c7_Sequence& seq = *cursor._seq;
  int col = seq.PropIndex(prop.GetId());
  if (col < 0) {
    // The write would add the column first, with the default value in every row.
    if (prop.GetId() < 0) return false;
    c7_Handler* handler = seq.CreateHandler(prop);
    if (handler == 0) return false;
    c7_Bytes empty;
    handler->ClearBytes(empty);
    bool fits = handler->CanInsert(0, empty, seq.NumRows());
    delete handler;
    return fits;
  }
  c7_Handler& handler = seq.NthHandler(col);
  int index = seq.RemapIndex(cursor._index, seq.HandlerContext(col));
  if (index < 0) return true;  // no row of the handler is written
  c7_Bytes empty;
  if (data.Size() == 0) handler.ClearBytes(empty);
  return handler.CanSet(index, data.Size() > 0 ? data : empty);
}

/////////////////////////////////////////////////////////////////////////////
// c7_Sequence

c7_Sequence::c7_Sequence()
    : _refCount(0), _dependencies(0), _propertyLimit(0), _propertyMap(0), _tempBuf(0) {}

c7_Sequence::~c7_Sequence() {
  // Dependents hold a reference, so none can remain when the count has reached 0.
  assert(_dependencies == 0);
  delete _dependencies;
  ClearCache();
  delete _tempBuf;
}

void c7_Sequence::IncRef() { ++_refCount; }

void c7_Sequence::DecRef() {
  assert(_refCount > 0);
  if (--_refCount <= 0) delete this;
}

int c7_Sequence::Compare(int index, c7_Cursor other) const {
  return f7_CompareRows(*this, index, other, [](int, int diff) { return diff; });
}

bool c7_Sequence::RestrictSearch(c7_Cursor, int&, int&) { return true; }

int c7_Sequence::RemapIndex(int index, const c7_Sequence* seq) const {
  return seq == this ? index : -1;
}

void c7_Sequence::InsertAt(int index, c7_Cursor row, int count) {
  if (count <= 0) return;
  // Refused before anything changes (or anyone hears of it): the caller sees the row
  // count unchanged.
  if (!InsertFits(*this, row, index, count)) return;
  c7_Notifier change(this);
  if (_dependencies != 0) change.StartInsertAt(index, row, count);

  int oldRows = NumRows();
  SetNumRows(oldRows + count);

  // Each of this sequence's columns receives exactly count new entries, so that every
  // column ends with one entry per row.
  WalkRow(
      *this, row, true, oldRows, oldRows + count,
      [index, count](c7_Handler& to, c7_Bytes& value) {
        // Only a column added on the way can fail to take the value; it takes its
        // default instead, which it was added only if it can hold.
        if (!to.CanInsert(index, value, count)) to.ClearBytes(value);
        if (to.Property().Type() == 'V') {
          // The value is the address of the source subview; the copy keeps it safe from
          // the entry moves of the insertion.  Each new row then receives a subview of
          // its own, copied from the source one.
          OwnBytes(value);
          c7_Bytes empty;
          to.ClearBytes(empty);
          to.Insert(index, empty, count);
          for (int k = 0; k < count; ++k) to.Set(index + k, value);
        } else {
          to.Insert(index, value, count);
        }
        return true;
      },
      [index, count](c7_Handler& to, const c7_Bytes& empty) {
        to.Insert(index, empty, count);
        return true;
      });
}

void c7_Sequence::RemoveAt(int index, int count) {
  if (count <= 0) return;
  c7_Notifier change(this);
  if (_dependencies != 0) change.StartRemoveAt(index, count);
  SetNumRows(NumRows() - count);
  int columns = NumHandlers();
  for (int i = 0; i < columns; ++i) NthHandler(i).Remove(index, count);
}

void c7_Sequence::Move(int from, int to) {
  c7_Notifier change(this);
  if (_dependencies != 0) change.StartMove(from, to);
  int columns = NumHandlers();
  for (int i = 0; i < columns; ++i) NthHandler(i).Move(from, to);
}

const char* c7_Sequence::Description() { return 0; }

int c7_Sequence::ItemSize(int index, int propId) {
  int col = PropIndex(propId);
  return col < 0 ? -1 : NthHandler(col).ItemSize(index);
}

bool c7_Sequence::Get(int index, int propId, c7_Bytes& out) {
  int col = PropIndex(propId);
  if (col < 0) return false;
  NthHandler(col).GetBytes(index, out);
  return true;
}

void c7_Sequence::Set(int index, const c7_Property& prop, const c7_Bytes& data) {
  int col = PropIndex(prop);
  if (col < 0) return;  // no column can be made for this property: the change is dropped
  c7_Handler& handler = NthHandler(col);

  c7_Bytes empty;
  if (data.Size() == 0) handler.ClearBytes(empty);
  const c7_Bytes& value = data.Size() > 0 ? data : empty;
  // A value the column cannot hold is dropped by the handler; with dependents it is
  // checked first, so that they never hear of a change that is not made.
  if (_dependencies != 0 && !handler.CanSet(index, value)) return;

  c7_Notifier change(this);
  if (_dependencies != 0) change.StartSet(index, prop.GetId(), data);
  handler.Set(index, value);
}

c7_Notifier* c7_Sequence::PreChange(c7_Notifier&) { return 0; }

void c7_Sequence::PostChange(c7_Notifier&) {}

c7_Persist* c7_Sequence::Persist() const { return 0; }

void c7_Sequence::Resize(int count, int) {
  if (count < 0) count = 0;
  if (NumHandlers() == 0) {
    SetNumRows(count);
    return;
  }
  int diff = count - NumRows();
  if (diff > 0) {
    c7_Row blank;  // no columns: every column receives its default value
    InsertAt(NumRows(), &blank, diff);
  } else if (diff < 0) {
    RemoveAt(count, -diff);
  }
}

void c7_Sequence::SetAt(int index, c7_Cursor row) {
  c7_Notifier change(this);
  if (_dependencies != 0) change.StartSetAt(index, row);

  // Each handler drops a value it cannot hold; the row's other values are still set.
  auto put = [index](c7_Handler& to, const c7_Bytes& value) {
    to.Set(index, value);
    return true;
  };
  WalkRow(*this, row, true, NumRows(), NumRows(), put, put);
}

int c7_Sequence::PropIndex(int propId) {
  if (propId < 0) return -1;
  if (propId < _propertyLimit && _propertyMap[propId] >= 0) return _propertyMap[propId];

  int col = NumHandlers();
  while (--col >= 0 && NthPropId(col) != propId) {
  }
  if (col < 0) return -1;  // misses are not remembered: the column may be added later

  if (propId >= _propertyLimit) {
    // The next multiple of 8 above propId.
    int limit = (propId + 8) & ~7;
    short* map = new short[limit];
    for (int i = 0; i < limit; ++i) map[i] = i < _propertyLimit ? _propertyMap[i] : -1;
    delete[] _propertyMap;
    _propertyMap = map;
    _propertyLimit = limit;
  }
  // Entries are 16-bit; a column beyond their range is simply searched each time.
  if (col <= SHRT_MAX) _propertyMap[propId] = (short)col;
  return col;
}

int c7_Sequence::PropIndex(const c7_Property& prop) {
  int col = PropIndex(prop.GetId());
  if (col < 0) col = AddColumn(*this, prop, NumRows(), NumRows());
  return col;
}

int c7_Sequence::NthPropId(int column) const { return NthHandler(column).PropId(); }

c7_Bytes& c7_Sequence::Buffer() {
  if (_tempBuf == 0) _tempBuf = new c7_Bytes;
  return *_tempBuf;
}

const char* c7_Sequence::UseTempBuffer(const char* text) {
  if (text == 0) text = "";
  int length = (int)strlen(text) + 1;
  // Built aside and swapped in, so a text that lies in the buffer itself survives.
  c7_Bytes copy;
  memcpy(copy.SetBuffer(length), text, (size_t)length);
  Buffer().Swap(copy);
  return (const char*)Buffer().Contents();
}

void c7_Sequence::ClearCache() {
  delete[] _propertyMap;
  _propertyMap = 0;
  _propertyLimit = 0;
}

void c7_Sequence::Attach(c7_Sequence* child) {
  IncRef();
  if (_dependencies == 0) _dependencies = new c7_Dependencies;
  _dependencies->Add(child);
}

void c7_Sequence::Detach(c7_Sequence* child) {
  if (_dependencies != 0 && !_dependencies->Remove(child)) {
    delete _dependencies;
    _dependencies = 0;
  }
  DecRef();  // may destroy this sequence
}

/////////////////////////////////////////////////////////////////////////////
// Cursors

c7_RowRef c7_Cursor::operator*() const { return c7_RowRef(*this); }

/////////////////////////////////////////////////////////////////////////////
// c7_Dependencies

c7_Dependencies::c7_Dependencies() {}

c7_Dependencies::~c7_Dependencies() {}

void c7_Dependencies::Add(c7_Sequence* seq) { _entries.Add(seq); }

bool c7_Dependencies::Remove(c7_Sequence* seq) {
  int count = _entries.GetSize();
  for (int i = 0; i < count; ++i) {
    if (_entries.GetAt(i) == seq) {
      _entries.SetAt(i, _entries.GetAt(count - 1));
      _entries.RemoveAt(count - 1);
      --count;
      break;
    }
  }
  return count > 0;
}

/////////////////////////////////////////////////////////////////////////////
// c7_Notifier
//
// The chain holds, in the order of the origin's dependency list, the notifiers that those
// dependents made for their own dependents; each is destroyed right after its maker has
// heard PostChange, so along every path a sequence hears PostChange before the sequences
// that depend on it.

c7_Notifier::c7_Notifier(c7_Sequence* origin)
    : _origin(origin),
      _chain(0),
      _next(0),
      _type(kNone),
      _index(0),
      _propId(0),
      _count(0),
      _cursor(0),
      _bytes(0) {}

c7_Notifier::~c7_Notifier() {
  if (_type != kNone) {
    // The list is fetched afresh each time: a dependent may leave while it is told.
    for (int i = 0;; ++i) {
      c7_Dependencies* deps = _origin->GetDependencies();
      if (deps == 0 || i >= deps->_entries.GetSize()) break;
      c7_Sequence* dependent = (c7_Sequence*)deps->_entries.GetAt(i);
      dependent->PostChange(*this);
      if (_chain != 0 && _chain->_origin == dependent) {
        c7_Notifier* own = _chain;
        _chain = own->_next;
        delete own;
      }
    }
  }
  // Notifiers whose makers left during the change are dropped without telling anyone:
  // their origins may be gone.
  while (_chain != 0) {
    c7_Notifier* orphan = _chain;
    _chain = orphan->_next;
    orphan->_type = kNone;
    delete orphan;
  }
}

void c7_Notifier::StartSetAt(int index, c7_Cursor& row) {
  _type = kSetAt;
  _index = index;
  _cursor = &row;
  Notify();
}

void c7_Notifier::StartInsertAt(int index, c7_Cursor& row, int count) {
  _type = kInsertAt;
  _index = index;
  _cursor = &row;
  _count = count;
  Notify();
}

void c7_Notifier::StartRemoveAt(int index, int count) {
  _type = kRemoveAt;
  _index = index;
  _count = count;
  Notify();
}

void c7_Notifier::StartMove(int from, int to) {
  _type = kMove;
  _index = from;
  _count = to;
  Notify();
}

void c7_Notifier::StartSet(int index, int propId, const c7_Bytes& value) {
  _type = kSet;
  _index = index;
  _propId = propId;
  _bytes = &value;
  Notify();
}

void c7_Notifier::Notify() {
  c7_Dependencies* deps = _origin->GetDependencies();
  if (deps == 0) return;
  c7_Notifier** tail = &_chain;
  while (*tail != 0) tail = &(*tail)->_next;
  int count = deps->_entries.GetSize();
  for (int i = 0; i < count; ++i) {
    c7_Sequence* dependent = (c7_Sequence*)deps->_entries.GetAt(i);
    c7_Notifier* own = dependent->PreChange(*this);
    if (own != 0) {
      own->_next = 0;
      *tail = own;
      tail = &own->_next;
    }
  }
}

/////////////////////////////////////////////////////////////////////////////
// Cell references

c7_Reference::c7_Reference(const c7_RowRef& row, const c7_Property& prop)
    : _cursor(&row), _property(&prop) {}

int c7_Reference::GetSize() const {
  return _cursor._seq->ItemSize(_cursor._index, _property->GetId());
}

bool c7_Reference::GetData(c7_Bytes& out) const {
  return _cursor._seq->Get(_cursor._index, _property->GetId(), out);
}

void c7_Reference::SetData(const c7_Bytes& data) const {
  _cursor._seq->Set(_cursor._index, *_property, data);
}

c7_Reference& c7_Reference::operator=(const c7_Reference& other) {
  c7_Bytes value;
  other.GetData(value);  // a missing column leaves value empty: the default is stored
  OwnBytes(value);
  SetData(value);
  return *this;
}

bool operator==(const c7_Reference& a, const c7_Reference& b) {
  // The first value is copied: reading the second may reuse the buffer it sits in.
  c7_Bytes left;
  bool hasLeft = a.GetData(left);
  OwnBytes(left);
  c7_Bytes right;
  bool hasRight = b.GetData(right);
  // A missing column counts as zero bytes of the other side's size.
  if (!hasLeft) left.SetBufferClear(right.Size());
  if (!hasRight) right.SetBufferClear(left.Size());
  return left == right;
}

namespace {

// The cell's first sizeof(T) bytes as a T.  A cell that is missing or holds fewer bytes
// than the type needs (a reference of another type than its column) reads as 0, so
// nothing past the cell's bytes is ever read.
template <typename T>
T ReadFixed(const c7_Reference& ref) {
  T value = 0;
  c7_Bytes bytes;
  if (ref.GetData(bytes) && bytes.Size() >= (int)sizeof value)
    memcpy(&value, bytes.Contents(), sizeof value);
  return value;
}

// A subview cell holds the address of a sequence, so only a view may be written into it;
// prop's type letter decides for a column that a write would create.
bool IsSubviewCell(c7_Sequence& seq, const c7_Property& prop) {
  int col = seq.PropIndex(prop.GetId());
  char type = col >= 0 ? seq.NthHandler(col).Property().Type() : prop.Type();
  return type == 'V';
}

// Writes value unless the cell is a subview cell.
void WriteValue(const c7_Cursor& cursor, const c7_Property& prop, const c7_Bytes& value) {
  if (!IsSubviewCell(*cursor._seq, prop)) cursor._seq->Set(cursor._index, prop, value);
}

// Writes the bytes of value unless the cell is a subview cell.
template <typename T>
void WriteFixed(const c7_Cursor& cursor, const c7_Property& prop, T value) {
  WriteValue(cursor, prop, c7_Bytes(&value, (int)sizeof value));
}

}  // namespace

c7_IntRef::operator int() const { return ReadFixed<int>(*this); }

c7_IntRef& c7_IntRef::operator=(int value) {
  WriteFixed(_cursor, *_property, value);
  return *this;
}

c7_LongRef::operator long long() const { return ReadFixed<long long>(*this); }

c7_LongRef& c7_LongRef::operator=(long long value) {
  WriteFixed(_cursor, *_property, value);
  return *this;
}

c7_FloatRef::operator double() const { return ReadFixed<float>(*this); }

c7_FloatRef& c7_FloatRef::operator=(double value) {
  WriteFixed(_cursor, *_property, (float)value);
  return *this;
}

c7_DoubleRef::operator double() const { return ReadFixed<double>(*this); }

c7_DoubleRef& c7_DoubleRef::operator=(double value) {
  WriteFixed(_cursor, *_property, value);
  return *this;
}

c7_StringRef::operator const char*() const {
  c7_Bytes bytes;
  if (!GetData(bytes) || bytes.Size() <= 0) return "";
  const char* text = (const char*)bytes.Contents();
  if (memchr(text, 0, (size_t)bytes.Size()) != 0) return text;
  // Bytes without a terminator (a column of another type) are handed out as a
  // terminated copy in the sequence's temporary buffer, valid until its next use.
  c7_Bytes copy;
  t7_byte* dest = copy.SetBuffer(bytes.Size() + 1);
  memcpy(dest, text, (size_t)bytes.Size());
  dest[bytes.Size()] = 0;
  c7_Bytes& buffer = _cursor._seq->Buffer();
  buffer.Swap(copy);
  return (const char*)buffer.Contents();
}

c7_StringRef& c7_StringRef::operator=(const char* value) {
  if (value == 0) value = "";
  WriteValue(_cursor, *_property, c7_Bytes(value, (int)strlen(value) + 1));
  return *this;
}

c7_BytesRef::operator c7_Bytes() const {
  c7_Bytes bytes;
  GetData(bytes);
  return bytes;
}

c7_BytesRef& c7_BytesRef::operator=(const c7_Bytes& value) {
  WriteValue(_cursor, *_property, value);
  return *this;
}

c7_ViewRef::operator c7_View() const {
  c7_Sequence& seq = *_cursor._seq;
  int col = seq.PropIndex(_property->GetId());
  // Only a subview column's cell holds a sequence address; any other bytes would be
  // taken for a pointer.
  if (col >= 0 && seq.NthHandler(col).Property().Type() == 'V') {
    c7_Bytes bytes;
    if (seq.Get(_cursor._index, _property->GetId(), bytes) &&
        bytes.Size() == (int)sizeof(c7_Sequence*)) {
      c7_Sequence* nested;
      memcpy(&nested, bytes.Contents(), sizeof nested);
      if (nested != 0) return c7_View(nested);
    }
  }
  return c7_View();
}

c7_ViewRef& c7_ViewRef::operator=(const c7_View& value) {
  c7_Sequence* nested = value._seq;
  SetData(c7_Bytes(&nested, (int)sizeof nested));
  return *this;
}

/////////////////////////////////////////////////////////////////////////////
// Partial access to byte cells

namespace {

// One edit that changes a cell of size bytes by diff while data of n bytes is stored at
// offset (diff already at least offset + n - size): remove count bytes at pos, or open
// count bytes at pos.  Afterwards the first offset bytes are kept, data follows, then the
// old bytes from offset + n - diff on.
struct CellEdit {
  bool remove;
  int pos;
  int count;
};

CellEdit PlanEdit(int size, int offset, int n, int diff) {
  CellEdit edit = {false, 0, 0};
  if (diff < 0) {
    edit.remove = true;
    edit.pos = offset + n;
    edit.count = -diff;
  } else if (diff > 0) {
    edit.count = diff;
    if (offset + n > size)
      edit.pos = size;  // the cell grows at its end
    else if (diff > n)
      edit.pos = offset;
    else
      edit.pos = offset + n - diff;
  }
  return edit;
}

// memcpy that accepts the null pointers of empty values.
void CopyBytes(t7_byte* dest, const t7_byte* src, int count) {
  if (count > 0) memcpy(dest, src, (size_t)count);
}

// Whether p lies in one of the column's segments, which a write may move or free.
bool PointsInto(const c7_Column& column, const t7_byte* p) {
  uintptr_t at = (uintptr_t)p;
  for (int i = 0; i < column.NumSegments(); ++i) {
    uintptr_t start = (uintptr_t)column.Segment(i);
    if (start != 0 && at >= start && at < start + c7_Column::kSegMax) return true;
  }
  return false;
}

}  // namespace

c7_Bytes c7_BytesRef::Access(int offset, int length, bool noCopy) const {
  c7_Sequence& seq = *_cursor._seq;
  int col = seq.PropIndex(_property->GetId());
  if (col < 0 || offset < 0 || length < 0) return c7_Bytes();
  c7_Handler& handler = seq.NthHandler(col);
  int row = seq.RemapIndex(_cursor._index, seq.HandlerContext(col));

  int size = row >= 0 ? handler.ItemSize(row) : GetSize();
  // An integer column gives its bit width as a negative size: no bytes to read there.
  // Tested first, so that size - offset below is positive and cannot wrap.
  if (offset >= size) return c7_Bytes();
  if (length == 0 || length > size - offset) length = size - offset;

  c7_Column* column = row >= 0 ? handler.GetNthMemoCol(row, true) : 0;
  if (column != 0) {
    if (length > column->ColSize() - offset) length = column->ColSize() - offset;
    if (length <= 0) return c7_Bytes();
    if (noCopy) {
      // The first contiguous piece only; the caller asks again for the rest.
      c7_ColIter piece(*column, offset, offset + length);
      if (!piece.Next()) return c7_Bytes();
      return c7_Bytes(piece.BufLoad(), piece.BufLen());
    }
    c7_Bytes& buffer = seq.Buffer();
    const t7_byte* bytes = column->FetchBytes(offset, length, buffer, false);
    // Bytes gathered into the shared buffer are copied out: its next use overwrites it.
    return c7_Bytes(bytes, length, bytes == buffer.Contents());
  }

  // No byte column for this cell (views whose handlers keep none): read it whole.
  c7_Bytes whole;
  if (!GetData(whole)) return c7_Bytes();
  if (length > whole.Size() - offset) length = whole.Size() - offset;
  if (length <= 0) return c7_Bytes();
  return c7_Bytes(whole.Contents() + offset, length, true);
}

bool c7_BytesRef::Modify(const c7_Bytes& data, int offset, int diff) const {
  c7_Sequence& seq = *_cursor._seq;
  int col = seq.PropIndex(_property->GetId());
  if (col < 0) return false;
  c7_Handler& handler = seq.NthHandler(col);
  // A subview cell holds an address, not bytes to edit; a negative offset names no byte.
  if (offset < 0 || handler.Property().Type() == 'V') return false;
  int n = data.Size();
  if ((long long)offset + n > INT_MAX) return false;
  int row = seq.RemapIndex(_cursor._index, seq.HandlerContext(col));

  c7_Column* column = row >= 0 ? handler.GetNthMemoCol(row, true) : 0;
  if (column != 0) {
    int size = column->ColSize();
    if (diff < offset + n - size)
      diff = offset + n - size;  // the cell ends no earlier than offset + n
    if ((long long)size + diff > INT_MAX) return false;
    // Data read from this very column could move under the edit.
    c7_Bytes own;
    const c7_Bytes* source = &data;
    if (n > 0 && PointsInto(*column, data.Contents())) {
      own = c7_Bytes(data.Contents(), n, true);
      source = &own;
    }
    CellEdit edit = PlanEdit(size, offset, n, diff);
    if (edit.remove)
      column->RemoveData(edit.pos, edit.count);
    else
      column->InsertData(edit.pos, edit.count, true);
    column->StoreBytes(offset, *source);
    return true;
  }

  // Rebuild the whole value with the same outcome as the column edit above.
  c7_Bytes old;
  if (!GetData(old)) return false;
  int size = old.Size();
  if (diff < offset + n - size) diff = offset + n - size;
  if ((long long)size + diff > INT_MAX) return false;
  CellEdit edit = PlanEdit(size, offset, n, diff);
  c7_Bytes fresh;
  t7_byte* dest = fresh.SetBufferClear(size + diff);
  const t7_byte* src = old.Contents();
  // An opening always lies within the old value (at most at its end).
  int head = edit.pos;
  int tailFrom = edit.remove ? head + edit.count : head;
  int tailTo = edit.remove ? head : head + edit.count;
  CopyBytes(dest, src, head);
  CopyBytes(dest + tailTo, src + tailFrom, size - tailFrom);
  CopyBytes(dest + offset, data.Contents(), n);
  SetData(fresh);
  return true;
}

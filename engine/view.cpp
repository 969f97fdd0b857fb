// view.cpp -- properties and their name registry, rows, and the view handle with its
// row, column and search operations.

#include "dv7.h"

#include <assert.h>
#include <limits.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <unordered_map>

#include "handler.h"

/////////////////////////////////////////////////////////////////////////////
// The property registry
//
// Process-wide: sPropNames[id] is the name the id was first registered with, and
// sPropCounts[id] the number of c7_Property objects that carry the id.  Both arrays always
// have the same length; an id whose count is 0 keeps its name until a new name takes the
// slot; no two slots hold names equal without regard to ASCII case.  Every access to the
// arrays happens while a c7_ThreadLock::Hold is in force.

namespace {

// Ids are 16-bit signed, so at most this many names can be registered at one time.
const int kMaxPropIds = 32768;

c7_ThreadLock* sThreadLock = 0;
c7_StringArray* sPropNames = 0;
c7_DWordArray* sPropCounts = 0;
// The same names folded to lower case, with their ids.  Slots never hold two names
// equal without regard to case, so this finds exactly the slot a scan of sPropNames
// would find, without a scan: a structure that declares thousands of names (a hostile
// datafile can) costs no more than their number.
std::unordered_map<std::string, int>* sPropIndex = 0;
// Every id below this one has users: the search for an unused id starts here.
int sFirstUnused = 0;

std::string FoldCase(const char* name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = (char)(c + ('a' - 'A'));
  return folded;
}

// Finds the id of name, or gives it the lowest unused slot.  -1 when all ids are in use
// (only a hostile input can register that many names); such a property names no column.
// Caller holds the lock.
int RegisterName(const char* name) {
  if (sPropNames == 0) {
    sPropNames = new c7_StringArray;
    sPropCounts = new c7_DWordArray;
    sPropIndex = new std::unordered_map<std::string, int>;
    sFirstUnused = 0;
  }
  int numIds = sPropNames->GetSize();
  assert(numIds == sPropCounts->GetSize());

  std::string folded = FoldCase(name);
  std::unordered_map<std::string, int>::const_iterator found = sPropIndex->find(folded);
  if (found != sPropIndex->end()) return found->second;

  int id = sFirstUnused;
  while (id < numIds && sPropCounts->GetAt(id) != 0) ++id;
  if (id == numIds) {
    if (numIds >= kMaxPropIds) return -1;
    sPropCounts->Add(0);
    sPropNames->Add(name);
  } else {
    // The slot's old name, unused, gives way.
    sPropIndex->erase(FoldCase(sPropNames->GetAt(id)));
    sPropCounts->SetAt(id, 0);
    sPropNames->SetAt(id, name);
  }
  sPropIndex->emplace(folded, id);
  sFirstUnused = id + 1;  // the caller counts a user of id at once
  return id;
}

}  // namespace

c7_Property::c7_Property(char type, const char* name) : _id(-1), _type(type) {
  // The mutex behind Hold is statically initialised, so the lock object can be created
  // while the lock is held: two threads making their first properties at once cannot
  // both create it.
  c7_ThreadLock::Hold hold;
  if (sThreadLock == 0) sThreadLock = new c7_ThreadLock;
  _id = (short)RegisterName(name != 0 ? name : "");
  Refs(+1);
}

c7_Property::c7_Property(const c7_Property& prop) : _id(prop._id), _type(prop._type) {
  c7_ThreadLock::Hold hold;
  Refs(+1);
}

c7_Property::~c7_Property() {
  c7_ThreadLock::Hold hold;
  Refs(-1);
}

c7_Property& c7_Property::operator=(const c7_Property& prop) {
  // Counting the source up before this one down keeps a self-assignment from ever
  // dropping the count to 0.
  c7_ThreadLock::Hold hold;
  prop.Refs(+1);
  Refs(-1);
  _id = prop._id;
  _type = prop._type;
  return *this;
}

const char* c7_Property::Name() const {
  c7_ThreadLock::Hold hold;
  if (_id < 0 || sPropNames == 0 || _id >= sPropNames->GetSize()) return "";
  return sPropNames->GetAt(_id);
}

int c7_Property::Refs(int diff) const {
  // Properties without an id, and those that outlive CleanupInternalData, count nothing.
  if (_id < 0 || sPropCounts == 0 || _id >= sPropCounts->GetSize()) return 0;
  int& count = sPropCounts->ElementAt(_id);
  count += diff;
  if (count == 0 && _id < sFirstUnused) sFirstUnused = _id;
  return count;
}

c7_Reference c7_Property::operator()(const c7_RowRef& row) const {
  return c7_Reference(row, *this);
}

// Without this, (a, b) between two properties would be the built-in comma and quietly
// yield b alone as the list.
c7_View c7_Property::operator,(const c7_Property&prop) const {
  c7_View list(*this);
  return (list, prop);
}

void c7_Property::CleanupInternalData() {
  {
    c7_ThreadLock::Hold hold;
    delete sPropNames;
    delete sPropCounts;
    delete sPropIndex;
    sPropNames = 0;
    sPropCounts = 0;
    sPropIndex = 0;
    sFirstUnused = 0;
  }
  // The lock object carries no state of its own; the mutex outlives it.
  delete sThreadLock;
  sThreadLock = 0;
}

/////////////////////////////////////////////////////////////////////////////
// Typed properties

c7_IntRef c7_IntProp::operator()(const c7_RowRef& row) const {
  return c7_IntRef(c7_Reference(row, *this));
}

c7_Row c7_IntProp::AsRow(int value) const {
  c7_Row row;
  (*this)(row) = value;
  return row;
}

c7_Row c7_IntProp::operator[](int value) const { return AsRow(value); }

c7_LongRef c7_LongProp::operator()(const c7_RowRef& row) const {
  return c7_LongRef(c7_Reference(row, *this));
}

c7_FloatRef c7_FloatProp::operator()(const c7_RowRef& row) const {
  return c7_FloatRef(c7_Reference(row, *this));
}

c7_DoubleRef c7_DoubleProp::operator()(const c7_RowRef& row) const {
  return c7_DoubleRef(c7_Reference(row, *this));
}

c7_StringRef c7_StringProp::operator()(const c7_RowRef& row) const {
  return c7_StringRef(c7_Reference(row, *this));
}

c7_Row c7_StringProp::AsRow(const char* value) const {
  c7_Row row;
  (*this)(row) = value;
  return row;
}

c7_Row c7_StringProp::operator[](const char* value) const { return AsRow(value); }

c7_BytesRef c7_BytesProp::operator()(const c7_RowRef& row) const {
  return c7_BytesRef(c7_Reference(row, *this));
}

c7_ViewRef c7_ViewProp::operator()(const c7_RowRef& row) const {
  return c7_ViewRef(c7_Reference(row, *this));
}

/////////////////////////////////////////////////////////////////////////////
// Row references and rows

c7_RowRef& c7_RowRef::operator=(const c7_RowRef& src) {
  if (_cursor != src._cursor) _cursor._seq->SetAt(_cursor._index, src._cursor);
  return *this;
}

c7_View c7_RowRef::Container() const { return c7_View(_cursor._seq); }

// Comparisons run over the columns of the left row's sequence only.
bool operator==(const c7_RowRef& a, const c7_RowRef& b) {
  c7_Cursor left = &a;
  return left._seq->Compare(left._index, &b) == 0;
}

bool operator!=(const c7_RowRef& a, const c7_RowRef& b) { return !(a == b); }

bool operator<(const c7_RowRef& a, const c7_RowRef& b) {
  c7_Cursor left = &a;
  return left._seq->Compare(left._index, &b) < 0;
}

bool operator>(const c7_RowRef& a, const c7_RowRef& b) {
  c7_Cursor left = &a;
  return left._seq->Compare(left._index, &b) > 0;
}

bool operator<=(const c7_RowRef& a, const c7_RowRef& b) { return !(a > b); }

bool operator>=(const c7_RowRef& a, const c7_RowRef& b) { return !(a < b); }

c7_Cursor c7_Row::Allocate() {
  c7_HandlerSeq* seq = new c7_HandlerSeq(0);
  seq->IncRef();
  seq->Resize(1);
  return c7_Cursor(*seq, 0);
}

void c7_Row::Release() { _cursor._seq->DecRef(); }

c7_Row::c7_Row() : c7_RowRef(Allocate()) {}

c7_Row::c7_Row(const c7_Row& row) : c7_RowRef(Allocate()) { operator=(row); }

c7_Row::c7_Row(const c7_RowRef& row) : c7_RowRef(Allocate()) { operator=(row); }

c7_Row::~c7_Row() { Release(); }

c7_Row& c7_Row::operator=(const c7_Row& row) { return operator=((const c7_RowRef&)row); }

c7_Row& c7_Row::operator=(const c7_RowRef& row) {
  c7_Cursor source = &row;
  if (source != _cursor) _cursor._seq->SetAt(0, source);
  return *this;
}

void c7_Row::ConcatRow(const c7_RowRef& row) {
  c7_Cursor source = &row;
  c7_Sequence& from = *source._seq;
  if (&from == _cursor._seq) return;  // every cell would be set to itself
  for (int i = 0; i < from.NumHandlers(); ++i) {
    c7_Handler& handler = from.NthHandler(i);
    int index = from.RemapIndex(source._index, from.HandlerContext(i));
    if (index < 0) continue;
    c7_Bytes bytes;
    handler.GetBytes(index, bytes);
    _cursor._seq->Set(0, handler.Property(), bytes);
  }
}

c7_Row operator+(const c7_RowRef& a, const c7_RowRef& b) {
  c7_Row row(a);
  row.ConcatRow(b);
  return row;
}

/////////////////////////////////////////////////////////////////////////////
// View handle: construction and lifetime
//
// Invariant: _seq is never null while the handle exists, and the handle holds exactly one
// reference on it.

c7_View::c7_View(c7_Sequence* seq) : _seq(seq != 0 ? seq : new c7_HandlerSeq(0)) {
  _IncSeqRef();
}

c7_View::c7_View(const c7_Property& prop) : _seq(new c7_HandlerSeq(0)) {
  _IncSeqRef();
  _seq->PropIndex(prop);
}

c7_View::c7_View(const c7_View& view) : _seq(view._seq) { _IncSeqRef(); }

c7_View::~c7_View() { _DecSeqRef(); }

c7_View& c7_View::operator=(const c7_View& view) {
  if (_seq != view._seq) {
    // Taking the new reference first keeps the other sequence alive even when releasing
    // ours would release the last holder of it.
    view._seq->IncRef();
    _DecSeqRef();
    _seq = view._seq;
  }
  return *this;
}

void c7_View::_IncSeqRef() { _seq->IncRef(); }

void c7_View::_DecSeqRef() { _seq->DecRef(); }

/////////////////////////////////////////////////////////////////////////////
// Rows

int c7_View::GetSize() const { return _seq->NumRows(); }

void c7_View::SetSize(int n, int growBy) { _seq->Resize(n, growBy); }

void c7_View::SetAt(int i, const c7_RowRef& row) { _seq->SetAt(i, &row); }

void c7_View::SetAtGrow(int i, const c7_RowRef& row) {
  if (i >= GetSize()) {
    // A size the columns cannot hold is refused, and so is the row.
    if (i == INT_MAX) return;
    SetSize(i + 1);
    if (i >= GetSize()) return;
  }
  SetAt(i, row);
}

void c7_View::InsertAt(int i, const c7_RowRef& row, int count) {
  _seq->InsertAt(i, &row, count);
}

void c7_View::InsertAt(int i, const c7_View& view) {
  int count = view.GetSize();
  if (count <= 0) return;
  // Rows are copied after the blank rows are in place.  A source that follows this view
  // (one derived from it) would see those blank rows, so it is copied out first; the
  // view itself is read around the blank rows.
  if (view._seq != _seq && view._seq->RemapIndex(0, _seq) >= 0) {
    c7_View copy = view.Duplicate();
    InsertAt(i, copy);
    return;
  }
  c7_Row blank;
  int oldSize = GetSize();
  _seq->InsertAt(i, &blank, count);
  if (GetSize() - oldSize != count) return;  // refused: the columns cannot hold them
  bool self = view._seq == _seq;
  for (int k = 0; k < count; ++k) {
    int from = self && k >= i ? k + count : k;
    _seq->SetAt(i + k, &view.GetAt(from));
  }
}

void c7_View::RemoveAt(int i, int count) { _seq->RemoveAt(i, count); }

int c7_View::Add(const c7_RowRef& row) {
  int index = GetSize();
  InsertAt(index, row, 1);
  return index;
}

void c7_View::RelocateRows(int from, int count, c7_View& dest, int pos) {
  if (count < 0) count = GetSize() - from;
  if (pos < 0) pos = dest.GetSize();
  if (count <= 0) return;

  c7_Row blank;
  int destSize = dest.GetSize();
  dest._seq->InsertAt(pos, &blank, count);
  if (dest.GetSize() - destSize != count) return;  // refused: nothing has moved
  if (dest._seq == _seq && pos <= from)
    from += count;  // the rows to move were shifted by the insertion

  // Stored tables of one storage exchange their column entries, so no cell data (and no
  // subview) is copied.  Any other pair would need a cast that does not hold, so their
  // rows are exchanged by value instead, with the same outcome.
  c7_HandlerSeq* source = dynamic_cast<c7_HandlerSeq*>(_seq);
  c7_HandlerSeq* target = dynamic_cast<c7_HandlerSeq*>(dest._seq);
  if (source != 0 && target != 0 && IsCompatibleWith(dest)) {
    for (int k = 0; k < count; ++k) source->ExchangeEntries(from + k, *target, pos + k);
  } else {
    for (int k = 0; k < count; ++k) {
      c7_Row moved(GetAt(from + k));
      _seq->SetAt(from + k, &dest.GetAt(pos + k));
      dest._seq->SetAt(pos + k, &moved);
    }
  }

  RemoveAt(from, count);
}

bool c7_View::GetItem(int row, int column, c7_Bytes& out) const {
  if (column < 0 || column >= NumProperties()) return false;
  return c7_Reference(GetAt(row), NthProperty(column)).GetData(out);
}

void c7_View::SetItem(int row, int column, const c7_Bytes& data) const {
  if (column < 0 || column >= NumProperties()) return;
  c7_Reference(GetAt(row), NthProperty(column)).SetData(data);
}

/////////////////////////////////////////////////////////////////////////////
// Columns and structure

int c7_View::NumProperties() const { return _seq->NumHandlers(); }

const c7_Property& c7_View::NthProperty(int column) const {
  return _seq->NthHandler(column).Property();
}

int c7_View::FindProperty(int propId) const { return _seq->PropIndex(propId); }

int c7_View::FindPropIndexByName(const char* name) const {
  if (name == 0) return -1;
  int count = NumProperties();
  for (int i = 0; i < count; ++i)
    if (strcasecmp(NthProperty(i).Name(), name) == 0) return i;
  return -1;
}

int c7_View::AddProperty(const c7_Property& prop) { return _seq->PropIndex(prop); }

c7_View c7_View::operator,(const c7_Property&prop) const {
  c7_View result = Clone();
  result.AddProperty(prop);
  return result;
}

c7_View c7_View::Clone() const {
  c7_View result;
  int count = NumProperties();
  for (int i = 0; i < count; ++i) result.AddProperty(NthProperty(i));
  return result;
}

c7_View c7_View::Duplicate() const {
  c7_View result = Clone();
  result.InsertAt(0, *this);
  return result;
}

const char* c7_View::Description() const { return _seq->Description(); }

c7_Persist* c7_View::Persist() const { return _seq->Persist(); }

bool c7_View::IsCompatibleWith(const c7_View& other) const {
  if (NumProperties() == 0 || other.NumProperties() == 0) return false;
  if (_seq->HandlerContext(0) != _seq || other._seq->HandlerContext(0) != other._seq)
    return false;
  // Being one's own handler context is what a table of handlers is; the checked cast
  // keeps other sequence kinds that answer the same from being misread as one.
  const c7_HandlerSeq* self = dynamic_cast<const c7_HandlerSeq*>(_seq);
  const c7_HandlerSeq* peer = dynamic_cast<const c7_HandlerSeq*>(other._seq);
  if (self == 0 || peer == 0) return false;
  if (self->NumHandlers() != self->NumFields() || peer->NumHandlers() != peer->NumFields())
    return false;
  if (self->Persist() == 0 || self->Persist() != peer->Persist()) return false;
  return self->Definition()->Description(true) == peer->Definition()->Description(true);
}

int c7_View::Compare(const c7_View& other) const {
  if (_seq == other._seq) return 0;
  int mySize = GetSize();
  int otherSize = other.GetSize();
  // Rows compare over this view's columns, as row references do.
  for (int i = 0; i < mySize && i < otherSize; ++i) {
    int diff = _seq->Compare(i, &other.GetAt(i));
    if (diff != 0) return diff < 0 ? -1 : +1;
  }
  return mySize == otherSize ? 0 : mySize > otherSize ? +1 : -1;
}

/////////////////////////////////////////////////////////////////////////////
// Searches

namespace {

// The probe between lo and hi (lo >= -1, hi >= lo + 2): floor((lo + hi) / 2), the
// midpoint the searches have always probed, computed without forming lo + hi, which
// overflows once a view has more than INT_MAX / 2 rows.  The difference is positive,
// so halving it rounds down as the shift of the sum did (also for lo = -1); it is taken
// unsigned because lo = -1 and hi = INT_MAX differ by 2^31.
inline int Midpoint(int lo, int hi) {
  assert(lo >= -1 && (long long)hi - lo >= 2);
  return lo + (int)(((unsigned)hi - (unsigned)lo) / 2);
}

// Find over seq for a key whose sequence is a table (its own handlers hold the key's
// columns, exactly its properties).
int FindInTable(c7_Sequence& seq, c7_Cursor key, int start) {
  c7_Sequence& keySeq = *key._seq;
  if (start < 0) start = 0;
  int count = seq.NumRows() - start;
  if (!seq.RestrictSearch(key, start, count)) return -1;
  // A keyed sequence narrows the range; it must stay inside the view.
  if (start < 0) {
    count += start;
    start = 0;
  }
  if (count > seq.NumRows() - start) count = seq.NumRows() - start;

  // The key may be a row of seq itself: a handler's Compare secures the value it is
  // given before it reads its own, so both come out whole.
  int keyColumns = keySeq.NumHandlers();
  for (int i = 0; i < count; ++i) {
    int col = 0;
    for (; col < keyColumns; ++col) {
      c7_Handler& keyHandler = keySeq.NthHandler(col);
      c7_Bytes bytes;
      if (!seq.Get(start + i, keyHandler.PropId(), bytes)) keyHandler.ClearBytes(bytes);
      if (keyHandler.Compare(key._index, bytes) != 0) break;
    }
    if (col == keyColumns) return start + i;
  }
  return -1;
}

}  // namespace

int c7_View::Find(const c7_RowRef& key, int start) const {
  // A key row of a table (a c7_Row, a row of a stored or in-memory view) is compared in
  // place: a copy would hold the same values in the same formats, and making one cost
  // more than a hashed lookup itself.  Any other key (a row of a derived or computed
  // view) is first copied into a c7_Row, which gives it a table of its own.
  c7_Cursor cursor = &key;
  if (dynamic_cast<c7_HandlerSeq*>(cursor._seq) != 0) return FindInTable(*_seq, cursor, start);
  c7_Row copy(key);
  return FindInTable(*_seq, &copy, start);
}

int c7_View::Search(const c7_RowRef& key) const {
  int lo = -1;
  int hi = GetSize();
  while (lo + 1 != hi) {
    int mid = Midpoint(lo, hi);
    if (_seq->Compare(mid, &key) < 0)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

int c7_View::Locate(const c7_RowRef& key, int* pos) const {
  int size = GetSize();
  int lo = -1;
  int hi = size;
  while (lo + 1 != hi) {
    int mid = Midpoint(lo, hi);
    if (key > GetAt(mid))
      lo = mid;
    else
      hi = mid;
  }
  int first = hi;
  if (pos != 0) *pos = first;
  if (first == size || key != GetAt(first)) return 0;

  // The run of equal rows is usually short: gallop from its first row (1, 2, 4, ...
  // rows on) to a row past it, then search between the last two probes.  On a sorted
  // view this ends where a binary search over the whole view would.
  lo = first;  // key >= row lo holds
  hi = size;   // key < row hi holds, or hi is the size
  for (long long step = 1; step < size - first; step <<= 1) {
    int probe = first + (int)step;
    if (!(key >= GetAt(probe))) {
      hi = probe;
      break;
    }
    lo = probe;
  }
  while (lo + 1 != hi) {
    int mid = Midpoint(lo, hi);
    if (key >= GetAt(mid))
      lo = mid;
    else
      hi = mid;
  }
  return hi - first;
}

int c7_View::RestrictSearch(const c7_RowRef& key, int& pos, int& count) {
  return _seq->RestrictSearch(&key, pos, count) ? 0 : -1;
}

int c7_View::GetIndexOf(const c7_RowRef& row) const {
  c7_Cursor cursor = &row;
  return cursor._seq->RemapIndex(cursor._index, _seq);
}

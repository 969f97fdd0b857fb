// handler.cpp -- column handlers and handler sequences.

#include "handler.h"

#include <assert.h>
#include <math.h>
#include <string.h>

#include "column.h"
#include "format.h"
#include "persist.h"

namespace {

// The empty value of every type is a run of zero bytes taken from here; no type's empty
// value is longer than 8 bytes.
const t7_byte kZeros[16] = {0};

// The letter of the format f7_CreateFormat picks for a type (unknown letters are integers).
char FormatLetter(char type) {
  switch (type) {
    case 'B':
    case 'D':
    case 'F':
    case 'I':
    case 'L':
    case 'S':
    case 'V': return type;
    default: return 'I';
  }
}

bool IsNumeric(char type) { return type == 'I' || type == 'L' || type == 'F' || type == 'D'; }

// A numeric cell as a double and as a 64-bit integer, whichever is exact.
struct NumericValue {
  bool isFloat;
  double real;
  long long whole;
};

NumericValue ReadNumeric(char type, const void* p, int length) {
  NumericValue v = {false, 0.0, 0};
  t7_byte buf[8] = {0};
  memcpy(buf, p, length < 8 ? (length > 0 ? length : 0) : 8);
  switch (type) {
    case 'I': {
      int i;
      memcpy(&i, buf, 4);
      v.whole = i;
      break;
    }
    case 'L': memcpy(&v.whole, buf, 8); break;
    case 'F': {
      float f;
      memcpy(&f, buf, 4);
      v.isFloat = true;
      v.real = f;
      break;
    }
    case 'D':
      v.isFloat = true;
      memcpy(&v.real, buf, 8);
      break;
  }
  return v;
}

// Integer conversion of a real number: truncated toward zero, clamped to the range,
// NaN as 0.
long long ClampToWhole(double d, long long lo, long long hi) {
  if (isnan(d)) return 0;
  if (d <= (double)lo) return lo;
  if (d >= (double)hi) return hi;
  return (long long)d;
}

// Writes v as a value of type into out (4 or 8 bytes).
void WriteNumeric(char type, const NumericValue& v, c7_Bytes& out) {
  t7_byte buf[8];
  int size = 0;
  switch (type) {
    case 'I': {
      long long w = v.isFloat ? ClampToWhole(v.real, -2147483647LL - 1, 2147483647LL) : v.whole;
      if (w > 2147483647LL) w = 2147483647LL;
      if (w < -2147483647LL - 1) w = -2147483647LL - 1;
      int i = (int)w;
      memcpy(buf, &i, 4);
      size = 4;
      break;
    }
    case 'L': {
      long long w =
          v.isFloat ? ClampToWhole(v.real, -9223372036854775807LL - 1, 9223372036854775807LL)
                    : v.whole;
      memcpy(buf, &w, 8);
      size = 8;
      break;
    }
    case 'F': {
      float f = v.isFloat ? (float)v.real : (float)v.whole;
      memcpy(buf, &f, 4);
      size = 4;
      break;
    }
    case 'D': {
      double d = v.isFloat ? v.real : (double)v.whole;
      memcpy(buf, &d, 8);
      size = 8;
      break;
    }
  }
  out = c7_Bytes(buf, size, true);
}

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// c7_Handler

c7_Handler::c7_Handler(const c7_Property& prop) : _property(prop) {}

c7_Handler::~c7_Handler() {}

void c7_Handler::Define(int, const t7_byte**) {}

void c7_Handler::FlipBytes() {}

void c7_Handler::Commit(c7_SaveContext&) {}

void c7_Handler::OldDefine(char, c7_Persist&) {}

c7_Column* c7_Handler::GetNthMemoCol(int, bool) { return 0; }

bool c7_Handler::IsPersistent() const { return false; }

void c7_Handler::Unmapped() {}

bool c7_Handler::HasSubview(int) { return false; }

bool c7_Handler::CanSet(int, const c7_Bytes&) { return true; }

bool c7_Handler::CanInsert(int, const c7_Bytes&, int) { return true; }

bool c7_Handler::DefineFrom(int rows, const t7_byte** ptr, const t7_byte*) {
  Define(rows, ptr);
  return true;
}

void c7_Handler::VisitSubviews(bool, c7_SubviewVisitor*) {}

bool c7_Handler::MoveSubview(int, int) { return false; }

bool c7_Handler::ExchangeSubview(int, c7_Handler&, int) { return false; }

void c7_Handler::ClearBytes(c7_Bytes& out) const {
  int size = f7_ClearFormat(_property.Type());
  assert(size <= (int)sizeof kZeros);
  out = c7_Bytes(kZeros, size);
}

void c7_Handler::GetBytes(int index, c7_Bytes& out, bool copy) {
  int length = 0;
  const void* p = Get(index, length);
  out = c7_Bytes(p, length, copy && length <= 8);
}

int c7_Handler::Compare(int index, const c7_Bytes& value) {
  // A short value may live in this handler's item buffer, which our own Get below
  // overwrites: compare against a copy, kept on the stack.  A longer value stays where
  // it is (column memory, or a copy buffer that the next read leaves alone).
  t7_byte copy[8];
  int size = value.Size();
  const t7_byte* bytes = value.Contents();
  if (size > 0 && size <= (int)sizeof copy) {
    memcpy(copy, bytes, (size_t)size);
    bytes = copy;
  }
  int length = 0;
  const void* own = Get(index, length);
  return f7_CompareFormat(_property.Type(), c7_Bytes(own, length), c7_Bytes(bytes, size));
}

void c7_Handler::Move(int from, int to) {
  if (from == to) return;
  // A subview cannot be copied through its cell: removing the row would release it.
  if (MoveSubview(from, to)) return;
  // The value must survive its own removal: always a full copy.
  c7_Bytes value;
  GetBytes(from, value);
  c7_Bytes copy(value.Contents(), value.Size(), true);
  Remove(from, 1);
  Insert(from < to ? to - 1 : to, copy, 1);
}

/////////////////////////////////////////////////////////////////////////////
// c7_HandlerSeq

c7_HandlerSeq::c7_HandlerSeq(c7_Persist* persist)
    : _persist(persist), _field(0), _parent(0), _numRows(0), _sealed(false) {}

c7_HandlerSeq::c7_HandlerSeq(c7_HandlerSeq& owner, c7_Handler* handler)
    : _persist(owner.Persist()),
      _field(0),
      _parent(&owner),
      _numRows(0),
      _sealed(owner.Depth() >= kMaxNesting) {
  // Sealed: no definition, so no columns that could hold subviews yet deeper.
  if (_sealed) return;
  _field = owner.FindField(handler);
  for (int i = 0; i < NumFields(); ++i) {
    c7_Field& sub = Field(i);
    c7_Property prop(sub.Type(), sub.Name());
    AddHandler(f7_CreateFormat(prop, *this));
  }
}

c7_HandlerSeq::~c7_HandlerSeq() {
  bool wasRoot = IsRoot();
  c7_Persist* persist = _persist;
  if (wasRoot && persist != 0) persist->DoAutoCommit();

  // Equivalent to DetachFromParent() and DetachFromStorage(true), except that subview
  // columns never used are dropped without being parsed first.
  DetachAll();

  for (int i = NumHandlers() - 1; i >= 0; --i) delete &NthHandler(i);
  _handlers.SetSize(0);
  ClearCache();

  delete _field;  // null by now: DetachAll deleted the root's tree
  _field = 0;
  if (wasRoot) delete persist;
}

const c7_Sequence* c7_HandlerSeq::HandlerContext(int) const { return this; }

void c7_HandlerSeq::InsertAt(int index, c7_Cursor row, int count) {
  if (!_sealed) c7_Sequence::InsertAt(index, row, count);
}

int c7_HandlerSeq::Depth() const {
  int depth = 0;
  for (const c7_HandlerSeq* seq = this; seq->_parent != 0 && seq->_parent != seq;
       seq = seq->_parent)
    ++depth;
  return depth;
}

bool c7_HandlerSeq::IsWhole() {
  if (_field != 0 && _field->IsCut()) return false;
  struct Check : c7_SubviewVisitor {
    bool whole = true;
    void Visit(c7_HandlerSeq& sub) override {
      if (whole) whole = sub.IsWhole();
    }
  } check;
  // Only the defined columns: the others are never committed.
  for (int col = 0; col < NumFields() && col < NumHandlers() && check.whole; ++col) {
    c7_FormatV* subviews = dynamic_cast<c7_FormatV*>(&NthHandler(col));
    if (subviews == 0) continue;
    subviews->VisitSubviews(true, &check);
    if (subviews->IsCut()) check.whole = false;
  }
  return check.whole;
}

int c7_HandlerSeq::AddHandler(c7_Handler* handler) { return _handlers.Add(handler); }

c7_Handler* c7_HandlerSeq::CreateHandler(const c7_Property& prop) {
  return f7_CreateFormat(prop, *this);
}

const char* c7_HandlerSeq::Description() {
  if (_field == 0) return 0;
  c7_String text = _field->DescribeSubFields(false);
  return UseTempBuffer(text);
}

void c7_HandlerSeq::DefineRoot() {
  SetNumRows(1);
  assert(_field == 0);
  _field = f7_ParseStructure("");
  _parent = this;
}

c7_Field* c7_HandlerSeq::FindField(const c7_Handler* handler) {
  for (int i = 0; i < NumFields() && i < NumHandlers(); ++i)
    if (&NthHandler(i) == handler) return &Field(i);
  return 0;
}

char c7_HandlerSeq::ColumnType(int index) const { return NthHandler(index).Property().Type(); }

c7_HandlerSeq& c7_HandlerSeq::SubEntry(int col, int row) const {
  assert(IsNested(col));
  // Get sets the column up and makes an empty subview when the row has none.
  int length = 0;
  const void* p = NthHandler(col).Get(row, length);
  assert(length == (int)sizeof(c7_Sequence*));
  c7_Sequence* seq;
  memcpy(&seq, p, sizeof seq);
  return *(c7_HandlerSeq*)seq;
}

void c7_HandlerSeq::ConvertColumn(int index, const c7_Property& prop) {
  c7_Handler& from = NthHandler(index);
  c7_Handler* to = f7_CreateFormat(prop, *this);
  to->Define(NumRows(), 0);

  char fromType = from.Property().Type();
  char toType = to->Property().Type();
  for (int row = 0; row < NumRows(); ++row) {
    int length = 0;
    const void* p = from.Get(row, length);
    c7_Bytes value;
    if (IsNumeric(fromType) && IsNumeric(toType)) {
      WriteNumeric(toType, ReadNumeric(fromType, p, length), value);
    } else if ((fromType == 'S' || fromType == 'B') && (toType == 'S' || toType == 'B')) {
      // A string is its bytes up to the first zero; bytes become a string up to their
      // first zero byte, with the terminating zero added.
      const t7_byte* bytes = (const t7_byte*)p;
      int n = 0;
      while (n < length && bytes[n] != 0) ++n;
      if (n == 0) continue;  // the new column already holds the empty value
      if (toType == 'S') {
        t7_byte* buf = value.SetBuffer(n + 1);
        memcpy(buf, bytes, n);
        buf[n] = 0;
      } else {
        value = c7_Bytes(bytes, n, true);
      }
    } else {
      continue;  // no natural conversion: the new column keeps its default values
    }
    to->Set(row, value);
  }

  _handlers.SetAt(index, to);
  delete &from;
  ClearCache();
}

void c7_HandlerSeq::Restructure(c7_Field& newField, bool remove) {
  if (_sealed) {
    assert(!IsRoot() && NumRows() == 0 && _field == 0);
    return;
  }
  // 1. Every stored subview must exist now: their definitions point into the old tree,
  //    and the serialized ones can only be parsed with the old definitions.
  for (int col = 0; col < NumHandlers(); ++col)
    if (IsNested(col)) NthHandler(col).VisitSubviews(true, 0);

  // 2. Put a handler for every new subfield at its position.
  for (int j = 0; j < newField.NumSubFields(); ++j) {
    c7_Field& sub = newField.SubField(j);
    c7_Property prop(sub.Type(), sub.Name());
    int m = PropIndex(prop.GetId());
    if (m < j) {
      // No such column (the names of the earlier subfields are all different from this
      // one, so an earlier column cannot match).
      c7_Handler* handler = f7_CreateFormat(prop, *this);
      _handlers.InsertAt(j, handler);
      handler->Define(NumRows(), 0);
      ClearCache();
    } else if (m > j) {
      void* handler = _handlers.GetAt(m);
      _handlers.InsertAt(j, handler);
      _handlers.RemoveAt(m + 1);
      ClearCache();
    }
    // A kept column whose type changes would later be read back with the new type's
    // format: convert it now.
    if (NthHandler(j).Property().Type() != FormatLetter(prop.Type())) ConvertColumn(j, prop);
  }

  // 3.
  c7_Field* oldField = _field;
  _field = remove ? 0 : &newField;

  // 4. Carry the new definitions down into the loaded subviews: a column of the new
  //    structure gives its subviews its subfield, any other column strips them.
  struct CarryDown : c7_SubviewVisitor {
    c7_Field* field;
    void Visit(c7_HandlerSeq& sub) override {
      if (field != 0) {
        sub.Restructure(*field, false);
      } else if (sub.Definition() != 0) {
        const char* text = "[]";
        c7_Field empty(text);
        sub.Restructure(empty, true);
      }
    }
  } carry;
  for (int col = 0; col < NumHandlers(); ++col) {
    if (!IsNested(col)) continue;
    carry.field = col < NumFields() ? &Field(col) : 0;
    NthHandler(col).VisitSubviews(false, &carry);
  }

  // 5.
  if (IsRoot() && oldField != &newField) delete oldField;
}

void c7_HandlerSeq::DetachFromParent() {
  if (_field != 0) {
    const char* text = "[]";
    c7_Field empty(text);
    Restructure(empty, true);
    _field = 0;
  }
  _parent = 0;
}

void c7_HandlerSeq::DetachFromStorage(bool full) {
  if (_persist == 0) return;
  int limit = full ? 0 : NumFields();
  struct Detach : c7_SubviewVisitor {
    bool full;
    void Visit(c7_HandlerSeq& sub) override { sub.DetachFromStorage(full); }
  } detach;
  detach.full = full;
  for (int col = NumHandlers() - 1; col >= 0; --col) {
    c7_Handler& handler = NthHandler(col);
    // A partial detach sets up every stored subview, so that each stored column
    // registers its file range before a commit allocates space.  A full detach discards
    // whatever was never parsed, so it need not parse it.
    if (IsNested(col)) handler.VisitSubviews(!full, &detach);
    if (col >= limit && handler.IsPersistent()) {
      delete &handler;
      _handlers.RemoveAt(col);
      ClearCache();
    }
  }
  if (full) _persist = 0;
}

void c7_HandlerSeq::DropLoaded(bool storage) {
  struct Drop : c7_SubviewVisitor {
    bool storage;
    void Visit(c7_HandlerSeq& sub) override {
      sub.DropLoaded(storage);
      sub._field = 0;
    }
  } drop;
  drop.storage = storage;
  for (int col = NumHandlers() - 1; col >= 0; --col) {
    c7_Handler& handler = NthHandler(col);
    if (IsNested(col)) handler.VisitSubviews(false, &drop);
    if (storage && _persist != 0 && handler.IsPersistent()) {
      delete &handler;
      _handlers.RemoveAt(col);
      ClearCache();
    }
  }
  if (storage) _persist = 0;
}

void c7_HandlerSeq::DetachAll() {
  bool wasRoot = IsRoot();
  // Subviews first: their definitions point into our tree.
  DropLoaded(true);
  if (wasRoot) delete _field;
  _field = 0;
  _parent = 0;
}

void c7_HandlerSeq::ResetColumns() {
  SetNumRows(IsRoot() ? 1 : 0);
  for (int i = 0; i < NumFields() && i < NumHandlers(); ++i)
    NthHandler(i).DefineFrom(NumRows(), 0, 0);
}

bool c7_HandlerSeq::Prepare(const t7_byte** ptr, bool selfDescribed, const t7_byte* limit) {
  if (ptr == 0 || *ptr == 0) return true;
  const t7_byte* p = *ptr;
  c7_SequenceHead head;
  bool ok = head.Pull(p, limit, selfDescribed);
  // A description that was read whole is applied even when the row count after it is
  // cut off: the root then has its structure and no stored rows.
  if (head.description != 0 && IsRoot()) {
    int length = head.descriptionLength;
    c7_Bytes text;
    t7_byte* buf = text.SetBuffer(length + 1);
    memcpy(buf, head.description, length);
    buf[length] = 0;  // a zero inside the text simply ends it
    c7_Field* definition = f7_ParseStructure((const char*)buf);
    Restructure(*definition, false);
  }
  int count = head.rows;
  // The root has one row by definition: a damaged count is not followed into columns
  // sized (and commits costing) for rows that do not exist.
  if (IsRoot() && count > 1) count = 1;
  if (ok && count > 0) {
    SetNumRows(count);
    for (int i = 0; ok && i < NumFields(); ++i) ok = NthHandler(i).DefineFrom(count, &p, limit);
  }

  *ptr = p;
  if (!ok) ResetColumns();
  return ok;
}

void c7_HandlerSeq::OldPrepare() {
  if (_persist == 0) return;
  for (int i = 0; i < NumFields() && i < NumHandlers(); ++i)
    NthHandler(i).OldDefine(Field(i).OrigType(), *_persist);
}

void c7_HandlerSeq::UnmappedAll() {
  // Every handler, not only the defined ones: a column that a restructure dropped may
  // still be read through a view until it is discarded, and must not keep pointers into
  // a mapping that is about to be rebuilt.
  for (int i = 0; i < NumHandlers(); ++i) NthHandler(i).Unmapped();
}

void c7_HandlerSeq::ExchangeEntries(int row, c7_HandlerSeq& other, int otherRow) {
  int columns = NumHandlers() < other.NumHandlers() ? NumHandlers() : other.NumHandlers();
  for (int col = 0; col < columns; ++col) {
    c7_Handler& mine = NthHandler(col);
    c7_Handler& theirs = other.NthHandler(col);
    if (IsNested(col) && other.IsNested(col) && mine.ExchangeSubview(row, theirs, otherRow))
      continue;
    // Both values are copied before either is set: setting one may move the other.
    c7_Bytes a, b;
    mine.GetBytes(row, a);
    c7_Bytes copyA(a.Contents(), a.Size(), true);
    theirs.GetBytes(otherRow, b);
    c7_Bytes copyB(b.Contents(), b.Size(), true);
    mine.Set(row, copyB);
    theirs.Set(otherRow, copyA);
  }
}

void c7_HandlerSeq::FlipAllBytes() {
  for (int i = 0; i < NumHandlers(); ++i) NthHandler(i).FlipBytes();
}

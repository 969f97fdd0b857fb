// custom.cpp -- computed views: the custom viewer frame, the structural viewers, the
// grouping, flattening and join viewers, and the set operators made of them.

#include "custom.h"

#include <assert.h>
#include <limits.h>

#include "bisect.h"

/////////////////////////////////////////////////////////////////////////////
// c7_CustomViewer: the defaults of the optional slots

c7_CustomViewer::~c7_CustomViewer() {}

int c7_CustomViewer::Lookup(c7_Cursor, int& count) {
  count = GetSize();
  return 0;
}

bool c7_CustomViewer::SetItem(int, int, const c7_Bytes&) { return false; }

bool c7_CustomViewer::InsertRows(int, c7_Cursor, int) { return false; }

bool c7_CustomViewer::RemoveRows(int, int) { return false; }

/////////////////////////////////////////////////////////////////////////////
// c7_CustomHandler

c7_CustomHandler::c7_CustomHandler(const c7_Property& prop, c7_CustomSeq* seq, int column)
    : c7_Handler(prop), _seq(seq), _column(column) {}

c7_CustomHandler::c7_CustomHandler(const c7_Property& prop, c7_CustomSeq* seq)
    : c7_Handler(prop), _seq(seq), _column(-1) {}

c7_CustomHandler::~c7_CustomHandler() {}

int c7_CustomHandler::Column() {
  if (_column < 0) _column = _seq->PropIndex(Property().GetId());
  return _column;
}

int c7_CustomHandler::ItemSize(int row) {
  c7_Bytes& buffer = _seq->Buffer();
  return _seq->DoGet(row, Column(), buffer) ? buffer.Size() : 0;
}

const void* c7_CustomHandler::Get(int row, int& length) {
  c7_Bytes& buffer = _seq->Buffer();
  if (!_seq->DoGet(row, Column(), buffer)) ClearBytes(buffer);
  length = buffer.Size();
  return buffer.Contents();
}

void c7_CustomHandler::Set(int row, const c7_Bytes& value) {
  _seq->DoSet(row, Column(), value);
}

/////////////////////////////////////////////////////////////////////////////
// c7_CustomSeq

namespace {

// A stack of computed views asks each view of the one below it: every read, size, search
// and change recurses once per view.  Calls through custom sequences nest at most this
// deep on one thread; below that a stack shows no rows and takes no changes instead of
// running out of the thread's stack.  A level takes a few hundred bytes of stack (about
// a kilobyte in a sanitized build), so the deepest stack fits a thread of 1 MB.
const int kMaxStackDepth = 500;
thread_local int tStackDepth = 0;

// One level of that nesting, for the length of a call.
class StackLevel {
 public:
  StackLevel() { ++tStackDepth; }
  ~StackLevel() { --tStackDepth; }
  bool TooDeep() const { return tStackDepth > kMaxStackDepth; }
};

// The viewers being deleted on this thread: a viewer's inputs may be custom views whose
// destructors delete their viewers in turn.  The first deletion deletes the ones this
// brings about in a loop, so that a stack of views is released without recursing once
// per view.  Each is still deleted before the first deletion returns.
thread_local std::vector<c7_CustomViewer*>* tDoomedViewers = nullptr;

void DeleteViewer(c7_CustomViewer* viewer) {
  if (tDoomedViewers != nullptr) {
    tDoomedViewers->push_back(viewer);
    return;
  }
  std::vector<c7_CustomViewer*> doomed;
  tDoomedViewers = &doomed;
  delete viewer;
  while (!doomed.empty()) {
    c7_CustomViewer* next = doomed.back();
    doomed.pop_back();
    delete next;
  }
  tDoomedViewers = nullptr;
}

}  // namespace

c7_CustomSeq::c7_CustomSeq(c7_CustomViewer* viewer)
    : c7_HandlerSeq(0), _viewer(viewer), _initialised(false), _columns(0) {
  assert(viewer != 0);
  c7_View layout = _viewer->GetTemplate();
  _columns = layout.NumProperties();
  // Column k answers for the template's column Column(); with a template of distinct
  // ids (every template made from views is one) the two are the same number.  NumRows()
  // is 0 meanwhile, so no column is filled for rows and the viewer is not asked its size.
  for (int col = 0; col < _columns; ++col) {
    const c7_Property& prop = layout.NthProperty(col);
    if (prop.GetId() < 0 || PropIndex(prop.GetId()) >= 0) continue;
    AddHandler(new c7_CustomHandler(prop, this, col));
  }
  _initialised = true;
}

c7_CustomSeq::~c7_CustomSeq() {
  DeleteViewer(_viewer);
  _viewer = 0;
}

bool c7_CustomSeq::RestrictSearch(c7_Cursor key, int& pos, int& count) {
  StackLevel level;
  if (count <= 0 || level.TooDeep()) {
    count = 0;
    return false;
  }
  int matches = 0;
  int first = _viewer->Lookup(key, matches);
  if (first < 0) return true;  // the viewer cannot help: the caller scans the range
  if (matches <= 0) {
    count = 0;  // the viewer knows the key is absent
    return false;
  }
  // The intersection of [pos, pos + count) with [first, first + matches), in 64 bits so
  // that no end of either range can overflow.
  long long from = pos > first ? pos : first;
  long long to = (long long)pos + count;
  if (to > (long long)first + matches) to = (long long)first + matches;
  if (to <= from) {
    count = 0;
    return false;
  }
  pos = (int)from;
  count = (int)(to - from);
  return true;
}

int c7_CustomSeq::NumRows() const {
  StackLevel level;
  if (!_initialised || level.TooDeep()) return 0;
  int rows = _viewer->GetSize();
  return rows > 0 ? rows : 0;
}

void c7_CustomSeq::InsertAt(int index, c7_Cursor row, int count) {
  StackLevel level;
  if (level.TooDeep() || count <= 0 || index < 0 || index > NumRows()) return;
  _viewer->InsertRows(index, row, count);
}

void c7_CustomSeq::RemoveAt(int index, int count) {
  StackLevel level;
  if (level.TooDeep() || count <= 0 || index < 0 || count > NumRows() - index) return;
  _viewer->RemoveRows(index, count);
}

c7_Handler* c7_CustomSeq::CreateHandler(const c7_Property&) { return 0; }

bool c7_CustomSeq::DoGet(int row, int col, c7_Bytes& buffer) {
  StackLevel level;
  if (level.TooDeep() || row < 0 || row >= NumRows() || col < 0 || col >= _columns)
    return false;
  return _viewer->GetItem(row, col, buffer);
}

bool c7_CustomSeq::DoSet(int row, int col, const c7_Bytes& value) {
  StackLevel level;
  if (level.TooDeep() || row < 0 || row >= NumRows() || col < 0 || col >= _columns)
    return false;
  return _viewer->SetItem(row, col, value);
}

/////////////////////////////////////////////////////////////////////////////
// The view of a viewer

c7_View::c7_View(c7_CustomViewer* viewer)
    : _seq(viewer != 0 ? (c7_Sequence*)new c7_CustomSeq(viewer) : new c7_HandlerSeq(0)) {
  _IncSeqRef();
}

/////////////////////////////////////////////////////////////////////////////
// Cell access on the inputs of the structural viewers

namespace {

// Whether input's column col can supply cells of a template column of type: a subview
// cell holds the address of a table, so bytes of any other type must never be taken for
// one, and a subview column must never be written other bytes.
bool SameKind(const c7_View& input, int col, char type) {
  return (input.NthProperty(col).Type() == 'V') == (type == 'V');
}

// Reads input's cell (row, propId) for a template column of type into out; false when
// input has no such row or no such column.
bool ReadCell(const c7_View& input, int row, int propId, char type, c7_Bytes& out) {
  if (row < 0 || row >= input.GetSize()) return false;
  int col = input.FindProperty(propId);
  if (col < 0 || !SameKind(input, col, type)) return false;
  return input._seq->Get(row, propId, out);
}

// Writes value into input's cell (row, propId) for a template column of type; false,
// with nothing written and no column added, when input has no such row or column.
bool WriteCell(const c7_View& input, int row, int propId, char type, const c7_Bytes& value) {
  if (row < 0 || row >= input.GetSize()) return false;
  int col = input.FindProperty(propId);
  if (col < 0 || !SameKind(input, col, type)) return false;
  input._seq->Set(row, input.NthProperty(col), value);
  return true;
}

bool ReadCell(const c7_View& input, int row, const c7_Property& prop, c7_Bytes& out) {
  return ReadCell(input, row, prop.GetId(), prop.Type(), out);
}

bool WriteCell(const c7_View& input, int row, const c7_Property& prop, const c7_Bytes& value) {
  return WriteCell(input, row, prop.GetId(), prop.Type(), value);
}

// A row count of 64 bits, held to what a view can have.
int CapRows(long long rows) { return rows > INT_MAX ? INT_MAX : (int)rows; }

// A new empty table with parent's properties followed by those of arg it lacks.
c7_View Widened(const c7_View& parent, const c7_View& arg) {
  c7_View result = parent.Clone();
  for (int col = 0; col < arg.NumProperties(); ++col) result.AddProperty(arg.NthProperty(col));
  return result;
}

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// c7_SliceViewer

c7_SliceViewer::c7_SliceViewer(c7_Sequence& parent, int first, int limit, int step)
    : _parent(&parent), _first(first), _limit(limit), _step(step) {
  _template = _parent.Clone();
  if (_step != 0 && _first < 0) {
    // Rows before the parent's first are not there: start at the first row of the
    // stride that is.
    long long stride = _step < 0 ? -(long long)_step : _step;
    long long from = _first;
    from += (-from + stride - 1) / stride * stride;
    assert(from >= 0 && from < stride);
    _first = (int)from;
  }
}

c7_SliceViewer::~c7_SliceViewer() {}

c7_View c7_SliceViewer::GetTemplate() { return _template.Clone(); }

long long c7_SliceViewer::End() const {
  long long rows = _parent.GetSize();
  // A fixed limit past the parent's end stops there: the parent may have shrunk since
  // the slice was made.
  long long end = _limit >= 0 && _limit < rows ? _limit : rows;
  return end < _first ? _first : end;
}

int c7_SliceViewer::GetSize() {
  if (_step == 0) return 0;
  long long stride = _step < 0 ? -(long long)_step : _step;
  return (int)((End() - _first + stride - 1) / stride);
}

int c7_SliceViewer::ParentRow(int row) {
  long long stride = _step < 0 ? -(long long)_step : _step;
  long long index = _step > 0 ? row : (long long)GetSize() - 1 - row;
  return (int)(_first + stride * index);
}

bool c7_SliceViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  return ReadCell(_parent, ParentRow(row), _template.NthProperty(col), buffer);
}

bool c7_SliceViewer::SetItem(int row, int col, const c7_Bytes& value) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  return WriteCell(_parent, ParentRow(row), _template.NthProperty(col), value);
}

bool c7_SliceViewer::InsertRows(int pos, c7_Cursor value, int count) {
  if (_step != 1 || count <= 0 || pos < 0 || pos > GetSize()) return false;
  int before = _parent.GetSize();
  // An empty slice may start beyond the parent's end: there is no row to insert before.
  if ((long long)_first + pos > before) return false;
  _parent.InsertAt(_first + pos, *value, count);
  long long added = (long long)_parent.GetSize() - before;
  if (_limit >= 0 && added > 0) _limit = CapRows(_limit + added);
  return true;
}

bool c7_SliceViewer::RemoveRows(int pos, int count) {
  if (_step != 1 || count <= 0 || pos < 0 || count > GetSize() - pos) return false;
  int before = _parent.GetSize();
  _parent.RemoveAt(_first + pos, count);
  long long removed = (long long)before - _parent.GetSize();
  if (_limit >= 0 && removed > 0) _limit = removed < _limit ? (int)(_limit - removed) : 0;
  return true;
}

/////////////////////////////////////////////////////////////////////////////
// c7_ProductViewer

c7_ProductViewer::c7_ProductViewer(c7_Sequence& parent, const c7_View& arg)
    : _parent(&parent), _arg(arg) {
  _template = Widened(_parent, _arg);
  _parentColumns = _parent.NumProperties();
}

c7_ProductViewer::~c7_ProductViewer() {}

c7_View c7_ProductViewer::GetTemplate() { return _template.Clone(); }

int c7_ProductViewer::GetSize() {
  return CapRows((long long)_parent.GetSize() * _arg.GetSize());
}

bool c7_ProductViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  int argRows = _arg.GetSize();
  if (argRows <= 0) return false;
  const c7_Property& prop = _template.NthProperty(col);
  if (col < _parentColumns) return ReadCell(_parent, row / argRows, prop, buffer);
  return ReadCell(_arg, row % argRows, prop, buffer);
}

/////////////////////////////////////////////////////////////////////////////
// c7_RemapWithViewer

c7_RemapWithViewer::c7_RemapWithViewer(c7_Sequence& parent, const c7_View& map)
    : _parent(&parent), _map(map) {
  _template = _parent.Clone();
}

c7_RemapWithViewer::~c7_RemapWithViewer() {}

c7_View c7_RemapWithViewer::GetTemplate() { return _template.Clone(); }

int c7_RemapWithViewer::GetSize() { return _map.GetSize(); }

int c7_RemapWithViewer::MapRow(int row) const {
  if (_map.NumProperties() == 0) return -1;
  return c7_IntRef(c7_Reference(_map[row], _map.NthProperty(0)));
}

bool c7_RemapWithViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  // A map value that names no parent row (negative, too large) gives no value.
  return ReadCell(_parent, MapRow(row), _template.NthProperty(col), buffer);
}

bool c7_RemapWithViewer::SetItem(int row, int col, const c7_Bytes& value) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  return WriteCell(_parent, MapRow(row), _template.NthProperty(col), value);
}

/////////////////////////////////////////////////////////////////////////////
// c7_PairViewer

c7_PairViewer::c7_PairViewer(c7_Sequence& parent, const c7_View& arg)
    : _parent(&parent), _arg(arg) {
  _template = Widened(_parent, _arg);
  _parentColumns = _parent.NumProperties();
}

c7_PairViewer::~c7_PairViewer() {}

c7_View c7_PairViewer::GetTemplate() { return _template.Clone(); }

int c7_PairViewer::GetSize() { return _parent.GetSize(); }

bool c7_PairViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  // An argument shorter than the parent gives no values in the rows it lacks.
  const c7_Property& prop = _template.NthProperty(col);
  return ReadCell(col < _parentColumns ? _parent : _arg, row, prop, buffer);
}

bool c7_PairViewer::SetItem(int row, int col, const c7_Bytes& value) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  const c7_Property& prop = _template.NthProperty(col);
  return WriteCell(col < _parentColumns ? _parent : _arg, row, prop, value);
}

bool c7_PairViewer::InsertRows(int pos, c7_Cursor value, int count) {
  if (count <= 0 || pos < 0 || pos > _parent.GetSize() || pos > _arg.GetSize()) return false;
  // value may be a row of this very view, which the first insertion shifts.
  c7_Row copy(*value);
  _parent.InsertAt(pos, copy, count);
  // A view paired with itself has its rows once: they take the change once.
  if (_arg._seq != _parent._seq) _arg.InsertAt(pos, copy, count);
  return true;
}

bool c7_PairViewer::RemoveRows(int pos, int count) {
  int rows = _parent.GetSize();
  if (count <= 0 || pos < 0 || count > rows - pos) return false;
  // The argument rows that pair with the removed ones go too; the argument may be short.
  int argRows = _arg.GetSize();
  int argCount = pos < argRows ? (count < argRows - pos ? count : argRows - pos) : 0;
  _parent.RemoveAt(pos, count);
  if (argCount > 0 && _arg._seq != _parent._seq) _arg.RemoveAt(pos, argCount);
  return true;
}

/////////////////////////////////////////////////////////////////////////////
// c7_ConcatViewer

c7_ConcatViewer::c7_ConcatViewer(c7_Sequence& parent, const c7_View& arg)
    : _parent(&parent), _arg(arg) {
  _template = _parent.Clone();
}

c7_ConcatViewer::~c7_ConcatViewer() {}

c7_View c7_ConcatViewer::GetTemplate() { return _template.Clone(); }

int c7_ConcatViewer::GetSize() {
  return CapRows((long long)_parent.GetSize() + _arg.GetSize());
}

bool c7_ConcatViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  const c7_Property& prop = _template.NthProperty(col);
  int parentRows = _parent.GetSize();
  if (row < parentRows) return ReadCell(_parent, row, prop, buffer);
  return ReadCell(_arg, row - parentRows, prop, buffer);
}

bool c7_ConcatViewer::SetItem(int row, int col, const c7_Bytes& value) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  const c7_Property& prop = _template.NthProperty(col);
  int parentRows = _parent.GetSize();
  if (row < parentRows) return WriteCell(_parent, row, prop, value);
  return WriteCell(_arg, row - parentRows, prop, value);
}

/////////////////////////////////////////////////////////////////////////////
// c7_RenameViewer

c7_RenameViewer::c7_RenameViewer(c7_Sequence& parent, const c7_Property& old,
                                 const c7_Property& name)
    : _parent(&parent), _old(old), _renamed(-1) {
  for (int col = 0; col < _parent.NumProperties(); ++col) {
    const c7_Property& prop = _parent.NthProperty(col);
    if (prop.GetId() == old.GetId()) {
      // When name is already one of the parent's properties, the one column of that
      // name shows old's values.
      _renamed = _template.AddProperty(name);
    } else {
      _template.AddProperty(prop);
    }
  }
}

c7_RenameViewer::~c7_RenameViewer() {}

c7_View c7_RenameViewer::GetTemplate() { return _template.Clone(); }

int c7_RenameViewer::GetSize() { return _parent.GetSize(); }

int c7_RenameViewer::SourceId(int col) const {
  return col == _renamed ? _old.GetId() : _template.NthProperty(col).GetId();
}

bool c7_RenameViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  return ReadCell(_parent, row, SourceId(col), _template.NthProperty(col).Type(), buffer);
}

bool c7_RenameViewer::SetItem(int row, int col, const c7_Bytes& value) {
  assert(0 <= row && row < GetSize() && 0 <= col && col < _template.NumProperties());
  return WriteCell(_parent, row, SourceId(col), _template.NthProperty(col).Type(), value);
}

/////////////////////////////////////////////////////////////////////////////
// Creators and the view operations

c7_CustomViewer* f7_CustSlice(c7_Sequence& parent, int first, int limit, int step) {
  return new c7_SliceViewer(parent, first, limit, step);
}

c7_CustomViewer* f7_CustProduct(c7_Sequence& parent, const c7_View& arg) {
  return new c7_ProductViewer(parent, arg);
}

c7_CustomViewer* f7_CustRemapWith(c7_Sequence& parent, const c7_View& map) {
  return new c7_RemapWithViewer(parent, map);
}

c7_CustomViewer* f7_CustPair(c7_Sequence& parent, const c7_View& arg) {
  return new c7_PairViewer(parent, arg);
}

c7_CustomViewer* f7_CustConcat(c7_Sequence& parent, const c7_View& arg) {
  return new c7_ConcatViewer(parent, arg);
}

c7_CustomViewer* f7_CustRename(c7_Sequence& parent, const c7_Property& old,
                               const c7_Property& name) {
  return new c7_RenameViewer(parent, old, name);
}

c7_View c7_View::Slice(int first, int limit, int step) const {
  return c7_View(f7_CustSlice(*_seq, first, limit, step));
}

c7_View c7_View::Product(const c7_View& view) const {
  return c7_View(f7_CustProduct(*_seq, view));
}

c7_View c7_View::RemapWith(const c7_View& map) const {
  return c7_View(f7_CustRemapWith(*_seq, map));
}

c7_View c7_View::Pair(const c7_View& view) const { return c7_View(f7_CustPair(*_seq, view)); }

c7_View c7_View::Concat(const c7_View& view) const {
  return c7_View(f7_CustConcat(*_seq, view));
}

c7_View c7_View::Rename(const c7_Property& old, const c7_Property& name) const {
  return c7_View(f7_CustRename(*_seq, old, name));
}

/////////////////////////////////////////////////////////////////////////////
// Grouping, flattening and joins, and the set operators made of them

namespace {

// The view holding the single property the set operators count in.
const char kCountName[] = "#N#";

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// Group boundaries

int f7_ScanTransitions(int lo, int hi, t7_byte* marks, const c7_View& v) {
  assert(1 <= lo && lo <= hi && hi <= v.GetSize());
  // A sorted run whose two ends are equal holds no transition.
  if (lo == hi || v[hi - 1] == v[lo - 1]) return 0;
  if (hi - lo == 1) {
    marks[lo] += 1;
    return 1;
  }
  if (hi - lo > 4) {
    int mid = lo + (hi - lo) / 2;
    return f7_ScanTransitions(lo, mid, marks, v) + f7_ScanTransitions(mid, hi, marks, v);
  }
  int found = 0;
  for (int i = lo; i < hi; ++i)
    if (v[i] != v[i - 1]) {
      marks[i] += 1;
      ++found;
    }
  return found;
}

/////////////////////////////////////////////////////////////////////////////
// c7_ResultRuns

bool c7_ResultRuns::Add(int base, int first, int count) {
  int size = Size();
  if (size == INT_MAX) return false;
  if (count <= 0) return true;
  bool whole = count <= INT_MAX - size;
  if (!whole) count = INT_MAX - size;
  _runs.push_back(Run{base, first});
  _ends.push_back(size + count);
  return whole;
}

void c7_ResultRuns::Find(int row, int& base, int& second) const {
  assert(0 <= row && row < Size());
  // Reads go mostly in row order: the last run, or the one after it, holds the row.
  size_t i = _last;
  if (i >= _runs.size() || row >= _ends[i] || (i > 0 && row < _ends[i - 1])) {
    if (i + 1 < _runs.size() && row >= _ends[i] && row < _ends[i + 1]) {
      ++i;
    } else {
      const std::vector<int>& ends = _ends;
      i = (size_t)f7_LowerBound(0, (int)ends.size(), [&](int k) { return ends[k] <= row; });
    }
    _last = i;
  }
  int start = i == 0 ? 0 : _ends[i - 1];
  base = _runs[i].base;
  second = _runs[i].first < 0 ? -1 : _runs[i].first + (row - start);
}

/////////////////////////////////////////////////////////////////////////////
// c7_GroupByViewer

c7_GroupByViewer::c7_GroupByViewer(const c7_View& parent, const c7_View& keys,
                                   const c7_Property& result)
    : _parent(parent),
      _keys(keys),
      // Counts never show the order inside a group, so they sort on the keys alone
      // (ties in parent row order); subviews are the groups' rows sorted on all columns.
      _sorted(result.Type() == 'V' ? parent.SortOn(keys) : parent.Project(keys).Sort()),
      _result(result),
      _template((keys, result)),
      _count(0),
      _currentSeq(0) {
  int rows = _sorted.GetSize();
  if (rows > 0) {
    std::vector<t7_byte> marks(rows, 0);
    marks[0] = 1;
    f7_ScanTransitions(1, rows, marks.data(), _sorted.Project(keys));
    for (int i = 0; i < rows; ++i)
      if (marks[i] != 0) _map.push_back(i);
  }
  _map.push_back(rows);
}

c7_GroupByViewer::~c7_GroupByViewer() {}

c7_View c7_GroupByViewer::GetTemplate() { return _template; }

int c7_GroupByViewer::GetSize() { return (int)_map.size() - 1; }

void c7_GroupByViewer::GroupRange(int g, int& first, int& limit) const {
  assert(0 <= g && g + 1 < (int)_map.size());
  int rows = _sorted.GetSize();
  first = _map[g] < rows ? _map[g] : rows;
  limit = _map[g + 1] < rows ? _map[g + 1] : rows;
}

bool c7_GroupByViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  int first, limit;
  GroupRange(row, first, limit);
  const c7_Property& prop = _template.NthProperty(col);
  if (prop.GetId() != _result.GetId()) {
    if (first == limit) return false;  // the group's rows are gone
    return _sorted.GetItem(first, _sorted.FindProperty(prop.GetId()), buffer);
  }
  if (_result.Type() == 'I') {
    _count = limit - first;
    buffer = c7_Bytes(&_count, (int)sizeof _count, true);
    return true;
  }
  if (_result.Type() != 'V') return false;
  // The cell value names the subview's sequence, which _current keeps alive until the
  // next group subview is read.
  _current = _sorted.Slice(first, limit).ProjectWithout(_keys);
  _currentSeq = _current._seq;
  buffer = c7_Bytes(&_currentSeq, (int)sizeof _currentSeq, true);
  return true;
}

/////////////////////////////////////////////////////////////////////////////
// c7_JoinPropViewer

c7_JoinPropViewer::c7_JoinPropViewer(const c7_View& parent, const c7_ViewProp& sub, bool outer)
    : _parent(parent), _sub(sub), _subColumn(parent.FindProperty(sub.GetId())), _subWidth(0) {
  // Only a subview column has subviews; any other column is kept like the rest and
  // every row counts as having an empty subview.
  if (_subColumn >= 0 && parent.NthProperty(_subColumn).Type() != 'V') _subColumn = -1;
  c7_ViewProp subProp(_sub);
  c7_View shape;
  if (_subColumn >= 0 && parent.GetSize() > 0) shape = subProp(parent[0]);

  // Each template column records where it is read from, so that a property that both
  // the parent and the subviews have shows one value (the first in column order) and
  // the columns after it still line up with their source.
  for (int col = 0; col < parent.NumProperties(); ++col) {
    if (col == _subColumn) {
      _subWidth = shape.NumProperties();
      for (int k = 0; k < _subWidth; ++k) {
        const c7_Property& prop = shape.NthProperty(k);
        if (_template.FindProperty(prop.GetId()) >= 0) continue;
        _template.AddProperty(prop);
        _source.push_back(-1);
      }
      continue;
    }
    const c7_Property& prop = parent.NthProperty(col);
    if (_template.FindProperty(prop.GetId()) >= 0) continue;
    _template.AddProperty(prop);
    _source.push_back(col);
  }
  assert((int)_source.size() == _template.NumProperties());

  int rows = parent.GetSize();
  for (int j = 0; j < rows; ++j) {
    int count = _subColumn >= 0 ? c7_View(subProp(parent[j])).GetSize() : 0;
    bool room = count > 0 ? _rows.Add(j, 0, count) : !outer || _rows.Add(j, -1, 1);
    if (!room) break;
  }
}

c7_JoinPropViewer::~c7_JoinPropViewer() {}

c7_View c7_JoinPropViewer::GetTemplate() { return _template; }

int c7_JoinPropViewer::GetSize() { return _rows.Size(); }

bool c7_JoinPropViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  int base, subRow;
  _rows.Find(row, base, subRow);
  if (base >= _parent.GetSize()) return false;  // the parent row is gone
  int source = _source[col];
  if (source >= 0) return _parent.GetItem(base, source, buffer);
  if (subRow < 0) return false;
  // Held until the next read, so that a value the subview hands out in memory of its
  // own (a computed subview's scratch buffer) outlives this call.
  _lastSub = c7_ViewProp(_sub)(_parent[base]);
  if (subRow >= _lastSub.GetSize()) return false;  // the subview row is gone
  return _lastSub.GetItem(subRow, _lastSub.FindProperty(_template.NthProperty(col).GetId()),
                          buffer);
}

/////////////////////////////////////////////////////////////////////////////
// c7_JoinViewer

c7_JoinViewer::c7_JoinViewer(const c7_View& parent, const c7_View& keys, const c7_View& other,
                             bool outer)
    : _parent(parent),
      _sortedOther(other.SortOn(keys)),
      _template(parent.Clone()),
      _parentColumns(parent.NumProperties()) {
  for (int col = 0; col < other.NumProperties(); ++col)
    _template.AddProperty(other.NthProperty(col));

  // One merge pass over the two key projections, both ascending.  The rows of other
  // that match one parent key are consecutive in the sorted other view: first .. first +
  // matches - 1 (first -1 and one row for an unmatched key an outer join keeps), and an
  // equal next parent key repeats that run.
  c7_View mine = parent.SortOn(keys).Project(keys);
  c7_View theirs = _sortedOther.Project(keys);
  int otherRows = theirs.GetSize();
  int next = 0;
  int first = -1, matches = 0;
  bool room = true;
  for (int pos = 0; room && pos < mine.GetSize(); ++pos) {
    int base = parent.GetIndexOf(mine[pos]);
    assert(base >= 0);
    if (pos == 0 || mine[pos] != mine[pos - 1]) {
      while (next < otherRows && theirs[next] < mine[pos]) ++next;
      first = next;
      while (next < otherRows && theirs[next] == mine[pos]) ++next;
      matches = next - first;
      if (matches == 0) {
        first = -1;
        matches = outer ? 1 : 0;
      }
    }
    room = _rows.Add(base, first, matches);
  }
}

c7_JoinViewer::~c7_JoinViewer() {}

c7_View c7_JoinViewer::GetTemplate() { return _template; }

int c7_JoinViewer::GetSize() { return _rows.Size(); }

bool c7_JoinViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  int base, other;
  _rows.Find(row, base, other);
  if (col < _parentColumns) {
    if (base >= _parent.GetSize()) return false;  // the parent row is gone
    return _parent.GetItem(base, col, buffer);
  }
  if (other < 0 || other >= _sortedOther.GetSize()) return false;
  int column = _sortedOther.FindProperty(_template.NthProperty(col).GetId());
  return _sortedOther.GetItem(other, column, buffer);
}

/////////////////////////////////////////////////////////////////////////////
// Creators and the view operations that use them

c7_CustomViewer* f7_CustGroupBy(c7_Sequence& parent, const c7_View& keys,
                                const c7_Property& result) {
  return new c7_GroupByViewer(c7_View(&parent), keys, result);
}

c7_CustomViewer* f7_CustJoinProp(c7_Sequence& parent, const c7_ViewProp& sub, bool outer) {
  return new c7_JoinPropViewer(c7_View(&parent), sub, outer);
}

c7_CustomViewer* f7_CustJoin(c7_Sequence& parent, const c7_View& keys, const c7_View& other,
                             bool outer) {
  return new c7_JoinViewer(c7_View(&parent), keys, other, outer);
}

c7_View c7_View::GroupBy(const c7_View& keys, const c7_ViewProp& result) const {
  return c7_View(f7_CustGroupBy(*_seq, keys, result));
}

c7_View c7_View::Counts(const c7_View& keys, const c7_IntProp& result) const {
  return c7_View(f7_CustGroupBy(*_seq, keys, result));
}

c7_View c7_View::JoinProp(const c7_ViewProp& sub, bool outer) const {
  return c7_View(f7_CustJoinProp(*_seq, sub, outer));
}

c7_View c7_View::Join(const c7_View& keys, const c7_View& other, bool outer) const {
  return c7_View(f7_CustJoin(*_seq, keys, other, outer));
}

/////////////////////////////////////////////////////////////////////////////
// Set operators: rows counted by a grouping on all of this view's columns

c7_View c7_View::Unique() const {
  c7_IntProp count(kCountName);
  return Counts(Clone(), count).ProjectWithout(c7_View(count));
}

c7_View c7_View::Union(const c7_View& other) const { return Concat(other).Unique(); }

c7_View c7_View::Different(const c7_View& other) const {
  c7_IntProp count(kCountName);
  return Concat(other).Counts(Clone(), count).Select(count[1]).ProjectWithout(c7_View(count));
}

c7_View c7_View::Intersect(const c7_View& other) const {
  c7_IntProp count(kCountName);
  return Concat(other).Counts(Clone(), count).Select(count[2]).ProjectWithout(c7_View(count));
}

c7_View c7_View::Minus(const c7_View& other) const { return Intersect(Different(other)); }

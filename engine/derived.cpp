// derived.cpp -- projections, filtered views and sorted views that follow their parent.
//
// Each derived view keeps its own state (a column map, a row map) consistent with its
// parent across every change the parent announces, and announces its own changes to the
// views built on it (see derived.h for how).  None of them copies cell data: reads go to
// the parent's handlers, translated into the parent's row and column numbering.

#include "derived.h"

#include <assert.h>
#include <limits.h>
#include <string.h>

#include <new>
#include <vector>

#include "bisect.h"
#include "format.h"
#include "handler.h"

namespace {

// Where parent row e ends up when the parent moves row from to just before row to.
int Renumber(int e, int from, int to) {
  if (e == from) return from < to ? to - 1 : to;
  if (from < to) return e > from && e < to ? e - 1 : e;
  return e >= to && e < from ? e + 1 : e;
}

// Moves the plan PreChange made for a change into taken, for PostChange to carry out; a
// plan serves one change only.  False when there is none: the change was not announced
// beforehand.
template <typename PlanType>
bool TakePlan(PlanType& pending, PlanType& taken) {
  if (!pending.valid) return false;
  taken = pending;
  pending.valid = false;
  return true;
}

// Scattered removals from a sorted view with dependents are announced run by run up to
// this many runs of adjacent positions; beyond it one reset is cheaper for the
// dependents than that many repairs.
const int kMaxRemovalSteps = 8;

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// c7_DerivedSeq

c7_DerivedSeq::c7_DerivedSeq(c7_Sequence& parent) : _parent(&parent) { _parent->Attach(this); }

c7_DerivedSeq::~c7_DerivedSeq() { _parent->Detach(this); }

int c7_DerivedSeq::RemapIndex(int index, const c7_Sequence* seq) const {
  return seq == this ? index : _parent->RemapIndex(index, seq);
}

int c7_DerivedSeq::NumRows() const { return _parent->NumRows(); }

int c7_DerivedSeq::NumHandlers() const { return _parent->NumHandlers(); }

c7_Handler& c7_DerivedSeq::NthHandler(int column) const { return _parent->NthHandler(column); }

const c7_Sequence* c7_DerivedSeq::HandlerContext(int column) const {
  return _parent->HandlerContext(column);
}

int c7_DerivedSeq::AddHandler(c7_Handler* handler) { return _parent->AddHandler(handler); }

c7_Handler* c7_DerivedSeq::CreateHandler(const c7_Property& prop) {
  return _parent->CreateHandler(prop);
}

void c7_DerivedSeq::SetNumRows(int count) { _parent->SetNumRows(count); }

bool c7_DerivedSeq::HasSource(const c7_Notifier& change) {
  return change.Source() != 0 && change.Source()->_seq != 0;
}

c7_Notifier* c7_DerivedSeq::PreChange(c7_Notifier& change) {
  return HasDependents() ? PassOn(change) : 0;
}

c7_Notifier* c7_DerivedSeq::PassOn(c7_Notifier& change) {
  c7_Notifier* own = new c7_Notifier(this);
  StartAsCopy(*own, change, _noSource);
  return own;
}

void c7_DerivedSeq::StartAsCopy(c7_Notifier& own, const c7_Notifier& change,
                                c7_Cursor& noSource) {
  c7_Cursor& source = change.Source() != 0 ? *change.Source() : noSource;
  switch (change.Kind()) {
    case c7_Notifier::kSetAt: own.StartSetAt(change.Index(), source); break;
    case c7_Notifier::kInsertAt:
      own.StartInsertAt(change.Index(), source, change.Count());
      break;
    case c7_Notifier::kRemoveAt: own.StartRemoveAt(change.Index(), change.Count()); break;
    case c7_Notifier::kMove: own.StartMove(change.Index(), change.Count()); break;
    case c7_Notifier::kSet:
      own.StartSet(change.Index(), change.PropId(), *change.Value());
      break;
    default: break;  // left unstarted: its destructor tells nobody
  }
}

/////////////////////////////////////////////////////////////////////////////
// c7_ProjectSeq

c7_ProjectSeq::c7_ProjectSeq(c7_Sequence& seq, c7_Sequence& in, bool reorder, c7_Sequence* out)
    : c7_DerivedSeq(seq),
      _fixed(!reorder && out == 0),
      _omitted(0),
      _parentColumns(seq.NumHandlers()),
      _absorbFrom(-1) {
  int columns = in.NumHandlers();
  for (int i = 0; i < columns; ++i) {
    int propId = in.NthPropId(i);
    int col = seq.PropIndex(propId);
    if (col < 0) continue;
    if (out != 0 && out->PropIndex(propId) >= 0) {
      if (!Omits(propId)) {
        ++_omitted;
        _omitIds.Add(propId);
      }
    } else if (Slot(propId) < 0) {
      Append(col);
    }
  }
  if (reorder) {
    int parentColumns = seq.NumHandlers();
    for (int j = 0; j < parentColumns; ++j) {
      int propId = seq.NthPropId(j);
      if (in.PropIndex(propId) < 0 && Slot(propId) < 0) Append(j);
    }
  }
}

c7_ProjectSeq::~c7_ProjectSeq() {
  for (int i = 0; i < _orphans.GetSize(); ++i) delete (c7_Handler*)_orphans.GetAt(i);
}

void c7_ProjectSeq::Append(int parentColumn) const {
  _map.Add(parentColumn);
  _ids.Add(_parent->NthPropId(parentColumn));
}

int c7_ProjectSeq::Slot(int propId) const {
  int count = _ids.GetSize();
  for (int k = 0; k < count; ++k)
    if (_ids.GetAt(k) == propId) return k;
  return -1;
}

bool c7_ProjectSeq::Omits(int propId) const {
  for (int k = 0; k < _omitIds.GetSize(); ++k)
    if (_omitIds.GetAt(k) == propId) return true;
  return false;
}

void c7_ProjectSeq::Sync() const {
  int columns = _parent->NumHandlers();
  int count = _map.GetSize();
  bool intact = true;
  for (int k = 0; k < count && intact; ++k) {
    int col = _map.GetAt(k);
    intact = col < columns && _parent->NthPropId(col) == _ids.GetAt(k);
  }
  if (intact && columns == _parentColumns) return;

  if (intact && columns > _parentColumns) {
    // The parent appended columns: a list that is not fixed shows them at its end.
    if (!_fixed) {
      for (int col = _parentColumns; col < columns; ++col) {
        int propId = _parent->NthPropId(col);
        if (Slot(propId) < 0 && !Omits(propId)) Append(col);
      }
    }
    _parentColumns = columns;
    return;
  }

  // The parent's columns were removed or moved: find each shown column again by its
  // property, dropping those the parent no longer has.
  int kept = 0;
  for (int k = 0; k < count; ++k) {
    int propId = _ids.GetAt(k);
    int col = _parent->PropIndex(propId);
    if (col < 0) continue;
    _map.SetAt(kept, col);
    _ids.SetAt(kept, propId);
    ++kept;
  }
  _map.SetSize(kept);
  _ids.SetSize(kept);
  if (!_fixed) {
    for (int col = 0; col < columns; ++col) {
      int propId = _parent->NthPropId(col);
      if (Slot(propId) < 0 && !Omits(propId)) Append(col);
    }
  }
  _omitted = 0;
  for (int k = 0; k < _omitIds.GetSize(); ++k)
    if (_parent->PropIndex(_omitIds.GetAt(k)) >= 0) ++_omitted;
  _parentColumns = columns;
  // Cached column indices of this projection may have moved with the map.
  const_cast<c7_ProjectSeq*>(this)->ClearCache();
}

int c7_ProjectSeq::ParentColumn(int column) const {
  if (column < _map.GetSize()) return _map.GetAt(column);
  return _fixed ? column : column + _omitted;
}

int c7_ProjectSeq::NumHandlers() const {
  Sync();
  return _map.GetSize();
}

c7_Handler& c7_ProjectSeq::NthHandler(int column) const {
  return _parent->NthHandler(ParentColumn(column));
}

const c7_Sequence* c7_ProjectSeq::HandlerContext(int column) const {
  return _parent->HandlerContext(ParentColumn(column));
}

int c7_ProjectSeq::AddHandler(c7_Handler* handler) {
  int propId = handler->PropId();
  Sync();
  if (_parent->PropIndex(propId) < 0) {
    if (_parent->AddHandler(handler) < 0)
      return -1;  // the parent refused the column (and disposed of the handler)
    Sync();       // a list that is not fixed takes the new column in here
  } else {
    // The parent has this property already, hidden here.  A second column of the same
    // property would leave the parent with two columns that lookups cannot tell apart,
    // so the existing column is shown instead; the new handler stays unused (whoever
    // made it may still fill it) until this projection goes.
    _orphans.Add(handler);
    for (int k = 0; k < _omitIds.GetSize(); ++k) {
      if (_omitIds.GetAt(k) == propId) {
        _omitIds.RemoveAt(k);
        --_omitted;
        break;
      }
    }
  }
  int col = _parent->PropIndex(propId);
  if (col < 0) return -1;
  int slot = Slot(propId);
  if (slot < 0) {
    Append(col);
    slot = _map.GetSize() - 1;
  }
  return slot;
}

int c7_ProjectSeq::ItemSize(int index, int propId) {
  return PropIndex(propId) < 0 ? -1 : _parent->ItemSize(index, propId);
}

bool c7_ProjectSeq::Get(int index, int propId, c7_Bytes& out) {
  return PropIndex(propId) >= 0 && _parent->Get(index, propId, out);
}

void c7_ProjectSeq::Set(int index, const c7_Property& prop, const c7_Bytes& data) {
  int propId = prop.GetId();
  if (PropIndex(propId) < 0 && _parent->PropIndex(propId) < 0) {
    // A new column: made in the parent first and shown here at once, so that the
    // announcement of the write below already finds it visible.
    int col = _parent->PropIndex(prop);
    if (col >= 0) {
      Sync();
      if (_fixed && Slot(propId) < 0) Append(col);
    }
  }
  // A property the parent has but this projection hides is written and stays hidden.
  _parent->Set(index, prop, data);
}

void c7_ProjectSeq::SetAt(int index, c7_Cursor row) {
  c7_Sequence& source = *row._seq;
  int sourceColumns = source.NumHandlers();
  for (int i = 0; i < sourceColumns; ++i) {
    c7_Handler& from = source.NthHandler(i);
    int propId = from.PropId();
    if (propId < 0 || source.PropIndex(propId) != i) continue;
    c7_Bytes value;
    if (!source.Get(row._index, propId, value)) continue;
    // The source may be a row of the parent, whose memory the write may move.
    c7_Bytes copy(value.Contents(), value.Size(), true);
    Set(index, from.Property(), copy);
  }
  for (int col = 0; col < NumHandlers(); ++col) {
    c7_Property prop = NthHandler(col).Property();
    if (source.PropIndex(prop.GetId()) < 0)
      Set(index, prop, c7_Bytes());  // empty: the column type's default
  }
}

void c7_ProjectSeq::InsertAt(int index, c7_Cursor row, int count) {
  // The parent announces the insertion to this projection, whose PostChange then shows
  // the columns the row brought along.
  int outer = _absorbFrom;
  _absorbFrom = _parent->NumHandlers();
  _parent->InsertAt(index, row, count);
  _absorbFrom = outer;
}

void c7_ProjectSeq::RemoveAt(int index, int count) { _parent->RemoveAt(index, count); }

void c7_ProjectSeq::Move(int from, int to) { _parent->Move(from, to); }

void c7_ProjectSeq::SetNumRows(int count) { _parent->Resize(count); }

void c7_ProjectSeq::AbsorbNewColumns() {
  if (_absorbFrom < 0) return;
  int columns = _parent->NumHandlers();
  if (_fixed) {
    // Columns the inserted row brought into the parent become visible here, as they
    // would have had the insertion been made on this projection's own columns.
    for (int col = _absorbFrom; col < columns; ++col)
      if (Slot(_parent->NthPropId(col)) < 0) Append(col);
  }
  _absorbFrom = columns;
}

c7_Notifier* c7_ProjectSeq::PreChange(c7_Notifier& change) {
  if (!HasDependents()) return 0;
  if (change.Kind() == c7_Notifier::kSet && PropIndex(change.PropId()) < 0) return 0;
  return PassOn(change);
}

void c7_ProjectSeq::PostChange(c7_Notifier&) {
  // Runs before this projection's dependents hear PostChange, so they see the columns
  // an insertion through this projection added.
  AbsorbNewColumns();
}

/////////////////////////////////////////////////////////////////////////////
// c7_FilterSeq

c7_FilterSeq::c7_FilterSeq(c7_Sequence& seq, c7_Cursor low, c7_Cursor high)
    : c7_DerivedSeq(seq), _changing(0) {
  _plan.valid = false;
  if (low._seq != 0) _lowRow = *low;
  if (high._seq != 0) _highRow = *high;

  c7_Sequence& lowSeq = *(&_lowRow)._seq;
  c7_Sequence& highSeq = *(&_highRow)._seq;
  std::vector<int> lowCols(lowSeq.NumHandlers() + 1), highCols(highSeq.NumHandlers() + 1);
  int maxId = -1;
  for (int k = 0; k < lowSeq.NumHandlers(); ++k) {
    int propId = lowSeq.NthPropId(k);
    lowCols[k] = seq.PropIndex(propId);
    if (propId > maxId) maxId = propId;
  }
  for (int k = 0; k < highSeq.NumHandlers(); ++k) {
    int propId = highSeq.NthPropId(k);
    highCols[k] = seq.PropIndex(propId);
    if (propId > maxId) maxId = propId;
  }
  if (maxId >= 0) {
    t7_byte* flags = _criteria.SetBufferClear(maxId + 1);
    for (int k = 0; k < lowSeq.NumHandlers(); ++k)
      if (lowSeq.NthPropId(k) >= 0) flags[lowSeq.NthPropId(k)] |= 1;
    for (int k = 0; k < highSeq.NumHandlers(); ++k)
      if (highSeq.NthPropId(k) >= 0) flags[highSeq.NthPropId(k)] |= 2;
  }
  Build(lowCols.data(), highCols.data());
}

c7_FilterSeq::c7_FilterSeq(c7_Sequence& seq) : c7_DerivedSeq(seq), _changing(0) {
  _plan.valid = false;
  int rows = seq.NumRows();
  _rowMap.SetSize(rows);
  for (int i = 0; i < rows; ++i) _rowMap.SetAt(i, i);
  FixupReverseMap();
}

c7_FilterSeq::~c7_FilterSeq() {}

namespace {

// One criterion property of the building scan: the parent column it reads and the bound
// values it is held to, taken once before the scan.  A property in both bound rows is
// read once per row for both.
struct ScanCheck {
  int propId;
  c7_Handler* column;  // the parent's column, null when the parent lacks the property
  const c7_Sequence* context;
  bool direct;           // the parent's row numbers are the context's
  bool side[2];          // [0] low bound, [1] high bound
  char type[2];          // each bound's type letter, which decides its comparison
  c7_Bytes limit[2];     // each bound's value (a private copy)
  c7_Bytes fallback[2];  // each bound's default, for a row the column cannot show
};

// Whether value passes the bound of the given side (0 low, 1 high) of check.
inline bool PassesSide(const ScanCheck& check, int side, const c7_Bytes& value) {
  int diff = f7_CompareFormat(check.type[side], check.limit[side], value);
  return side == 0 ? diff <= 0 : diff >= 0;
}

}  // namespace

void c7_FilterSeq::Build(const int* lowCols, const int* highCols) {
  int rows = _parent->NumRows();
  _rowMap.SetSize(rows);  // sized once, then trimmed: the array grows in small units
  int count = 0;

  // Each bound's value is read once here instead of once per row; the bound rows are
  // private tables, so their values never share a buffer with the parent's.
  std::vector<ScanCheck> checks;
  bool none = false;  // a bound on a column the parent lacks fails every row
  for (int side = 0; side < 2 && !none; ++side) {
    c7_Sequence& boundSeq = *(&(side == 0 ? _lowRow : _highRow))._seq;
    const int* cols = side == 0 ? lowCols : highCols;
    int columns = boundSeq.NumHandlers();
    for (int k = 0; k < columns; ++k) {
      c7_Handler& limit = boundSeq.NthHandler(k);
      int propId = limit.PropId();
      int col = cols != 0 ? cols[k] : _parent->PropIndex(propId);
      ScanCheck* check = 0;
      for (ScanCheck& c : checks)
        if (c.propId == propId) check = &c;
      if (check == 0) {
        checks.emplace_back();
        check = &checks.back();
        check->propId = propId;
        check->column = col >= 0 ? &_parent->NthHandler(col) : 0;
        check->context = col >= 0 ? _parent->HandlerContext(col) : 0;
        check->direct = check->context == _parent;
        check->side[0] = check->side[1] = false;
      }
      if (check->side[side]) continue;  // a bound row has one column per property
      int length = 0;
      const void* value = limit.Get(0, length);
      check->side[side] = true;
      check->type[side] = limit.Property().Type();
      check->limit[side] = c7_Bytes(value, length, true);
      limit.ClearBytes(check->fallback[side]);
      if (check->column == 0 && !PassesSide(*check, side, check->fallback[side])) none = true;
    }
  }

  for (int row = 0; row < rows && !none; ++row) {
    bool match = true;
    for (size_t k = 0; k < checks.size() && match; ++k) {
      const ScanCheck& check = checks[k];
      if (check.column == 0) continue;  // passes everywhere: judged once above
      int index = check.direct ? row : _parent->RemapIndex(row, check.context);
      int length = 0;
      const void* value = index >= 0 ? check.column->Get(index, length) : 0;
      for (int side = 0; side < 2 && match; ++side) {
        if (!check.side[side]) continue;
        match = index >= 0 ? PassesSide(check, side, c7_Bytes(value, length))
                           : PassesSide(check, side, check.fallback[side]);
      }
    }
    if (match) _rowMap.SetAt(count++, row);
  }
  _rowMap.SetSize(count);
  FixupReverseMap();
}

void c7_FilterSeq::Rebuild() { Build(0, 0); }

int c7_FilterSeq::Compare(int index, c7_Cursor other) const {
  return _parent->Compare(_rowMap.GetAt(index), other);
}

int c7_FilterSeq::RemapIndex(int index, const c7_Sequence* seq) const {
  return seq == this ? index : _parent->RemapIndex(_rowMap.GetAt(index), seq);
}

int c7_FilterSeq::NumRows() const {
  // Outside a change the maps match the parent's row count; when they do not, the
  // parent changed without telling (a table without columns resized).
  if (_changing == 0 && IsStale()) const_cast<c7_FilterSeq*>(this)->Rebuild();
  return _rowMap.GetSize();
}

int c7_FilterSeq::AddHandler(c7_Handler* handler) {
  delete handler;
  return -1;
}

c7_Handler* c7_FilterSeq::CreateHandler(const c7_Property&) { return 0; }

int c7_FilterSeq::ItemSize(int index, int propId) {
  return _parent->ItemSize(_rowMap.GetAt(index), propId);
}

bool c7_FilterSeq::Get(int index, int propId, c7_Bytes& out) {
  return _parent->Get(_rowMap.GetAt(index), propId, out);
}

int c7_FilterSeq::ViewRow(int parentRow) const {
  return (unsigned)parentRow < (unsigned)_revMap.GetSize() ? _revMap.GetAt(parentRow) : -1;
}

bool c7_FilterSeq::PassesBound(const c7_Row& bound, bool low, int row, c7_Sequence& seq,
                               const int* cols, int skipPropId) const {
  c7_Sequence& boundSeq = *(&bound)._seq;
  int columns = boundSeq.NumHandlers();
  for (int k = 0; k < columns; ++k) {
    c7_Handler& limit = boundSeq.NthHandler(k);
    int propId = limit.PropId();
    if (propId == skipPropId) continue;
    int col = cols != 0 ? cols[k] : seq.PropIndex(propId);
    int index = -1;
    if (col >= 0) {
      const c7_Sequence* context = seq.HandlerContext(col);
      index = context == &seq ? row : seq.RemapIndex(row, context);
    }
    c7_Bytes value;
    if (index >= 0)
      seq.NthHandler(col).GetBytes(index, value);
    else
      limit.ClearBytes(value);  // a missing column holds the type's default everywhere
    int diff;
    if (&seq != &boundSeq) {
      // The bound row is a private table: its value and the row's never share a buffer.
      int length = 0;
      const void* own = limit.Get(0, length);
      diff = f7_CompareFormat(limit.Property().Type(), c7_Bytes(own, length), value);
    } else {
      diff = limit.Compare(0, value);
    }
    if (low ? diff > 0 : diff < 0) return false;
  }
  return true;
}

bool c7_FilterSeq::Match(int row, c7_Sequence& seq, const int* lowCols,
                         const int* highCols) const {
  return PassesBound(_lowRow, true, row, seq, lowCols, -1) &&
         PassesBound(_highRow, false, row, seq, highCols, -1);
}

bool c7_FilterSeq::SourceIsTelling(const c7_Notifier& change) const {
  if (!HasSource(change)) return false;
  c7_Sequence& source = *change.Source()->_seq;
  int columns = source.NumHandlers();
  for (int c = 0; c < columns; ++c) {
    int propId = source.NthPropId(c);
    if (IsCriterion(propId) && _parent->PropIndex(propId) < 0) return false;
  }
  return true;
}

bool c7_FilterSeq::IsCriterion(int propId) const {
  return propId >= 0 && propId < _criteria.Size() && _criteria.Contents()[propId] != 0;
}

bool c7_FilterSeq::MatchOne(int propId, const c7_Bytes& value) const {
  if (!IsCriterion(propId)) return true;
  int flags = _criteria.Contents()[propId];
  for (int side = 0; side < 2; ++side) {
    if ((flags & (1 << side)) == 0) continue;
    c7_Sequence& boundSeq = *(&(side == 0 ? _lowRow : _highRow))._seq;
    int col = boundSeq.PropIndex(propId);
    if (col < 0) continue;
    c7_Handler& limit = boundSeq.NthHandler(col);
    // An empty value is what writes use to store the default.
    c7_Bytes fallback;
    const c7_Bytes* actual = &value;
    if (value.Size() == 0) {
      limit.ClearBytes(fallback);
      actual = &fallback;
    }
    int diff = limit.Compare(0, *actual);
    if (side == 0 ? diff > 0 : diff < 0) return false;
  }
  return true;
}

int c7_FilterSeq::PosInMap(int parentRow) const {
  // The map lists parent rows in ascending order.
  return f7_LowerBound(0, _rowMap.GetSize(),
                       [this, parentRow](int pos) { return _rowMap.GetAt(pos) < parentRow; });
}

void c7_FilterSeq::FixupReverseMap() {
  int rows = _parent->NumRows();
  _revMap.SetSize(rows);
  for (int i = 0; i < rows; ++i) _revMap.SetAt(i, -1);
  int count = _rowMap.GetSize();
  for (int i = 0; i < count; ++i) {
    int row = _rowMap.GetAt(i);
    assert(0 <= row && row < rows);
    if ((unsigned)row < (unsigned)rows) _revMap.SetAt(row, i);
  }
}

void c7_FilterSeq::RemoveEntry(int pos) {
  int row = _rowMap.GetAt(pos);
  _rowMap.RemoveAt(pos);
  if ((unsigned)row < (unsigned)_revMap.GetSize()) _revMap.SetAt(row, -1);
  int count = _rowMap.GetSize();
  for (int k = pos; k < count; ++k) _revMap.SetAt(_rowMap.GetAt(k), k);
}

void c7_FilterSeq::InsertEntry(int pos, int parentRow) {
  assert(parentRow < _revMap.GetSize());
  _rowMap.InsertAt(pos, parentRow);
  int count = _rowMap.GetSize();
  for (int k = pos; k < count; ++k) _revMap.SetAt(_rowMap.GetAt(k), k);
}

void c7_FilterSeq::InsertRun(int pos, int firstRow, int count) {
  _rowMap.InsertAt(pos, 0, count);
  for (int k = 0; k < count; ++k) _rowMap.SetAt(pos + k, firstRow + k);
}

void c7_FilterSeq::ShiftEntries(int pos, int delta) {
  int count = _rowMap.GetSize();
  for (int k = pos; k < count; ++k) _rowMap.ElementAt(k) += delta;
}

void c7_FilterSeq::RefreshReverse(int pos) {
  int count = _rowMap.GetSize();
  int rows = _revMap.GetSize();
  for (int k = pos; k < count; ++k) {
    int row = _rowMap.GetAt(k);
    assert(0 <= row && row < rows);
    if ((unsigned)row < (unsigned)rows) _revMap.SetAt(row, k);
  }
}

void c7_FilterSeq::ReverseInserted(int index, int count, int pos) {
  if (_revMap.GetSize() + count != _parent->NumRows() || index > _revMap.GetSize()) {
    FixupReverseMap();
    return;
  }
  _revMap.InsertAt(index, -1, count);
  RefreshReverse(pos);
}

void c7_FilterSeq::ReverseRemoved(int index, int count, int pos) {
  if (_revMap.GetSize() - count != _parent->NumRows() || index + count > _revMap.GetSize()) {
    FixupReverseMap();
    return;
  }
  _revMap.RemoveAt(index, count);
  RefreshReverse(pos);
}

c7_Notifier* c7_FilterSeq::PreChange(c7_Notifier& change) {
  if (IsStale()) Rebuild();  // catch up with an unannounced change before deciding on this one
  ++_changing;

  Plan& plan = _plan;
  plan.valid = true;
  plan.shown = -1;
  plan.match = false;
  plan.pos = 0;
  plan.stepInsert = false;
  plan.decideLater = false;

  c7_Notifier* own = HasDependents() ? new c7_Notifier(this) : 0;
  int index = change.Index();
  switch (change.Kind()) {
    case c7_Notifier::kSetAt: {
      c7_Cursor& source = change.Source() != 0 ? *change.Source() : _noSource;
      plan.shown = ViewRow(index);
      if (!SourceIsTelling(change)) {
        plan.decideLater = true;  // the row is judged, and announced, once it is there
        break;
      }
      plan.match = Match(source._index, *source._seq);
      if (plan.shown < 0 && plan.match) plan.pos = PosInMap(index);
      if (own != 0) {
        if (plan.shown >= 0 && !plan.match)
          own->StartRemoveAt(plan.shown, 1);
        else if (plan.shown < 0 && plan.match)
          own->StartInsertAt(plan.pos, source, 1);
        else if (plan.shown >= 0)
          own->StartSetAt(plan.shown, source);
      }
      break;
    }

    case c7_Notifier::kSet: {
      int propId = change.PropId();
      if (_parent->PropIndex(propId) < 0)
        break;  // a column the parent does not show: nothing visible changes
      plan.shown = ViewRow(index);
      if (!IsCriterion(propId)) {
        plan.match = plan.shown >= 0;
      } else if (plan.shown >= 0) {
        plan.match = MatchOne(propId, *change.Value());
      } else {
        plan.match = MatchOne(propId, *change.Value()) &&
                     PassesBound(_lowRow, true, index, *_parent, 0, propId) &&
                     PassesBound(_highRow, false, index, *_parent, 0, propId);
        if (plan.match) {
          // The entering row exists with its new value only after the change: it is
          // announced then, with the parent's row as its source.
          plan.pos = PosInMap(index);
          plan.stepInsert = true;
        }
      }
      if (own != 0) {
        if (plan.shown >= 0 && !plan.match)
          own->StartRemoveAt(plan.shown, 1);
        else if (plan.shown >= 0)
          own->StartSet(plan.shown, propId, *change.Value());
      }
      break;
    }

    case c7_Notifier::kInsertAt:
      plan.pos = PosInMap(index);
      if (SourceIsTelling(change)) {
        plan.match = Match(change.Source()->_index, *change.Source()->_seq);
        if (own != 0 && plan.match)
          own->StartInsertAt(plan.pos, *change.Source(), change.Count());
      } else {
        plan.stepInsert = true;  // each inserted row is examined after the change
      }
      break;

    case c7_Notifier::kRemoveAt:
      plan.shown = PosInMap(index);
      plan.pos = PosInMap(index + change.Count());
      if (own != 0 && plan.shown < plan.pos)
        own->StartRemoveAt(plan.shown, plan.pos - plan.shown);
      break;

    case c7_Notifier::kMove: {
      int from = index, to = change.Count();
      plan.shown = from == to ? -1 : ViewRow(from);
      if (plan.shown < 0) break;  // the shown rows keep their order; only their numbers change
      int moved = Renumber(from, from, to);
      int count = _rowMap.GetSize();
      int pos = 0;
      for (int k = 0; k < count; ++k)
        if (k != plan.shown && Renumber(_rowMap.GetAt(k), from, to) < moved) ++pos;
      plan.pos = pos;
      if (own != 0 && pos != plan.shown)
        own->StartMove(plan.shown, pos > plan.shown ? pos + 1 : pos);
      break;
    }

    default: break;
  }

  if (own != 0 && own->Kind() == c7_Notifier::kNone) {
    delete own;
    own = 0;
  }
  return own;
}

void c7_FilterSeq::PlaceChangedRow(int parentRow, int shown) {
  bool match = Match(parentRow, *_parent);
  c7_Cursor source(*_parent, parentRow);
  c7_Notifier step(this);
  bool tell = HasDependents();
  if (shown >= 0 && !match) {
    if (tell) step.StartRemoveAt(shown, 1);
    RemoveEntry(shown);
  } else if (shown < 0 && match) {
    int pos = PosInMap(parentRow);
    if (tell) step.StartInsertAt(pos, source, 1);
    InsertEntry(pos, parentRow);
  } else if (shown >= 0 && tell) {
    step.StartSetAt(shown, source);
  }
}

void c7_FilterSeq::PostChange(c7_Notifier& change) {
  Plan plan;
  if (!TakePlan(_plan, plan)) {
    Rebuild();  // a change this view was not told of beforehand
    return;
  }
  int index = change.Index();

  switch (change.Kind()) {
    case c7_Notifier::kSetAt:
    case c7_Notifier::kSet:
      if (plan.decideLater) {
        PlaceChangedRow(index, plan.shown);
        break;
      }
      if (plan.shown >= 0 && !plan.match) {
        RemoveEntry(plan.shown);
      } else if (plan.shown < 0 && plan.match) {
        c7_Cursor source(*_parent, index);
        c7_Notifier step(this);
        if (plan.stepInsert && HasDependents()) step.StartInsertAt(plan.pos, source, 1);
        InsertEntry(plan.pos, index);
      }
      break;

    case c7_Notifier::kInsertAt: {
      int count = change.Count();
      int pos = plan.pos;
      if (!plan.stepInsert) {
        if (plan.match) {
          InsertRun(pos, index, count);
          pos += count;
        }
        ShiftEntries(pos, count);
        ReverseInserted(index, count, plan.pos);
        break;
      }
      // No source row: the rows may differ, so each is examined.  The view is first
      // brought to the parent's new numbering, then the entering rows (adjacent in this
      // view, since they are adjacent in the parent) are announced as one insertion.
      ShiftEntries(pos, count);
      ReverseInserted(index, count, _rowMap.GetSize());  // positions are unchanged
      std::vector<int> entering;
      for (int k = 0; k < count; ++k)
        if (Match(index + k, *_parent)) entering.push_back(index + k);
      if (entering.empty()) break;
      c7_Cursor source = entering.size() == 1 ? c7_Cursor(*_parent, entering[0]) : _noSource;
      c7_Notifier step(this);
      if (HasDependents()) step.StartInsertAt(pos, source, (int)entering.size());
      _rowMap.InsertAt(pos, 0, (int)entering.size());
      for (size_t k = 0; k < entering.size(); ++k) _rowMap.SetAt(pos + (int)k, entering[k]);
      RefreshReverse(pos);
      break;
    }

    case c7_Notifier::kRemoveAt:
      if (plan.shown < plan.pos) _rowMap.RemoveAt(plan.shown, plan.pos - plan.shown);
      ShiftEntries(plan.shown, -change.Count());
      ReverseRemoved(index, change.Count(), plan.shown);
      break;

    case c7_Notifier::kMove: {
      int from = index, to = change.Count();
      if (from == to) break;
      int count = _rowMap.GetSize();
      for (int k = 0; k < count; ++k) _rowMap.SetAt(k, Renumber(_rowMap.GetAt(k), from, to));
      if (plan.shown >= 0 && plan.pos != plan.shown) {
        int row = _rowMap.GetAt(plan.shown);
        _rowMap.RemoveAt(plan.shown);
        _rowMap.InsertAt(plan.pos, row);
      }
      FixupReverseMap();
      break;
    }

    default: break;
  }
  if (_changing > 0) --_changing;
}

/////////////////////////////////////////////////////////////////////////////
// c7_SortSeq

int c7_SortSeq::c7_SortInfo::CompareOne(c7_Sequence& seq, int a, int b) {
  int other = _direct ? b : seq.RemapIndex(b, _context);
  int mine = _direct ? a : seq.RemapIndex(a, _context);
  // b's value is copied when short: it may sit in the handler's item buffer, which the
  // read of a's value reuses.  Longer values stay in column memory, which reads leave
  // alone.  This is the handler's Compare without its second copy.
  int length = 0;
  const void* theirs = _handler->Get(other, length);
  if (length <= 8)
    memcpy(_buffer.SetBuffer(length), theirs, (size_t)length);
  else
    _buffer = c7_Bytes(theirs, length);
  const void* own = _handler->Get(mine, length);
  return f7_CompareFormat(_type, c7_Bytes(own, length), _buffer);
}

c7_SortSeq::c7_SortSeq(c7_Sequence& seq, c7_Sequence* down)
    : c7_FilterSeq(seq), _info(0), _keysExact(false), _width(-1) {
  _splan.valid = false;
  int columns = seq.NumHandlers();
  if (columns > 0) {
    t7_byte* flags = _down.SetBufferClear(columns);
    if (down != 0)
      for (int c = 0; c < columns; ++c)
        if (down->PropIndex(seq.NthPropId(c)) >= 0) flags[c] = 1;
  }
  if (_rowMap.GetSize() > 0) {
    PrepareSortInfo();
    if (!SortByKeys(MapData(), _rowMap.GetSize())) MergeSort(MapData(), _rowMap.GetSize());
    ReleaseSortInfo();
    FixupReverseMap();
  }
}

c7_SortSeq::~c7_SortSeq() { ReleaseSortInfo(); }

void c7_SortSeq::Rebuild() {
  int rows = _parent->NumRows();
  _rowMap.SetSize(rows);
  for (int i = 0; i < rows; ++i) _rowMap.SetAt(i, i);
  _width = -1;
  if (rows > 0) {
    PrepareSortInfo();
    if (!SortByKeys(MapData(), rows)) MergeSort(MapData(), rows);
    ReleaseSortInfo();
  }
  FixupReverseMap();
}

void c7_SortSeq::PrepareSortInfo() {
  ReleaseSortInfo();
  int columns = _parent->NumHandlers();
  _info = new c7_SortInfo[columns + 1];
  for (int c = 0; c < columns; ++c) {
    c7_SortInfo& info = _info[c];
    info._handler = &_parent->NthHandler(c);
    info._context = _parent->HandlerContext(c);
    info._type = info._handler->Property().Type();
    // Projections keep their parent's row numbers: when only projections lie between
    // the parent and the handler's context, rows need no translating.
    const c7_Sequence* seq = _parent;
    while (seq != info._context) {
      const c7_ProjectSeq* projection = dynamic_cast<const c7_ProjectSeq*>(seq);
      if (projection == 0) break;
      seq = &projection->Parent();
    }
    info._direct = seq == info._context;
  }
  _info[columns]._handler = 0;
  _info[columns]._context = 0;
}

void c7_SortSeq::ReleaseSortInfo() {
  delete[] _info;
  _info = 0;
}

bool c7_SortSeq::SortByKeys(int* rows, int count) {
  assert(_info != 0);
  c7_SortInfo& first = _info[0];
  if (first._handler == 0 || count < 2) return false;
  KeyedRow* keyed = new (std::nothrow) KeyedRow[(size_t)count * 2];
  if (keyed == 0) return false;  // the per-comparison sort needs far less
  bool exact = true;
  for (int k = 0; k < count; ++k) {
    int row = rows[k];
    int index = first._direct ? row : _parent->RemapIndex(row, first._context);
    int length = 0;
    const void* value = index >= 0 ? first._handler->Get(index, length) : 0;
    unsigned long long key;
    t7_SortKeyKind kind =
        value != 0 ? f7_SortKeyFormat(first._type, c7_Bytes(value, length), key) : kNoSortKey;
    if (kind == kNoSortKey) {
      delete[] keyed;
      return false;
    }
    exact = exact && kind == kSortKeyExact;
    keyed[k].high = (unsigned int)(key >> 32);
    keyed[k].low = (unsigned int)key;
    keyed[k].row = row;
  }
  KeyedRow* scratch = keyed + count;
  memcpy(scratch, keyed, sizeof(KeyedRow) * (size_t)count);
  _keysExact = exact;
  KeyedMergeSort(keyed, count, scratch);
  for (int k = 0; k < count; ++k) rows[k] = keyed[k].row;
  delete[] keyed;
  return true;
}

bool c7_SortSeq::KeyedLess(const KeyedRow& a, const KeyedRow& b) {
  if (a.row == b.row) return false;
  if (a.high != b.high || a.low != b.low) {
    // The keys order as the values do: the first column decides, as in LessThan.
    bool less = a.high != b.high ? a.high < b.high : a.low < b.low;
    if (_width < 0) _width = 0;
    return IsDescending(0) ? !less : less;
  }
  return LessFrom(a.row, b.row, _keysExact ? 1 : 0);
}

bool c7_SortSeq::KeyedSwap(KeyedRow& a, KeyedRow& b) {
  if (!KeyedLess(b, a)) return false;
  KeyedRow t = a;
  a = b;
  b = t;
  return true;
}

void c7_SortSeq::KeyedMergeSort(KeyedRow* rows, int count, KeyedRow* scratch) {
  // MergeSortThis on keyed rows: the same comparisons in the same order, so the same
  // result (and deciding width) as the sort on row numbers alone.
  switch (count) {
    case 2: KeyedSwap(rows[0], rows[1]); return;
    case 3:
      KeyedSwap(rows[0], rows[1]);
      if (KeyedSwap(rows[1], rows[2])) KeyedSwap(rows[0], rows[1]);
      return;
    case 4:
      KeyedSwap(rows[0], rows[1]);
      KeyedSwap(rows[2], rows[3]);
      KeyedSwap(rows[0], rows[2]);
      KeyedSwap(rows[1], rows[3]);
      KeyedSwap(rows[1], rows[2]);
      return;
  }
  assert(count >= 5);
  int half = count / 2;
  KeyedMergeSort(scratch, half, rows);
  KeyedMergeSort(scratch + half, count - half, rows + half);
  const KeyedRow* left = scratch;
  const KeyedRow* leftEnd = scratch + half;
  const KeyedRow* right = leftEnd;
  const KeyedRow* rightEnd = scratch + count;
  KeyedRow* out = rows;
  while (left < leftEnd && right < rightEnd)
    *out++ = KeyedLess(*left, *right) ? *left++ : *right++;
  while (left < leftEnd) *out++ = *left++;
  while (right < rightEnd) *out++ = *right++;
}

void c7_SortSeq::RaiseRows(int parentRow, int count) {
  // The reverse map still has the old row count: no row lies at or above it (an append).
  if (parentRow >= _revMap.GetSize()) return;
  int size = _rowMap.GetSize();
  int* map = MapData();
  for (int k = 0; k < size; ++k)
    if (map[k] >= parentRow) map[k] += count;
}

bool c7_SortSeq::LessThan(int a, int b) {
  assert(_info != 0);
  if (a == b) return false;
  return LessFrom(a, b, 0);
}

bool c7_SortSeq::LessFrom(int a, int b, int first) {
  for (int k = first; _info[k]._handler != 0; ++k) {
    int diff = _info[k].CompareOne(*_parent, a, b);
    if (diff != 0) {
      if (_width < k) _width = k;
      return IsDescending(k) ? diff > 0 : diff < 0;
    }
  }
  // Equal on every column: every column has taken part, and parent order decides.
  _width = kAllColumns;
  return a < b;
}

bool c7_SortSeq::TestSwap(int& a, int& b) {
  if (!LessThan(b, a)) return false;
  int t = a;
  a = b;
  b = t;
  return true;
}

void c7_SortSeq::MergeSort(int* rows, int count) {
  if (count < 2) return;
  int* scratch = new int[count];
  memcpy(scratch, rows, sizeof(int) * (size_t)count);
  MergeSortThis(rows, count, scratch);
  delete[] scratch;
}

void c7_SortSeq::MergeSortThis(int* rows, int count, int* scratch) {
  // rows and scratch hold the same numbers on entry; rows ends sorted.
  switch (count) {
    case 2: TestSwap(rows[0], rows[1]); return;
    case 3:
      TestSwap(rows[0], rows[1]);
      if (TestSwap(rows[1], rows[2])) TestSwap(rows[0], rows[1]);
      return;
    case 4:
      TestSwap(rows[0], rows[1]);
      TestSwap(rows[2], rows[3]);
      TestSwap(rows[0], rows[2]);
      TestSwap(rows[1], rows[3]);
      TestSwap(rows[1], rows[2]);
      return;
  }
  assert(count >= 5);
  int half = count / 2;
  // Sort both halves into scratch, with rows as their scratch space.
  MergeSortThis(scratch, half, rows);
  MergeSortThis(scratch + half, count - half, rows + half);
  const int* left = scratch;
  const int* leftEnd = scratch + half;
  const int* right = leftEnd;
  const int* rightEnd = scratch + count;
  int* out = rows;
  while (left < leftEnd && right < rightEnd)
    *out++ = LessThan(*left, *right) ? *left++ : *right++;
  while (left < leftEnd) *out++ = *left++;
  while (right < rightEnd) *out++ = *right++;
}

int c7_SortSeq::Remap(int parentRow, const c7_Sequence* ctx) const {
  return ctx == _parent ? parentRow : _parent->RemapIndex(parentRow, ctx);
}

int c7_SortSeq::Compare(int index, c7_Cursor other) const {
  return f7_CompareRows(*_parent, _rowMap.GetAt(index), other, [this](int column, int diff) {
    return IsDescending(column) ? -diff : diff;
  });
}

int c7_SortSeq::CompareWithCell(int a, int b, int col, const c7_Bytes& value) const {
  int columns = _parent->NumHandlers();
  for (int c = 0; c < columns; ++c) {
    c7_Handler& handler = _parent->NthHandler(c);
    const c7_Sequence* context = _parent->HandlerContext(c);
    int mine = Remap(a, context);
    if (mine < 0) continue;
    c7_Bytes theirs;
    if (c != col)
      handler.GetBytes(Remap(b, context), theirs, true);
    else if (value.Size() > 0)
      theirs = c7_Bytes(value.Contents(), value.Size());
    else
      handler.ClearBytes(theirs);  // an empty value is how writes store the default
    int diff = handler.Compare(mine, theirs);
    if (diff != 0) return IsDescending(c) ? -diff : diff;
  }
  return 0;
}

int c7_SortSeq::CompareValues(int a, int b) {
  assert(_info != 0);
  for (int k = 0; _info[k]._handler != 0; ++k) {
    int diff = _info[k].CompareOne(*_parent, a, b);
    if (diff != 0) return IsDescending(k) ? -diff : diff;
  }
  return 0;
}

int c7_SortSeq::PosInMap(c7_Cursor row) const {
  return f7_LowerBound(0, _rowMap.GetSize(),
                       [this, &row](int pos) { return Compare(pos, row) < 0; });
}

bool c7_SortSeq::OutOfPlace(int pos, const c7_Cursor& row) const {
  if (pos > 0 && Compare(pos - 1, row) > 0) return true;
  return pos + 1 < _rowMap.GetSize() && Compare(pos + 1, row) < 0;
}

bool c7_SortSeq::StaysWithCell(int pos, int parentRow, int col, const c7_Bytes& value) const {
  if (pos > 0 && CompareWithCell(_rowMap.GetAt(pos - 1), parentRow, col, value) > 0)
    return false;
  return pos + 1 >= _rowMap.GetSize() ||
         CompareWithCell(_rowMap.GetAt(pos + 1), parentRow, col, value) >= 0;
}

bool c7_SortSeq::AddsColumns(const c7_Cursor& source) const {
  c7_Sequence& seq = *source._seq;
  int columns = seq.NumHandlers();
  for (int c = 0; c < columns; ++c)
    if (_parent->PropIndex(seq.NthPropId(c)) < 0) return true;
  return false;
}

void c7_SortSeq::MoveEntry(int pos, int parentRow) {
  int count = _rowMap.GetSize();
  int* map = MapData();
  assert(map[pos] == parentRow);
  c7_Cursor row(*_parent, parentRow);
  // The place in the map as it would be without entry pos.
  int target = f7_LowerBound(0, count - 1, [this, pos, &row](int at) {
    return Compare(at < pos ? at : at + 1, row) < 0;
  });
  int first = pos, last = pos;
  if (target < pos) {
    memmove(map + target + 1, map + target, sizeof(int) * (size_t)(pos - target));
    first = target;
  } else if (target > pos) {
    memmove(map + pos, map + pos + 1, sizeof(int) * (size_t)(target - pos));
    last = target;
  }
  map[target] = parentRow;
  for (int k = first; k <= last; ++k) _revMap.SetAt(map[k], k);
}

c7_Notifier* c7_SortSeq::PlanRemoval(int index, int count) {
  int size = _rowMap.GetSize();
  int first = INT_MAX, last = -1, shown = 0;
  for (int r = index; r < index + count; ++r) {
    int pos = ViewRow(r);
    if (pos < 0) continue;  // a sorted view shows every row; this only guards the map below
    ++shown;
    if (pos < first) first = pos;
    if (pos > last) last = pos;
  }
  if (last < 0) return 0;
  if (last - first + 1 == shown) {
    c7_Notifier* own = new c7_Notifier(this);
    own->StartRemoveAt(first, shown);
    return own;
  }

  // The removed rows lie apart in sorted order: each run of adjacent positions is
  // removed as a step of its own, now, while every entry still names a parent row.
  std::vector<char> gone((size_t)size, 0);
  for (int r = index; r < index + count; ++r)
    if (ViewRow(r) >= 0) gone[(size_t)ViewRow(r)] = 1;
  std::vector<int> runStart, runLength;
  for (int pos = 0; pos < size;) {
    if (!gone[(size_t)pos]) {
      ++pos;
      continue;
    }
    int start = pos;
    while (pos < size && gone[(size_t)pos]) ++pos;
    runStart.push_back(start);
    runLength.push_back(pos - start);
  }
  if ((int)runStart.size() <= kMaxRemovalSteps) {
    for (int k = (int)runStart.size() - 1; k >= 0; --k) {
      c7_Notifier step(this);
      step.StartRemoveAt(runStart[(size_t)k], runLength[(size_t)k]);
      _rowMap.RemoveAt(runStart[(size_t)k], runLength[(size_t)k]);
      FixupReverseMap();
    }
    return 0;
  }

  // Too scattered: dependents are told of a reset, all rows removed now and the
  // remaining ones inserted once the parent has changed.
  _survivors.SetSize(size - shown);
  int kept = 0;
  for (int pos = 0; pos < size; ++pos)
    if (!gone[(size_t)pos]) _survivors.SetAt(kept++, _rowMap.GetAt(pos));
  {
    c7_Notifier step(this);
    step.StartRemoveAt(0, size);
    _rowMap.SetSize(0);
    FixupReverseMap();
  }
  _splan.kind = kRemoveReset;
  return 0;
}

c7_Notifier* c7_SortSeq::PreChange(c7_Notifier& change) {
  if (IsStale()) Rebuild();  // catch up with an unannounced change before deciding on this one
  ++_changing;

  SortPlan& plan = _splan;
  plan.valid = true;
  plan.kind = kNothing;
  plan.pos = 0;

  bool tell = HasDependents();
  c7_Notifier* own = 0;
  int index = change.Index();
  switch (change.Kind()) {
    case c7_Notifier::kSet: {
      int col = _parent->PropIndex(change.PropId());
      int shown = ViewRow(index);
      if (col < 0 || shown < 0)
        break;  // a column the parent does not show: nothing visible changes
      // A column beyond the deciding width decided no comparison of neighbours: the
      // row cannot move.
      if (col > _width || StaysWithCell(shown, index, col, *change.Value())) {
        plan.kind = kInPlace;
        if (tell) {
          own = new c7_Notifier(this);
          own->StartSet(shown, change.PropId(), *change.Value());
        }
      } else {
        plan.kind = kCheckInPost;
      }
      break;
    }

    case c7_Notifier::kSetAt: {
      int shown = ViewRow(index);
      if (shown < 0) break;
      // A source row that brings columns the parent lacks changes the columns sorted
      // on, so its place is only known after the change.
      if (HasSource(change) && !AddsColumns(*change.Source()) &&
          !OutOfPlace(shown, *change.Source())) {
        plan.kind = kInPlace;
        if (tell) {
          own = new c7_Notifier(this);
          own->StartSetAt(shown, *change.Source());
        }
      } else {
        plan.kind = kCheckInPost;
      }
      break;
    }

    case c7_Notifier::kInsertAt:
      if (HasSource(change) && !AddsColumns(*change.Source())) {
        plan.kind = kInsertKnown;
        plan.pos = PosInMap(*change.Source());
        if (tell) {
          own = new c7_Notifier(this);
          own->StartInsertAt(plan.pos, *change.Source(), change.Count());
        }
      } else {
        plan.kind = kInsertInPost;
      }
      break;

    case c7_Notifier::kRemoveAt:
      plan.kind = kRemove;
      if (tell) own = PlanRemoval(index, change.Count());
      break;

    case c7_Notifier::kMove:
      if (index != change.Count()) plan.kind = kRenumber;  // the order of values is unchanged
      break;

    default: break;
  }
  return own;
}

void c7_SortSeq::PlaceRows(c7_Notifier& change) {
  int index = change.Index();
  int count = change.Count();
  int oldSize = _rowMap.GetSize();
  RaiseRows(index, count);
  ReverseInserted(index, count, oldSize);  // positions are unchanged
  bool tell = HasDependents();

  if (count == 1 || HasSource(change)) {
    // All inserted rows are equal: they go as one block before the first row that does
    // not sort before them.
    c7_Cursor row(*_parent, index);
    int pos = PosInMap(row);
    c7_Notifier step(this);
    if (tell) step.StartInsertAt(pos, row, count);
    InsertRun(pos, index, count);
    RefreshReverse(pos);
    return;
  }

  // Rows that may all differ: sort them, then merge them in, each before the existing
  // rows that do not sort before it.
  std::vector<int> fresh((size_t)count);
  for (int k = 0; k < count; ++k) fresh[(size_t)k] = index + k;
  std::vector<int> merged;
  merged.reserve((size_t)(oldSize + count));
  int firstNew = -1, lastNew = -1;
  PrepareSortInfo();
  MergeSort(fresh.data(), count);
  const int* map = MapData();
  int i = 0, j = 0;
  while (i < oldSize || j < count) {
    if (j < count && (i >= oldSize || CompareValues(map[i], fresh[(size_t)j]) >= 0)) {
      if (firstNew < 0) firstNew = (int)merged.size();
      lastNew = (int)merged.size();
      merged.push_back(fresh[(size_t)j++]);
    } else {
      merged.push_back(map[i++]);
    }
  }
  ReleaseSortInfo();

  if (tell && lastNew - firstNew + 1 != count) {
    // Scattered over the view: dependents hear of a reset.
    c7_Notifier step(this);
    step.StartRemoveAt(0, oldSize);
    _rowMap.SetSize(0);
    FixupReverseMap();
  }
  int start = _rowMap.GetSize() == 0 ? 0 : firstNew;
  int added = (int)merged.size() - _rowMap.GetSize();
  c7_Notifier step(this);
  if (tell) step.StartInsertAt(start, _noSource, added);
  _rowMap.SetSize((int)merged.size());
  for (size_t k = 0; k < merged.size(); ++k) _rowMap.SetAt((int)k, merged[k]);
  FixupReverseMap();
}

void c7_SortSeq::PostChange(c7_Notifier& change) {
  SortPlan plan;
  if (!TakePlan(_splan, plan)) {
    Rebuild();  // a change this view was not told of beforehand
    return;
  }
  int index = change.Index();
  bool tell = HasDependents();

  switch (plan.kind) {
    case kNothing:
    case kInPlace: break;

    case kCheckInPost: {
      int shown = ViewRow(index);
      if (shown < 0) break;
      c7_Cursor row(*_parent, index);
      if (!OutOfPlace(shown, row)) {
        if (tell) {
          c7_Notifier step(this);
          if (change.Kind() == c7_Notifier::kSet)
            step.StartSet(shown, change.PropId(), *change.Value());
          else
            step.StartSetAt(shown, row);
        }
      } else if (!tell) {
        MoveEntry(shown, index);
      } else {
        // Out of place, with dependents: removed and inserted again, two steps, so
        // that they also re-examine the changed values.
        {
          c7_Notifier step(this);
          step.StartRemoveAt(shown, 1);
          RemoveEntry(shown);
        }
        int pos = PosInMap(row);
        c7_Notifier step(this);
        step.StartInsertAt(pos, row, 1);
        InsertEntry(pos, index);
      }
      break;
    }

    case kInsertKnown: {
      int count = change.Count();
      RaiseRows(index, count);
      InsertRun(plan.pos, index, count);
      ReverseInserted(index, count, plan.pos);
      break;
    }

    case kInsertInPost: PlaceRows(change); break;

    case kRemove: {
      // One pass: entries below the removed rows stay, those above move down.
      int count = change.Count();
      int size = _rowMap.GetSize();
      int* map = MapData();
      int kept = 0;
      for (int k = 0; k < size; ++k) {
        int row = map[k];
        if (row < index)
          map[kept++] = row;
        else if (row >= index + count)
          map[kept++] = row - count;
      }
      _rowMap.SetSize(kept);
      FixupReverseMap();
      break;
    }

    case kRemoveReset: {
      int count = change.Count();
      int size = _survivors.GetSize();
      c7_Notifier step(this);
      if (tell && size > 0) step.StartInsertAt(0, _noSource, size);
      _rowMap.SetSize(size);
      for (int k = 0; k < size; ++k) {
        int row = _survivors.GetAt(k);
        _rowMap.SetAt(k, row >= index + count ? row - count : row);
      }
      _survivors.SetSize(0);
      FixupReverseMap();
      break;
    }

    case kRenumber: {
      int size = _rowMap.GetSize();
      for (int k = 0; k < size; ++k)
        _rowMap.SetAt(k, Renumber(_rowMap.GetAt(k), index, change.Count()));
      FixupReverseMap();
      break;
    }
  }
  _width = kAllColumns;
  if (_changing > 0) --_changing;
}

/////////////////////////////////////////////////////////////////////////////
// Creators and the view operations that use them

c7_Sequence* f7_CreateProject(c7_Sequence& seq, c7_Sequence& in, bool reorder,
                              c7_Sequence* out) {
  return new c7_ProjectSeq(seq, in, reorder, out);
}

c7_Sequence* f7_CreateFilter(c7_Sequence& seq, c7_Cursor low, c7_Cursor high) {
  return new c7_FilterSeq(seq, low, high);
}

c7_Sequence* f7_CreateSort(c7_Sequence& seq, c7_Sequence* down) {
  return new c7_SortSeq(seq, down);
}

c7_View c7_View::Project(const c7_View& props) const {
  return c7_View(f7_CreateProject(*_seq, *props._seq, false, 0));
}

c7_View c7_View::ProjectWithout(const c7_View& props) const {
  return c7_View(f7_CreateProject(*_seq, *_seq, false, props._seq));
}

c7_View c7_View::Select(const c7_RowRef& key) const {
  return c7_View(f7_CreateFilter(*_seq, &key, &key));
}

c7_View c7_View::SelectRange(const c7_RowRef& low, const c7_RowRef& high) const {
  return c7_View(f7_CreateFilter(*_seq, &low, &high));
}

c7_View c7_View::Sort() const { return c7_View(f7_CreateSort(*_seq, 0)); }

c7_View c7_View::SortOn(const c7_View& props) const {
  return c7_View(f7_CreateSort(*f7_CreateProject(*_seq, *props._seq, true, 0), 0));
}

c7_View c7_View::SortOnReverse(const c7_View& props, const c7_View& down) const {
  return c7_View(f7_CreateSort(*f7_CreateProject(*_seq, *props._seq, true, 0), down._seq));
}

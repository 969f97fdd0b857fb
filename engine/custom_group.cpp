// custom_group.cpp -- grouping, flattening and join viewers, and the set operators that
// are made of them.

#include "custom_group.h"

#include <assert.h>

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
    for (int k = 0; k < count; ++k) {
      _baseRows.push_back(j);
      _subRows.push_back(k);
    }
    if (count == 0 && outer) {
      _baseRows.push_back(j);
      _subRows.push_back(-1);
    }
  }
}

c7_JoinPropViewer::~c7_JoinPropViewer() {}

c7_View c7_JoinPropViewer::GetTemplate() { return _template; }

int c7_JoinPropViewer::GetSize() { return (int)_baseRows.size(); }

bool c7_JoinPropViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  int base = _baseRows[row];
  if (base >= _parent.GetSize()) return false;  // the parent row is gone
  int source = _source[col];
  if (source >= 0) return _parent.GetItem(base, source, buffer);
  int subRow = _subRows[row];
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

  // One merge pass over the two key projections, both ascending.  matches counts the
  // result rows of the previous parent key, which an equal next key repeats.
  c7_View mine = parent.SortOn(keys).Project(keys);
  c7_View theirs = _sortedOther.Project(keys);
  int otherRows = theirs.GetSize();
  int next = 0;
  int matches = 0;
  for (int pos = 0; pos < mine.GetSize(); ++pos) {
    int base = parent.GetIndexOf(mine[pos]);
    assert(base >= 0);
    if (pos > 0 && mine[pos] == mine[pos - 1]) {
      int from = (int)_baseRows.size() - matches;
      for (int k = 0; k < matches; ++k) {
        _baseRows.push_back(base);
        _otherRows.push_back(_otherRows[from + k]);
      }
      continue;
    }
    while (next < otherRows && theirs[next] < mine[pos]) ++next;
    matches = 0;
    while (next < otherRows && theirs[next] == mine[pos]) {
      _baseRows.push_back(base);
      _otherRows.push_back(next);
      ++next;
      ++matches;
    }
    if (matches == 0 && outer) {
      _baseRows.push_back(base);
      _otherRows.push_back(-1);
      matches = 1;
    }
  }
}

c7_JoinViewer::~c7_JoinViewer() {}

c7_View c7_JoinViewer::GetTemplate() { return _template; }

int c7_JoinViewer::GetSize() { return (int)_baseRows.size(); }

bool c7_JoinViewer::GetItem(int row, int col, c7_Bytes& buffer) {
  if (col < _parentColumns) {
    int base = _baseRows[row];
    if (base >= _parent.GetSize()) return false;  // the parent row is gone
    return _parent.GetItem(base, col, buffer);
  }
  int other = _otherRows[row];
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

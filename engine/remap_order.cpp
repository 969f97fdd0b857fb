// remap_order.cpp -- the ordered, indexed and read-only viewers.

#include "remap_order.h"

#include "handler.h"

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
  int lo = 0, hi = _data.GetSize();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (_keys.CompareRow(mid, key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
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
  if (_map.GetSize() != rows) {
    c7_View sorted = _data.SortOn(props);
    _map.SetSize(rows);
    for (int i = 0; i < rows; ++i) SetMapAt(i, _data.GetIndexOf(sorted[i]));
  }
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
  int lo = 0, hi = size;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (compare(mid) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  int end = lo;
  hi = size;
  while (end < hi) {
    int mid = end + (hi - end) / 2;
    if (compare(mid) <= 0)
      end = mid + 1;
    else
      hi = mid;
  }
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
    if (matches > 0) {
      int other = MapAt(first);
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
    if (matches > 0) {
      // The key's row takes the new values; its key, and so its map entry, stays.
      _data.SetAt(MapAt(first), *value);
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
  if (!_data._seq->RestrictSearch(key, start, count)) {
    // The data knows that no row matches.
    count = 0;
    return 0;
  }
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

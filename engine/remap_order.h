// remap_order.h -- computed views that keep rows in key order (in the data itself, or in
// a separate map of row numbers) and the read-only view.

#ifndef DV7_REMAP_ORDER_H
#define DV7_REMAP_ORDER_H

#include <vector>

#include "dv7.h"

// The key columns of a data view, and the comparison of its rows with a key row.
class c7_KeyColumns {
 public:
  c7_KeyColumns(const c7_View& data, const c7_View& keys);

  int Count() const { return (int)_props.size(); }
  const c7_Property& Nth(int i) const { return _props[i]; }
  // Whether p's id is a key property.
  bool IsKey(const c7_Property& p) const;
  // Copies row's key values into out.  A key property the row lacks gives the data
  // column's empty value when defaults is true; otherwise the result is false.
  bool Extract(c7_Cursor row, std::vector<c7_Bytes>& out, bool defaults) const;
  // Data row row against key, column by column: <0, 0 or >0 as the row sorts before,
  // equal to or after key.  A key column the data lacks counts as equal.
  int CompareRow(int row, const std::vector<c7_Bytes>& key) const;

 private:
  c7_View _data;
  std::vector<c7_Property> _props;
};

// Rows kept sorted on the data's first K columns, one row per key: an insert of a key
// that is there replaces that row, a key change moves the row, searches are binary.
class c7_OrderedViewer : public c7_CustomViewer {
 public:
  c7_OrderedViewer(c7_Sequence& data, int keyCount);
  ~c7_OrderedViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  int Lookup(c7_Cursor key, int& count) override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  bool SetItem(int row, int col, const c7_Bytes& value) override;
  // pos is not used: the row goes to its key's place.
  bool InsertRows(int pos, c7_Cursor value, int count) override;
  bool RemoveRows(int pos, int count) override;

 private:
  // The first data row not sorting before key, and how many rows equal it.
  int Range(const std::vector<c7_Bytes>& key, int& count) const;

  c7_View _data;
  c7_View _template;
  c7_KeyColumns _keys;
};

// The data in its own order, with a map view whose first column lists data row numbers
// in ascending key order.  Lookups search through the map; inserts, removals and key
// changes made through this viewer keep the map in step.
class c7_IndexedViewer : public c7_CustomViewer {
 public:
  c7_IndexedViewer(c7_Sequence& data, c7_Sequence& map, const c7_View& props, bool unique);
  ~c7_IndexedViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  // The smallest span of data rows that holds every match (the caller compares each).
  int Lookup(c7_Cursor key, int& count) override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  bool SetItem(int row, int col, const c7_Bytes& value) override;
  // New rows are appended to the data (pos is not used).  With unique, an existing key's
  // row is overwritten instead.
  bool InsertRows(int pos, c7_Cursor value, int count) override;
  bool RemoveRows(int pos, int count) override;

 private:
  int MapAt(int i) const;
  void SetMapAt(int i, int row);
  // The map positions [first, first + count) whose rows equal key.
  int Range(const std::vector<c7_Bytes>& key, int& count) const;
  // The map position holding data row row, or -1.
  int MapPosOf(int row) const;
  // Puts data row row into the map at the end of its key's run.
  void MapInsert(int row);

  c7_View _data;
  c7_View _map;
  c7_View _template;
  c7_KeyColumns _keys;
  bool _unique;
  c7_IntProp _rowProp;
};

// The data's rows, cells and searches; every change is refused.
class c7_ReadOnlyViewer : public c7_CustomViewer {
 public:
  explicit c7_ReadOnlyViewer(c7_Sequence& data);
  ~c7_ReadOnlyViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  int Lookup(c7_Cursor key, int& count) override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;

 private:
  c7_View _data;
  c7_View _template;
};

#endif  // DV7_REMAP_ORDER_H

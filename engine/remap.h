// remap.h -- the hash viewer: a view made into a keyed table with unique keys, whose
// open-addressing hash table of row numbers is kept in an ordinary (possibly stored) view.

#ifndef DV7_REMAP_H
#define DV7_REMAP_H

#include "dv7.h"

// A custom viewer over a data view, whose first K properties are the key, and a map
// view that holds the hash table.  The map has n + 1 rows, n (the slot count) a power
// of two from 4 to 2^30; slot i is map row i with "_H" (hash) and "_R" (data row):
//   used     "_R" >= 0          "_H" the hash of that row's key
//   unused   "_R" < 0, "_H" = 0
//   deleted  "_R" < 0, "_H" < 0
// and the last row holds the polynomial of n in "_H" and the number of deleted slots
// in "_R".  The layout, the hash, the probe order and the resize rules are part of the
// datafile format: a map written here must be usable by any reader of the file.
//
// Invariant, once built: the map holds exactly one used slot per data row, every "_R"
// of a used slot names a row below the data's size, the spare count is the number of
// deleted slots, and at least one slot is unused (a probe ends at one).  A stored map
// that breaks any of these when the viewer is made is rebuilt, never trusted.  Changes
// made directly to the data view while the viewer lives bypass the map; every probe
// checks row numbers against the data's current size and never names a row whose key
// differs, so such staleness can make a key look absent but never gives a wrong row.
class c7_HashViewer : public c7_CustomViewer {
 public:
  // keyCount is clamped to 0 .. the data's column count.  An empty map view is given
  // its one polynomial row; a map without a table, one the data has outgrown (at least
  // as many data rows as map rows) or one that fails the checks above is rebuilt.
  c7_HashViewer(c7_Sequence& data, int keyCount, c7_Sequence* map);
  ~c7_HashViewer() override;

  // The data view's columns.
  c7_View GetTemplate() override;
  int GetSize() override;
  // The data row holding key (count 1), or 0 with count 0 when no row does; -1 (the
  // caller scans) when key's first K columns are not the key properties in order.
  int Lookup(c7_Cursor key, int& count) override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  // A key column change keeps keys unique: another row with the new key is removed
  // (the changed row wins).
  bool SetItem(int row, int col, const c7_Bytes& value) override;
  // A row whose key exists replaces that row (pos unused); otherwise one row goes in
  // at pos.  False only when the table would need more than 2^30 slots.
  bool InsertRows(int pos, c7_Cursor value, int count) override;
  bool RemoveRows(int pos, int count) override;

  // The hash of key's first K columns, over the little-endian form of numbers; never 0.
  int CalcHash(c7_Cursor key) const;
  // The slot count n; 0 while the map has no table.
  int NumSlots() const;

 private:
  int Row(int slot) const;
  int Hash(int slot) const;
  bool IsUnused(int slot) const;
  bool IsDummy(int slot) const;
  int GetPoly() const;
  int GetSpare() const;
  void SetSpare(int spare);
  void SetSlot(int slot, int hash, int row);

  // Whether data row row has the same key as key.  False for a row outside the data.
  bool KeySame(int row, c7_Cursor key) const;
  // The slot holding key, or where it belongs (the first deleted slot on the way, else
  // the unused slot that ended the probe); -1 when the probe met neither a match nor
  // an unused slot within its bound, which a table with unused slots makes unlikely.
  int LookDict(int hash, c7_Cursor key) const;
  // Enters data row row; false (nothing changed) when LookDict found no slot.
  bool InsertDict(int row);
  // Marks the slot of data row row deleted; nothing when the row has no slot.
  void RemoveDict(int row);
  // Rebuilds with the smallest slot count above minimum (a larger one should a probe
  // fail); false, with nothing changed, when that would exceed 2^30 slots.
  bool DictResize(int minimum);
  // The growth rule of an insert: rebuild when used and deleted slots reach 2/3.
  bool ApplyFillRule();
  // Whether the map holds a table that keeps the class invariant for the data.
  bool MapIsSound() const;

  c7_View _data;
  c7_View _map;
  int _keyCount;
  c7_IntProp _pHash;
  c7_IntProp _pRow;
};

#endif  // DV7_REMAP_H

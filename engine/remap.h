// remap.h -- keyed computed views: the hash viewer (a view made into a keyed table with
// unique keys, whose open-addressing hash table of row numbers is kept in an ordinary,
// possibly stored, view), the blocked viewer, and the ordered, indexed and read-only
// viewers.

#ifndef DV7_REMAP_H
#define DV7_REMAP_H

#include <vector>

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

  // K, less the key columns the data has lost since the viewer was made (a stored view
  // loses its columns when its storage rolls back), so that no column past the data's
  // is read.
  int KeyCount() const {
    int columns = _data.NumProperties();
    return _keyCount < columns ? _keyCount : columns;
  }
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
  // CalcHash of every data row, in row order, into hashes (resized to the row count).
  void KeyHashes(std::vector<int>& hashes) const;

  c7_View _data;
  c7_View _map;
  int _keyCount;
  c7_IntProp _pHash;
  c7_IntProp _pRow;
};

/////////////////////////////////////////////////////////////////////////////
// Blocked viewer
//
// A long table kept as a stored view of moderate blocks, so that an insert or a removal
// shifts the rows of one block instead of every row of one huge view.

// A custom viewer over a blocks view of B + 1 rows, each holding a block in its subview
// "_B": rows 0 .. B-1 are the data blocks, row B the separator block, whose row k is the
// row shown between block k and block k + 1.  The flat rows are block 0, separator 0,
// block 1, ..., block B-1; offsets[k] is the flat position of separator k, and
// offsets[B-1] the flat size.
//
// Invariant, while the viewer is sound: offsets has B entries, offsets[k] = (rows of
// blocks 0 .. k) + k, the separator block has B - 1 rows, no two blocks (nor the blocks
// view itself) are one sequence, and the flat size is at most INT_MAX.  The cache, when
// its slot is >= 0, holds block slot (B for the separator block) and the flat rows
// [base, limit) it covers.
//
// The blocks view is an ordinary view that may be changed directly or come damaged from
// a file, so nothing in it is trusted.  The viewer validates it in full when it is made;
// after that, every access checks, at constant cost, what it is about to rely on: the
// number of blocks, the separator count, and the real size of each block it reads,
// writes or reorganises.  A mismatch makes it validate again, so it never reads or
// writes outside a block.  (A block changed directly is noticed when it is next touched;
// until then positions after it follow the old sizes.  A viewer made anew sees all.)  A
// blocks view that cannot be read as blocks shows no rows and refuses every change,
// without being modified, until it can.
class c7_BlockedViewer : public c7_CustomViewer {
 public:
  // Blocks views with fewer than 2 rows get 2 (an empty block and an empty separator
  // block); one without any column and rows is first given its "_B" column.
  explicit c7_BlockedViewer(c7_Sequence& blocks);
  ~c7_BlockedViewer() override;

  // The columns of block 0.
  c7_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  // False, with nothing written, for a row outside the view or a column its block lacks.
  bool SetItem(int row, int col, const c7_Bytes& value) override;
  // count copies of value at pos (0 .. GetSize()), splitting the block they land in as
  // it grows.  False, with nothing changed, for a position outside the view, a count
  // below 1 or one that would take the view past INT_MAX rows.
  bool InsertRows(int pos, c7_Cursor value, int count) override;
  // Removes [pos, pos + count), merging blocks that become small.  False, with nothing
  // changed, for a range not inside the view.
  bool RemoveRows(int pos, int count) override;

  // Brings the offsets in step with the blocks view; false when it cannot be read as
  // blocks (see the class comment).  One pass over the B + 1 blocks.
  bool Validate();
  // The number of data blocks B, and the flat position of separator k (k < B).
  int NumBlocks() const { return _offsets.GetSize(); }
  int Offset(int k) const { return _offsets.GetAt(k); }

 private:
  // Block k (B: the separator block).
  c7_View Block(int k) const;
  int BlockSize(int k) const { return Block(k).GetSize(); }
  // The block holding flat position pos (0 .. size), pos made relative to it; a
  // separator's position gives the block before it, just past its last row.
  int Slot(int& pos) const;
  // Fills the cache for flat row row; false when the row is not in the view.
  bool SetLast(int row);
  // Empties the cache when it holds block slot or a later one.
  void ClearLast(int slot);
  // Row row of block k becomes separator k; the rows after it a new block k + 1.  False,
  // with nothing moved, when the blocks view takes no new row.
  bool Split(int k, int row);
  // Separator k and block k + 1 are joined to the end of block k.
  void Merge(int k);
  // Adds diff to offsets[from .. to - 1].
  void Shift(int from, int to, int diff);
  // Whether the viewer is sound and the number of blocks still matches the offsets
  // (checked on every access).
  bool InStep() const { return _sound && _blocks.GetSize() == NumBlocks() + 1; }
  // InStep, with the separator count and the sizes of blocks first .. last (clamped to
  // the blocks there are) as the offsets give them.
  bool InStepAround(int first, int last) const;
  // Whether the blocks view has "_B" as a subview column.
  bool HasBlockColumn() const;
  // Makes the cache hold flat row row (cache hit or SetLast); false when the row is not
  // in the view.
  bool Locate(int row);

  c7_View _blocks;
  c7_ViewProp _pBlock;
  c7_View _template;  // block 0's columns, taken when the viewer is made
  c7_DWordArray _offsets;
  int _base;
  int _limit;
  int _slot;
  c7_View _last;
  bool _sound;
  std::vector<const c7_Sequence*> _seen;  // Validate's scratch, kept to avoid allocation
};

/////////////////////////////////////////////////////////////////////////////
// Ordered, indexed and read-only viewers
//
// Computed views that keep rows in key order (in the data itself, or in a separate map of
// row numbers), and the read-only view.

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
  // Whether the map names every data row once, in key order (the map has as many rows).
  bool MapIsSound() const;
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
  // The range the data narrows a search to; -1 (scan) when the data finds no row can
  // match.
  int Lookup(c7_Cursor key, int& count) override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;

 private:
  c7_View _data;
  c7_View _template;
};

#endif  // DV7_REMAP_H

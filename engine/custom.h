// custom.h -- the frame of computed views (a handler sequence whose columns ask a custom
// viewer for every cell), the structural viewers, and the grouping and join viewers.
//
// A custom sequence caches nothing: its row count and every cell are asked of its viewer
// on each access, and the viewer computes them from its input views.  Changes made
// through it go to the viewer, which passes them on to its inputs; the inputs tell their
// own dependents.  The sequence itself announces cell and row writes made through its
// Set and SetAt, as every sequence does, but not insertions and removals (the viewer
// makes those on its inputs, which announce them).

#ifndef DV7_CUSTOM_H
#define DV7_CUSTOM_H

#include <vector>

#include "dv7.h"
#include "handler.h"

class c7_CustomSeq;

// One column of a custom sequence: reads and writes go to the sequence's viewer, at the
// viewer's column for this handler.  Rows are inserted and removed for the whole row by
// the sequence, never per column, so Insert and Remove do nothing.
class c7_CustomHandler : public c7_Handler {
 public:
  // A column of seq (not owned) for prop, which is the viewer's column column.
  c7_CustomHandler(const c7_Property& prop, c7_CustomSeq* seq, int column);
  // A column of seq for prop, reading the viewer's column of seq's own column index of
  // prop (looked up on first use, when the handler has joined seq).
  c7_CustomHandler(const c7_Property& prop, c7_CustomSeq* seq);
  ~c7_CustomHandler() override;

  // The size of the viewer's value; 0 when the cell has none.
  int ItemSize(int row) override;
  // The viewer's value, or the type's empty value when the cell has none, handed out in
  // the sequence's scratch buffer: valid until the next access through the sequence.
  const void* Get(int row, int& length) override;
  // Passes the value to the viewer, which may drop it.
  void Set(int row, const c7_Bytes& value) override;
  void Insert(int, const c7_Bytes&, int) override {}
  void Remove(int, int) override {}

  // The viewer's column this handler reads; -1 while seq has no column of its property.
  int Column();

 private:
  c7_CustomSeq* _seq;
  int _column;
};

// A table whose columns are the viewer's template and whose rows are the viewer's.  It
// owns the viewer and deletes it when the last holder lets go; it belongs to no storage.
//
// Invariant: once built, column k is the viewer's column Column() of its handler, and
// the sequence takes no columns beyond those of the template, so the viewer is never
// asked about a column it does not have.  DoGet and DoSet ask the viewer only about rows
// 0 .. NumRows() - 1: every cell outside reads as empty, and a write to it is dropped.
class c7_CustomSeq : public c7_HandlerSeq {
 public:
  // Builds one column per property of viewer's template, in order (a property whose id
  // an earlier one has gives no second column).  Takes ownership of viewer (not null).
  explicit c7_CustomSeq(c7_CustomViewer* viewer);

  // Narrows [pos, pos + count) to the rows the viewer's Lookup names (Lookup declining,
  // with a negative result, leaves the range); false when no row can match.
  bool RestrictSearch(c7_Cursor key, int& pos, int& count) override;
  // The viewer's size; 0 while the constructor adds the template's columns, so that a
  // viewer is not asked before it is complete.
  int NumRows() const override;
  // Passed to the viewer, which may refuse; nothing is announced here.  A position or
  // count outside the rows is dropped without asking the viewer.
  void InsertAt(int index, c7_Cursor row, int count = 1) override;
  void RemoveAt(int index, int count = 1) override;
  // A computed view has no order of its own to change.
  void Move(int, int) override {}
  // After construction: null, so that a write or a row with a property the template
  // lacks adds no column (the viewer could not answer for it) and is dropped there.
  c7_Handler* CreateHandler(const c7_Property& prop) override;
  // Deletes the viewer (which releases its inputs), then the handlers.
  ~c7_CustomSeq() override;

  // The viewer's GetItem / SetItem for a cell inside the rows and the viewer's columns;
  // false otherwise.
  bool DoGet(int row, int col, c7_Bytes& buffer);
  bool DoSet(int row, int col, const c7_Bytes& value);

  c7_CustomViewer* Viewer() const { return _viewer; }

 private:
  c7_CustomViewer* _viewer;
  bool _initialised;
  int _columns;  // the template's column count: the viewer's columns are 0 .. _columns - 1
};

/////////////////////////////////////////////////////////////////////////////
// Structural viewers: rows or columns of other views rearranged, nothing copied
//
// Each holds views on its inputs and a template fixed when it is made.  A cell is read
// from an input by the template property's id, at an input row that is checked against
// the input's current size on every access: a row the input no longer has, or a column
// it lacks, gives no value (the cell reads as empty) and a write to it is dropped.  An
// input column is used only when it holds subviews exactly when the template's column
// does, since a subview cell is the address of a table.

// Rows first, first + s, ... below the end (s = |step|), reversed for a negative step.
// The end is limit, or the parent's size when limit is negative or beyond it.
//
// Invariant: first >= 0 (a negative first given is moved up by whole strides), and the
// size is computed in 64 bits, so every parent row named lies in 0 .. end - 1.
class c7_SliceViewer : public c7_CustomViewer {
 public:
  // Step 0 gives an empty slice that takes no changes.
  c7_SliceViewer(c7_Sequence& parent, int first, int limit, int step);
  ~c7_SliceViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  bool SetItem(int row, int col, const c7_Bytes& value) override;
  // Step 1 only: inserts into the parent at first + pos; a fixed limit moves by the
  // number of rows the parent gained, so the window keeps its first row.
  bool InsertRows(int pos, c7_Cursor value, int count) override;
  // Step 1 only: removes from the parent at first + pos; a fixed limit moves with it.
  bool RemoveRows(int pos, int count) override;

  // The parent row of slice row row (0 <= row < GetSize()).
  int ParentRow(int row);

 private:
  // The end of the rows (exclusive), never below first.
  long long End() const;

  c7_View _parent;
  c7_View _template;
  int _first;
  int _limit;
  int _step;
};

// Every parent row with every argument row, the argument varying fastest.
class c7_ProductViewer : public c7_CustomViewer {
 public:
  c7_ProductViewer(c7_Sequence& parent, const c7_View& arg);
  ~c7_ProductViewer() override;

  c7_View GetTemplate() override;
  // |parent| x |arg|, at most INT_MAX.
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;

 private:
  c7_View _parent;
  c7_View _arg;
  c7_View _template;   // the parent's properties, then the argument's others
  int _parentColumns;  // template columns 0 .. _parentColumns - 1 come from the parent
};

// Parent rows in the order a map view names them (its first column, an integer).
class c7_RemapWithViewer : public c7_CustomViewer {
 public:
  c7_RemapWithViewer(c7_Sequence& parent, const c7_View& map);
  ~c7_RemapWithViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  bool SetItem(int row, int col, const c7_Bytes& value) override;

 private:
  // The parent row named by map row row; not checked against the parent.
  int MapRow(int row) const;

  c7_View _parent;
  c7_View _map;
  c7_View _template;
};

// Parent and argument rows side by side, at the same positions.
class c7_PairViewer : public c7_CustomViewer {
 public:
  c7_PairViewer(c7_Sequence& parent, const c7_View& arg);
  ~c7_PairViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  bool SetItem(int row, int col, const c7_Bytes& value) override;
  // Into both views at pos; refused when pos lies beyond the argument's rows.
  bool InsertRows(int pos, c7_Cursor value, int count) override;
  // From both views, from the argument as far as it has those rows.
  bool RemoveRows(int pos, int count) override;

 private:
  c7_View _parent;
  c7_View _arg;
  c7_View _template;
  int _parentColumns;
};

// The parent's rows followed by the argument's, with the parent's columns.
class c7_ConcatViewer : public c7_CustomViewer {
 public:
  c7_ConcatViewer(c7_Sequence& parent, const c7_View& arg);
  ~c7_ConcatViewer() override;

  c7_View GetTemplate() override;
  // |parent| + |arg|, at most INT_MAX.
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  bool SetItem(int row, int col, const c7_Bytes& value) override;

 private:
  c7_View _parent;
  c7_View _arg;
  c7_View _template;
};

// The parent with one column shown under another property.
class c7_RenameViewer : public c7_CustomViewer {
 public:
  c7_RenameViewer(c7_Sequence& parent, const c7_Property& old, const c7_Property& name);
  ~c7_RenameViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;
  bool SetItem(int row, int col, const c7_Bytes& value) override;

 private:
  // The parent's property id behind template column col.
  int SourceId(int col) const;

  c7_View _parent;
  c7_View _template;
  c7_Property _old;
  int _renamed;  // the template column that shows old's values; -1 when the parent lacks old
};

/////////////////////////////////////////////////////////////////////////////
// Grouping, flattening and joins
//
// Unlike the structural viewers, these work out which input rows each result row stands
// for once, when they are built, from sorted views of their inputs.  Every cell is still
// read from the inputs on each access, so values follow later changes; the number of
// result rows and the input rows they name do not.
//
// Staleness rule, kept by every viewer here: after an input loses rows, a result row
// that names an input row the input no longer has reads as the empty value of each
// column's type.  No viewer ever reads a row outside its input's current size.  A
// grouping view keeps its number of groups; group g stands for the sorted positions
// [start(g), start(g + 1)) clipped to the sorted view's current size, so its count and
// its subview shrink with the clip and a group that lies wholly beyond it reads as empty
// keys with count 0 and an empty subview.

// The result rows of a flattening or a join, which pair each row of a base view with
// a run of consecutive rows of a second view: kept as runs (base row, first second row,
// count), so that memory grows with the base rows, not with the result rows.  A result
// that would hold more rows than a view can (two views of 50000 rows with one key
// joined give 2.5 billion) is cut at INT_MAX rows at no cost beyond its inputs'.
//
// Invariant: every run has count >= 1; _ends[i] is the result row just past run i,
// ascending, and the last is at most INT_MAX.
class c7_ResultRuns {
 public:
  c7_ResultRuns() : _last(0) {}

  // Appends count result rows pairing base with second rows first, first + 1, ... (with
  // none when first is -1).  False, with the run cut to fit, once the result would pass
  // INT_MAX rows; nothing more is taken after that.
  bool Add(int base, int first, int count);
  // The number of result rows.
  int Size() const { return _ends.empty() ? 0 : _ends.back(); }
  // The base row and the second row (-1 for none) of result row row, 0 <= row < Size().
  // A read of the same run as the last one, or of the next, needs no search.
  void Find(int row, int& base, int& second) const;

 private:
  struct Run {
    int base;
    int first;
  };
  std::vector<Run> _runs;
  std::vector<int> _ends;
  mutable size_t _last;  // the run found last
};

// Marks (marks[i] += 1) and counts every position i in [lo, hi) whose row of v differs
// from row i - 1.  v must be sorted and 1 <= lo <= hi <= v.GetSize(); an equal run costs
// one comparison, so the work is about (transitions) x log(hi - lo) comparisons.
int f7_ScanTransitions(int lo, int hi, t7_byte* marks, const c7_View& v);

// Groups of the parent's rows that are equal on the keys.  Columns: the keys in their
// order, then the result property: an integer result holds the group's row count, a view
// result the group's rows (sorted on all columns, keys projected away).
class c7_GroupByViewer : public c7_CustomViewer {
 public:
  // Sorts parent on keys and finds the group starts.  result's type decides between
  // counts ('I') and subviews ('V'); a result column of any other type reads as empty.
  c7_GroupByViewer(const c7_View& parent, const c7_View& keys, const c7_Property& result);
  ~c7_GroupByViewer() override;

  c7_View GetTemplate() override;
  // The number of groups found when built.
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;

 private:
  // The sorted positions of group g, clipped to the sorted view's current size.
  void GroupRange(int g, int& first, int& limit) const;

  c7_View _parent;
  c7_View _keys;
  c7_View _sorted;   // _parent sorted on _keys (for counts: its key columns sorted)
  c7_View _current;  // the last group subview handed out; a read of it refers to it
  c7_Property _result;
  c7_View _template;
  // Invariant: _map has groups + 1 entries, ascending, _map[0] == 0 when there are groups
  // and the last entry is the sorted row count at build time.
  std::vector<int> _map;
  int _count;                // the last count handed out, in its byte form
  c7_Sequence* _currentSeq;  // the last subview handed out, in its byte form
};

// A parent whose subview property is replaced by the subviews' columns: one row per row
// of each parent row's subview, and with outer one row (subview columns empty) for each
// parent row whose subview is empty.
class c7_JoinPropViewer : public c7_CustomViewer {
 public:
  c7_JoinPropViewer(const c7_View& parent, const c7_ViewProp& sub, bool outer);
  ~c7_JoinPropViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;

 private:
  c7_View _parent;
  c7_View _template;
  c7_Property _sub;
  int _subColumn;  // the parent's column of _sub, -1 when it has none
  int _subWidth;   // the properties of the subview that shaped the template
  // Per template column: the parent column it shows, or -1 for a subview column (read
  // by the template property's id from each row's own subview).
  std::vector<int> _source;
  c7_View _lastSub;  // the subview read last, kept alive until the next read
  // Per result row: the parent row, and the subview row or -1.
  c7_ResultRuns _rows;
};

// A merge join of the parent with another view on key properties: each parent row paired
// with every other row of equal keys (and with outer, unmatched parent rows once, their
// other columns empty), in ascending key order.
class c7_JoinViewer : public c7_CustomViewer {
 public:
  c7_JoinViewer(const c7_View& parent, const c7_View& keys, const c7_View& other, bool outer);
  ~c7_JoinViewer() override;

  c7_View GetTemplate() override;
  int GetSize() override;
  bool GetItem(int row, int col, c7_Bytes& buffer) override;

 private:
  c7_View _parent;
  c7_View _sortedOther;  // other sorted on the keys
  c7_View _template;     // the parent's properties, then other's it lacks
  int _parentColumns;    // the parent's column count when built
  // Per result row: the parent row, and the row of _sortedOther or -1 for an unmatched
  // parent row kept by an outer join.
  c7_ResultRuns _rows;
};

#endif  // DV7_CUSTOM_H

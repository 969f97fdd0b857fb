// derived.h -- live derived views: projections, filters and sorted views.
//
// A derived sequence owns no cell data.  It lends the handlers of the sequence it is built
// on (its parent), follows every change of the parent through the before/after
// notification of c7_Notifier, and tells its own dependents of the changes it undergoes,
// in its own row numbering, so that views built on derived views stay current too.
//
// How a derived view tells its dependents:
// - when its own change is one elementary change it can name before the parent changes,
//   it announces it from PreChange (the dependents then hear "before" ahead of the
//   change and "after" once this view has repaired itself);
// - otherwise it announces one or more elementary changes of its own ("steps") while it
//   repairs itself, each through a notifier of its own, so that at every step a
//   dependent sees this view in a consistent state before and after that step;
// - when a change scatters over too many places, it announces a reset: all rows removed,
//   then all rows inserted without a source row (dependents examine each inserted row).

#ifndef DV7_DERIVED_H
#define DV7_DERIVED_H

#include <vector>

#include "dv7.h"

// Base of the derived kinds: attached to its parent for its whole life.
class c7_DerivedSeq : public c7_Sequence {
 public:
  // Attaches to parent, which thereby lives at least as long as this sequence.
  explicit c7_DerivedSeq(c7_Sequence& parent);

  int RemapIndex(int index, const c7_Sequence* seq) const override;
  int NumRows() const override;
  int NumHandlers() const override;
  c7_Handler& NthHandler(int column) const override;
  const c7_Sequence* HandlerContext(int column) const override;
  int AddHandler(c7_Handler* handler) override;
  c7_Handler* CreateHandler(const c7_Property& prop) override;
  // Passes the parent's change on, unchanged, to this sequence's dependents.
  c7_Notifier* PreChange(c7_Notifier& change) override;
  ~c7_DerivedSeq() override;
  void SetNumRows(int count) override;

  c7_Sequence& Parent() const { return *_parent; }

  // True when an insertion or row set names the row whose values it carries.  Insertions
  // of rows that entered a view through a cell change, and the inserting half of a reset,
  // carry none: the dependent reads the inserted rows from its parent afterwards.
  static bool HasSource(const c7_Notifier& change);
  // Starts own as the same elementary change as change, for a dependent whose rows are
  // numbered as the changing sequence's are.  noSource stands in for the source row of
  // a change that names none, and must outlive own.  A change of no known kind leaves
  // own unstarted, so that its destructor tells nobody.
  static void StartAsCopy(c7_Notifier& own, const c7_Notifier& change, c7_Cursor& noSource);

 protected:
  bool HasDependents() const { return GetDependencies() != 0; }
  // A notifier on this sequence, on the heap, started as a copy of change: what PreChange
  // returns for the parent's notifier to destroy after the change.
  c7_Notifier* PassOn(c7_Notifier& change);

  c7_Sequence* _parent;
  c7_Cursor _noSource;  // the cursor of an insertion that names no source row
};

// A subset or reordering of the parent's columns, with the parent's rows.
class c7_ProjectSeq : public c7_DerivedSeq {
 public:
  // The columns of in that seq has, in in's order; with reorder, followed by seq's other
  // columns; with out given (and in being seq), seq's columns without those of out.
  c7_ProjectSeq(c7_Sequence& seq, c7_Sequence& in, bool reorder, c7_Sequence* out);
  ~c7_ProjectSeq() override;

  // Row changes go to the parent's own operations, so every dependent of the parent hears
  // of them and the columns this projection hides keep one entry per row.
  void InsertAt(int index, c7_Cursor row, int count = 1) override;
  void RemoveAt(int index, int count = 1) override;
  void Move(int from, int to) override;
  int NumHandlers() const override;
  c7_Handler& NthHandler(int column) const override;
  const c7_Sequence* HandlerContext(int column) const override;
  // Shows the handler's column: a new column of the parent, or, when the parent already
  // has that property (hidden here), the parent's existing column.
  int AddHandler(c7_Handler* handler) override;
  // -1 / false for columns this projection hides.
  int ItemSize(int index, int propId) override;
  bool Get(int index, int propId, c7_Bytes& out) override;
  // Writes the parent's cell; a property the parent lacks becomes a column of the parent
  // and, with a fixed list, of this projection, before the write is announced.
  void Set(int index, const c7_Property& prop, const c7_Bytes& data) override;
  // Cell changes of columns hidden here are not passed on: dependents cannot see them.
  c7_Notifier* PreChange(c7_Notifier& change) override;
  void PostChange(c7_Notifier& change) override;
  // Reached only through Resize of a projection without columns: resizes the parent.
  void SetNumRows(int count) override;
  // Writes each of row's properties through Set and gives this projection's other
  // columns their default value; columns hidden here keep their values.
  void SetAt(int index, c7_Cursor row) override;

  bool IsFixedList() const { return _fixed; }
  int OmittedCount() const { return _omitted; }

 private:
  int ParentColumn(int column) const;
  // Brings the column map up to date with the parent's columns: follows columns the
  // parent appended (when the list is not fixed) and re-resolves every column by its
  // property id when the parent's columns were removed or moved (a restructure, or a
  // table cut off its storage), so that the map never names a column the parent lacks.
  void Sync() const;
  void Append(int parentColumn) const;
  int Slot(int propId) const;  // map position of propId, -1 when not shown
  bool Omits(int propId) const;
  void AbsorbNewColumns();

  mutable c7_DWordArray _map;  // for each column shown: the parent's column index
  bool _fixed;                 // plain projection: exactly the columns of the map
  mutable int _omitted;        // number of the parent's columns excluded
  mutable c7_DWordArray _ids;  // property id of each map entry, to detect restructuring
  c7_DWordArray _omitIds;      // property ids of the excluded columns
  mutable int _parentColumns;  // the parent's column count when the map was checked
  int _absorbFrom;             // during an insertion passed to the parent: its column
                               // count before, so that new columns can be shown; else -1
  c7_PtrArray _orphans;        // handlers made for columns the parent already had
};

// The rows of the parent that lie between a low and a high bound row, in parent order.
class c7_FilterSeq : public c7_DerivedSeq {
 public:
  c7_FilterSeq(c7_Sequence& seq, c7_Cursor low, c7_Cursor high);
  // Without bounds: every parent row, in parent order (the base of a sorted view).
  explicit c7_FilterSeq(c7_Sequence& seq);
  ~c7_FilterSeq() override;

  int Compare(int index, c7_Cursor other) const override;
  int RemapIndex(int index, const c7_Sequence* seq) const override;
  int NumRows() const override;
  // Changes through a filtered or sorted view are ignored: it presents its parent's rows
  // and has no rows of its own to change.
  void InsertAt(int, c7_Cursor, int = 1) override {}
  void RemoveAt(int, int = 1) override {}
  void Move(int, int) override {}
  // Refused (null, -1): a column made here would be sized to this view's rows, not to the
  // parent's.
  int AddHandler(c7_Handler* handler) override;
  c7_Handler* CreateHandler(const c7_Property& prop) override;
  int ItemSize(int index, int propId) override;
  bool Get(int index, int propId, c7_Bytes& out) override;
  void Set(int, const c7_Property&, const c7_Bytes&) override {}
  c7_Notifier* PreChange(c7_Notifier& change) override;
  void PostChange(c7_Notifier& change) override;
  void SetNumRows(int) override {}
  void SetAt(int, c7_Cursor) override {}
  virtual void SetSize(int) {}

  // Whether row of seq passes both bounds; lowCols/highCols, when given, hold seq's
  // column for each column of the low and the high row.
  bool Match(int row, c7_Sequence& seq, const int* lowCols = 0, const int* highCols = 0) const;
  // Whether value (empty: the type's default) passes the bounds on propId alone.
  bool MatchOne(int propId, const c7_Bytes& value) const;
  // The first position whose parent row is not below parentRow (the map is ascending).
  int PosInMap(int parentRow) const;
  // Sizes the reverse map to the parent's rows and fills it from the row map.
  void FixupReverseMap();

  // The parent row shown at index, and the position of a parent row (-1: not shown).
  int ParentRow(int index) const { return _rowMap.GetAt(index); }
  int ViewRow(int parentRow) const;

 protected:
  // Recomputes the row map from the parent's current rows.  Used when the parent's row
  // count changed without an announcement (a column-less table resized), so that the
  // map never names a row the parent lacks.
  virtual void Rebuild();
  // True when the maps were built for another row count than the parent's; outside a
  // change that means an unannounced change, which Rebuild repairs.
  bool IsStale() const { return _revMap.GetSize() != _parent->NumRows(); }
  // The row map with the entry at pos removed / parentRow inserted at pos; the reverse
  // map is kept in step.
  void RemoveEntry(int pos);
  void InsertEntry(int pos, int parentRow);
  // Opens count row map entries at pos holding parent rows firstRow, firstRow + 1, ...;
  // the reverse map is the caller's to bring in step.
  void InsertRun(int pos, int firstRow, int count);
  // Adds delta to every row map entry from position pos on.
  void ShiftEntries(int pos, int delta);
  // Writes the reverse map entries of the row map's positions from pos on.
  void RefreshReverse(int pos);
  // The parent gained (lost) count rows at index: the reverse map follows the parent's
  // numbering, and positions from pos on are written afresh.  Called once the row map
  // is in the parent's new numbering.
  void ReverseInserted(int index, int count, int pos);
  void ReverseRemoved(int index, int count, int pos);
  int* MapData() { return _rowMap.GetSize() > 0 ? &_rowMap.ElementAt(0) : 0; }

  c7_DWordArray _rowMap;  // view position -> parent row
  c7_DWordArray _revMap;  // parent row -> view position, -1 when not shown
  int _changing;          // parent changes announced (PreChange) and not yet done

 private:
  // Whether row of seq passes one bound row; skipPropId names a property left out.
  bool PassesBound(const c7_Row& bound, bool low, int row, c7_Sequence& seq, const int* cols,
                   int skipPropId) const;
  // Whether the source row of a row set or insertion tells, before the change, whether
  // the row will pass.  It does not when it has none, or when it carries a criterion's
  // column that the parent lacks: the parent may gain the column with the row, or hide
  // it (a projection), so only the row as the parent shows it afterwards can tell.
  bool SourceIsTelling(const c7_Notifier& change) const;
  // After a row set or cell set decided late: the row enters, leaves or stays, and the
  // dependents hear of it as one step.
  void PlaceChangedRow(int parentRow, int shown);
  bool IsCriterion(int propId) const;
  void Build(const int* lowCols, const int* highCols);

  // What this view decided, before a parent change, to do once it is made.  Deciding
  // once keeps what the dependents were told and what the repair does in agreement, even
  // when the source row of the change is itself moved by it.
  struct Plan {
    bool valid;
    int shown;         // position of the changed row before the change (-1: not shown)
    bool match;        // the row passes after the change
    int pos;           // where it enters / where a removal ends / where it moves to
    bool stepInsert;   // its entry is announced as a step after the change
    bool decideLater;  // a row set whose outcome only the changed row can tell
  };

  c7_Row _lowRow;
  c7_Row _highRow;
  c7_Bytes _criteria;  // per property id: bit 0 low bound, bit 1 high bound
  Plan _plan;
};

// The parent's rows in sorted order: a row map built by a merge sort and then repaired,
// change by change.
class c7_SortSeq : public c7_FilterSeq {
 public:
  // Per column, while the initial sort runs: the handler, its context and a buffer that
  // holds the value compared against.
  class c7_SortInfo {
   public:
    c7_Handler* _handler;
    const c7_Sequence* _context;
    c7_Bytes _buffer;
    char _type;    // the column's type letter, which decides the comparison
    bool _direct;  // the parent's row numbers are the context's: no translating

    // Compares parent rows a and b of seq on this column.
    int CompareOne(c7_Sequence& seq, int a, int b);
  };

  // Sorts on all of seq's columns in column order; those whose property down has (when
  // given) descending.
  c7_SortSeq(c7_Sequence& seq, c7_Sequence* down);
  ~c7_SortSeq() override;

  int Compare(int index, c7_Cursor other) const override;
  c7_Notifier* PreChange(c7_Notifier& change) override;
  void PostChange(c7_Notifier& change) override;

  // The sort order on parent rows: by column values, then by parent row.  Reads the sort
  // information, which must exist (PrepareSortInfo).
  bool LessThan(int a, int b);
  bool TestSwap(int& a, int& b);
  void MergeSort(int* rows, int count);
  void MergeSortThis(int* rows, int count, int* scratch);
  // The first sorted position whose row does not sort before row (binary search: the map
  // is sorted, so this is the first such position a scan from 0 would find).
  int PosInMap(c7_Cursor row) const;

  // Makes / releases the per-column sort information that LessThan reads.
  void PrepareSortInfo();
  void ReleaseSortInfo();

  int DecidingWidth() const { return _width; }
  bool IsDescending(int column) const {
    return column >= 0 && column < _down.Size() && _down.Contents()[column] != 0;
  }

  // The deciding width after a change that was handled, or after a comparison in which
  // every column was equal: every column counts, also ones the parent gains later.
  static constexpr int kAllColumns = 0x7FFFFFFF;

 protected:
  void Rebuild() override;

 private:
  enum PlanKind {
    kNothing,       // nothing this view must do
    kInPlace,       // values changed, order kept; announced before the change
    kCheckInPost,   // a changed row: placed again after the change if out of place
    kInsertKnown,   // rows inserted at a position found before the change
    kInsertInPost,  // rows inserted that can only be placed after the change
    kRemove,        // rows removed (entries may already be gone)
    kRemoveReset,   // rows removed while dependents were told of a reset
    kRenumber       // the parent moved a row: same order, other row numbers
  };
  struct SortPlan {
    bool valid;
    PlanKind kind;
    int pos;
  };

  // parent row of this view, translated into ctx's row numbering
  int Remap(int parentRow, const c7_Sequence* ctx) const;
  // Compares parent rows a and b by the sort order's columns, b's cell in column col read
  // as value (empty: the default); ties give 0.
  int CompareWithCell(int a, int b, int col, const c7_Bytes& value) const;
  // Compares parent rows a and b by values only, through the sort information.
  int CompareValues(int a, int b);
  bool OutOfPlace(int pos, const c7_Cursor& row) const;
  bool StaysWithCell(int pos, int parentRow, int col, const c7_Bytes& value) const;
  bool AddsColumns(const c7_Cursor& source) const;
  // Adds count to every entry naming parent row parentRow or a later one.
  void RaiseRows(int parentRow, int count);
  // Moves the entry at pos to its place by parent row's new values (no dependents).
  void MoveEntry(int pos, int parentRow);
  void PlaceRows(c7_Notifier& change);
  c7_Notifier* PlanRemoval(int index, int count);

  // One parent row with its first sort column's key (f7_SortKeyFormat), for the initial
  // sort: the merge passes keys and rows along together, so that most comparisons read
  // neither a value nor memory at a random place.
  struct KeyedRow {
    unsigned int high, low;  // the key's upper and lower 32 bits
    int row;
  };
  // Sorts rows[0, count) (parent rows) as MergeSort does, through the first column's
  // keys when every row has one; false, with rows untouched, when some row has none or
  // there is no memory for them.  Needs the sort information.
  bool SortByKeys(int* rows, int count);
  // LessThan for two keyed rows: the keys decide when they differ.
  bool KeyedLess(const KeyedRow& a, const KeyedRow& b);
  bool KeyedSwap(KeyedRow& a, KeyedRow& b);
  void KeyedMergeSort(KeyedRow* rows, int count, KeyedRow* scratch);
  // LessThan from column first on, the columns before it being equal.
  bool LessFrom(int a, int b, int first);

  c7_SortInfo* _info;
  // While SortByKeys runs: whether equal keys of the first column mean equal values (every
  // key exact), so that a tie goes straight on to the next column.
  bool _keysExact;
  c7_Bytes _down;  // per column: 1 when descending
  int _width;      // highest column that decided a comparison; -1 before any
  SortPlan _splan;
  c7_DWordArray _survivors;  // during a reset removal: the entries that remain
};

// Creators: a new sequence with reference count 0, for the first view handle to take.
c7_Sequence* f7_CreateProject(c7_Sequence& seq, c7_Sequence& in, bool reorder,
                              c7_Sequence* out);
c7_Sequence* f7_CreateFilter(c7_Sequence& seq, c7_Cursor low, c7_Cursor high);
c7_Sequence* f7_CreateSort(c7_Sequence& seq, c7_Sequence* down);

#endif  // DV7_DERIVED_H

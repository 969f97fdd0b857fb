// handler.h -- column handlers and handler sequences (stored or in-memory tables).

#ifndef DV7_HANDLER_H
#define DV7_HANDLER_H

#include "dv7.h"
#include "field.h"

class c7_SaveContext;

// What a walk over the subview objects of a subview column does with each of them.
class c7_SubviewVisitor {
 public:
  virtual void Visit(c7_HandlerSeq& subview) = 0;

 protected:
  ~c7_SubviewVisitor() {}
};

// The interface of one column: read, write, insert and remove values by row, compare a
// row's value, and take part in loading and committing.
class c7_Handler {
 public:
  explicit c7_Handler(const c7_Property& prop);

  virtual ~c7_Handler();
  virtual void Define(int rows, const t7_byte** ptr);
  virtual void FlipBytes();
  virtual void Commit(c7_SaveContext& ctx);
  virtual void OldDefine(char type, c7_Persist& persist);
  virtual int ItemSize(int index) = 0;
  // The value's bytes; values of 8 bytes or less may live in a buffer the next Get reuses.
  virtual const void* Get(int index, int& length) = 0;
  virtual void Set(int index, const c7_Bytes& value) = 0;
  virtual void Insert(int index, const c7_Bytes& value, int count) = 0;
  virtual void Remove(int index, int count) = 0;
  // Whether Set(index, value) and Insert(index, value, count) keep the column within
  // what it can hold: no byte count of it, in memory or in a datafile, past 2^31 - 1.
  // Callers ask before a change and drop one that does not fit.  The base says yes.
  virtual bool CanSet(int index, const c7_Bytes& value);
  virtual bool CanInsert(int index, const c7_Bytes& value, int count);
  virtual c7_Column* GetNthMemoCol(int index, bool alloc = false);
  virtual bool IsPersistent() const;
  virtual void Unmapped();
  virtual bool HasSubview(int index);
  // Define for untrusted serialized bytes: with limit given, nothing at or beyond limit
  // is read, and false reports references that are cut off or do not fit the row count
  // (the column is then left empty).  A null limit trusts the bytes, as Define does.
  // The base reads nothing: it calls Define(rows, ptr) and succeeds.
  virtual bool DefineFrom(int rows, const t7_byte** ptr, const t7_byte* limit);
  // A subview column keeps each row's value as a subview object, which the handler
  // sequence walks and moves as an object: a copy through the cell would be a new
  // table.  Every other column has none, and the base versions below do nothing.
  //
  // Calls visitor (when not null) for the subview object of each row that has one, in
  // row order.  With setUp the column's stored subviews are parsed first, so that every
  // one of them takes part; without, only objects that exist already are visited.
  virtual void VisitSubviews(bool setUp, c7_SubviewVisitor* visitor);
  // Moves row from's subview object so that it ends up just before the row that was at
  // position to.  False, with nothing done, for a column without subview objects.
  virtual bool MoveSubview(int from, int to);
  // Swaps row index's subview object with row otherRow's of other; each is restructured
  // to its new owner's definition of the column.  False, with nothing done, unless both
  // columns keep subview objects.  A subtree that would reach deeper than kMaxNesting
  // at its new place is not moved, and both columns then refuse every commit.
  virtual bool ExchangeSubview(int index, c7_Handler& other, int otherRow);

  const c7_Property& Property() const { return _property; }
  int PropId() const { return _property.GetId(); }

  // out refers to the type's empty value: f7_ClearFormat(type) bytes of one shared
  // zero buffer.
  void ClearBytes(c7_Bytes& out) const;
  // out gets row index's value; copied only when copy is true and the value is 8 bytes
  // or shorter (such values may sit in a buffer the next Get overwrites).
  void GetBytes(int index, c7_Bytes& out, bool copy = false);
  // Row index's value against value in the column type's order: <0, 0 or >0.  Safe
  // when value came from this handler's own Get.
  int Compare(int index, const c7_Bytes& value);
  // Moves one entry so that it ends up just before the entry that was at position to.
  void Move(int from, int to);

 private:
  c7_Handler(const c7_Handler&);
  c7_Handler& operator=(const c7_Handler&);

  c7_Property _property;
};

// Row index of seq against the row other points at, over seq's columns in order: the
// first column whose values differ decides, with its difference passed through
// orient(column, diff) (which may flip a descending column's sense).  A column whose
// handler's context cannot name the row is skipped; a property the other row lacks
// counts as that column's default value.  Every sequence names its own rows unchanged
// (RemapIndex(i, self) is i), so rows of seq's own columns need no translating.
template <typename Orient>
int f7_CompareRows(const c7_Sequence& seq, int index, const c7_Cursor& other, Orient orient) {
  int columns = seq.NumHandlers();
  for (int col = 0; col < columns; ++col) {
    c7_Handler& handler = seq.NthHandler(col);
    const c7_Sequence* context = seq.HandlerContext(col);
    int mine = context == &seq ? index : seq.RemapIndex(index, context);
    if (mine < 0) continue;
    c7_Bytes theirs;
    if (!other._seq->Get(other._index, handler.PropId(), theirs)) handler.ClearBytes(theirs);
    // The handler copies short values before reading its own, so a value that came from
    // this same handler is not overwritten.
    int diff = handler.Compare(mine, theirs);
    if (diff != 0) return orient(col, diff);
  }
  return 0;
}

// A stored or in-memory table: one handler per column plus the structure definition that
// says which columns belong to the stored structure (the first NumFields() handlers).
//
// Invariants: the first NumFields() handlers match the subfields of the definition one
// to one, in order; only the root (parent == this) owns its definition tree and its
// persistence manager; all sequences of one storage share that manager.
class c7_HandlerSeq : public c7_Sequence {
 public:
  // An in-memory (persist null) or stored table without columns, definition or parent.
  explicit c7_HandlerSeq(c7_Persist* persist);
  // The (empty) subview of one row of owner's subview column handler: one column per
  // subfield of owner's definition of that column.  Below kMaxNesting (owner's Depth()
  // is kMaxNesting or more) the subview is sealed instead: no definition, no columns,
  // and it takes no rows, so a tree never grows deeper than the walks over it may go.
  c7_HandlerSeq(c7_HandlerSeq& owner, c7_Handler* handler);

  int NumRows() const override { return _numRows; }
  int NumHandlers() const override { return _handlers.GetSize(); }
  c7_Handler& NthHandler(int column) const override {
    return *(c7_Handler*)_handlers.GetAt(column);
  }
  const c7_Sequence* HandlerContext(int column) const override;
  int AddHandler(c7_Handler* handler) override;
  c7_Handler* CreateHandler(const c7_Property& prop) override;
  const char* Description() override;
  ~c7_HandlerSeq() override;
  // A sealed sequence keeps 0 rows: the change is dropped.
  void SetNumRows(int count) override { _numRows = _sealed ? 0 : count; }
  void InsertAt(int index, c7_Cursor row, int count = 1) override;
  c7_Persist* Persist() const override { return _persist; }

  // Makes this the root of a storage: one row, the empty definition, parent itself.
  void DefineRoot();
  c7_Field* Definition() const { return _field; }
  int NumFields() const { return _field != 0 ? _field->NumSubFields() : 0; }
  c7_Field& Field(int index) const { return _field->SubField(index); }
  c7_Field* FindField(const c7_Handler* handler);
  c7_HandlerSeq* Parent() const { return _parent; }
  bool IsRoot() const { return _parent == this; }
  // The number of subview columns between this sequence and its root (or the top of a
  // detached tree): 0 for a root, 1 for a top-level view.  Every sequence with rows has
  // a depth of at most kMaxNesting.
  int Depth() const;
  // A subview made below kMaxNesting (see the constructor): always empty.
  bool IsSealed() const { return _sealed; }
  // Sets up every stored subview below this sequence and tells whether the tree holds
  // all of what was stored: false when some part of it was nested too deeply to be
  // loaded, or the definition was cut (see c7_FormatV::IsCut).  Such a tree refuses to
  // be committed or copied whole.
  bool IsWhole();

  char ColumnType(int index) const;
  bool IsNested(int index) const { return ColumnType(index) == 'V'; }
  // The subview sequence of row in subview column col, loaded (or made empty) on demand.
  c7_HandlerSeq& SubEntry(int col, int row) const;

  // Adapts the handlers to newField (kept columns keep their data; a kept column whose
  // type letter changes is converted; new ones start empty) and restructures every
  // stored subview, loaded or not.  The root takes over newField and deletes its old
  // tree; remove true leaves the sequence without a definition.  A sealed sequence
  // stays as it is.
  void Restructure(c7_Field& newField, bool remove);
  // Strips the definitions of this sequence and its loaded subviews; parent becomes null.
  void DetachFromParent();
  // Discards stored columns: those beyond the definition (full false; every stored
  // subview is set up on the way, so each stored column registers its file range), or
  // all of them and the link to the persistence manager (full true).
  void DetachFromStorage(bool full);
  // DetachFromParent() and DetachFromStorage(true) for a tree about to be discarded:
  // subview columns never used are dropped unread instead of being set up first.
  void DetachAll();
  // Loads the sequence from its serialized form; does nothing when ptr is null.  With
  // limit given, nothing at or beyond limit is read and false reports a damaged structure;
  // the sequence is then left with no rows (the root: one) and empty columns.
  bool Prepare(const t7_byte** ptr, bool selfDescribed, const t7_byte* limit = 0);
  // Loads every defined column from an old-format file through the persist's reader.
  void OldPrepare();
  // Drops every pointer into the file mapping (the subview format passes it down).
  void UnmappedAll();
  // Swaps one row of this sequence with one row of other (same columns, same order);
  // subviews change places instead of being copied.
  void ExchangeEntries(int row, c7_HandlerSeq& other, int otherRow);
  void FlipAllBytes();

  // Used by the subview format when it moves a subview between owners.
  void SetParentAndField(c7_HandlerSeq* parent, c7_Field* field) {
    _parent = parent;
    _field = field;
  }

 private:
  // Strips the definitions of every loaded subview below this sequence (never sets up a
  // subview column); with storage true also drops their stored columns and persist.
  void DropLoaded(bool storage);
  // Replaces handler index by a new handler for prop, carrying values across where a
  // conversion between the two types is natural.
  void ConvertColumn(int index, const c7_Property& prop);
  // Leaves every defined column empty after a failed Prepare.
  void ResetColumns();

  c7_PtrArray _handlers;
  c7_Persist* _persist;
  c7_Field* _field;
  c7_HandlerSeq* _parent;
  int _numRows;
  bool _sealed;
};

#endif  // DV7_HANDLER_H

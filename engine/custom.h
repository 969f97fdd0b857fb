// custom.h -- the frame of computed views: a handler sequence whose columns ask a custom
// viewer for every cell.
//
// A custom sequence caches nothing: its row count and every cell are asked of its viewer
// on each access, and the viewer computes them from its input views.  Changes made
// through it go to the viewer, which passes them on to its inputs; the inputs tell their
// own dependents.  The sequence itself announces cell and row writes made through its
// Set and SetAt, as every sequence does, but not insertions and removals (the viewer
// makes those on its inputs, which announce them).

#ifndef DV7_CUSTOM_H
#define DV7_CUSTOM_H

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

  // The viewer's column this handler reads.
  int Column() const { return _column; }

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

#endif  // DV7_CUSTOM_H

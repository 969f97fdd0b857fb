// persist.h -- the persistence manager, the save context and the file marks.
//
// Columns and formats use only the members declared in the first block of each class;
// the commit engine fills in the rest.

#ifndef DV7_PERSIST_H
#define DV7_PERSIST_H

#include "dv7.h"

class c7_Column;
class c7_HandlerSeq;
class c7_Allocator;
class c7_Differ;

// The persistence manager of one storage.
class c7_Persist {
 public:
  c7_Persist(c7_Strategy& strategy, bool owned, int mode);
  ~c7_Persist();

  c7_Strategy& Strategy() const { return _strategy; }
  // Marks a file range as used (only in read-write mode, which keeps an allocator).
  void OccupySpace(int position, int size);
  // Aside store: the base position of difference id, and applying it to a column.
  int LookupAside(int id);
  void ApplyAside(int id, c7_Column& column);
  // Old-format reader.
  int FetchOldValue();
  void FetchOldLocation(c7_Column& column);

 private:
  c7_Persist(const c7_Persist&);
  c7_Persist& operator=(const c7_Persist&);

  c7_Strategy& _strategy;
};

// The object through which one commit or serialization writes.
class c7_SaveContext {
 public:
  bool Serializing() const;
  bool IsFlipped() const;
  // Flushes staged values into the current walk buffer and switches to column.
  c7_Column* SetWalkBuffer(c7_Column* column);
  void StoreValue(int value);
  void Write(const void* bytes, int length);
  // Writes a column reference (and, in the writing pass, the column's bytes when it
  // changed); returns whether the column counted as changed.
  bool CommitColumn(c7_Column& column);
  void CommitSequence(c7_HandlerSeq& seq, bool selfDescribed);
};

#endif  // DV7_PERSIST_H

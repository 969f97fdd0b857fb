// viewx.h -- internals of the sequence base class (viewx.cpp): the list of a sequence's
// dependents and representation access for the tests of the property map.

#ifndef DV7_ENGINE_VIEWX_H
#define DV7_ENGINE_VIEWX_H

#include "dv7.h"

// The dependents of a sequence, in the order they attached (until a removal moves the
// last one into the gap).  Made by the first Attach and deleted when it becomes empty,
// so a sequence with a list has at least one dependent.
class c7_Dependencies {
 public:
  c7_Dependencies();
  ~c7_Dependencies();

  // Appends seq.
  void Add(c7_Sequence* seq);
  // Removes seq (the last entry takes its place); true when entries remain.
  bool Remove(c7_Sequence* seq);

  // The dependent sequences (c7_Sequence*), read by the notifier.
  c7_PtrArray _entries;
};

// What c7_Sequence keeps private, read by the tests of the property map's growth rule.
class c7_SequenceLayout {
 public:
  // The number of entries in the property map; 0 while there is no map.
  static int PropMapSize(const c7_Sequence& seq) { return seq._propertyLimit; }
};

#endif  // DV7_ENGINE_VIEWX_H

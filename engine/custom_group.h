// custom_group.h -- computed views that group, flatten and join their inputs.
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

#ifndef DV7_CUSTOM_GROUP_H
#define DV7_CUSTOM_GROUP_H

#include <vector>

#include "dv7.h"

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
  // counts ('I') and subviews (anything else is taken as 'V').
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
  // Invariant: equal sizes; _baseRows holds parent rows, _subRows subview rows or -1.
  std::vector<int> _baseRows;
  std::vector<int> _subRows;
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
  // Invariant: equal sizes; _baseRows holds parent rows, _otherRows rows of _sortedOther
  // or -1 for an unmatched parent row kept by an outer join.
  std::vector<int> _baseRows;
  std::vector<int> _otherRows;
};

// Grouping, flattening and join creators: a new viewer for c7_View(viewer) to own.
c7_CustomViewer* f7_CustGroupBy(c7_Sequence& parent, const c7_View& keys,
                                const c7_Property& result);
c7_CustomViewer* f7_CustJoinProp(c7_Sequence& parent, const c7_ViewProp& sub, bool outer);
c7_CustomViewer* f7_CustJoin(c7_Sequence& parent, const c7_View& keys, const c7_View& other,
                             bool outer);

#endif  // DV7_CUSTOM_GROUP_H

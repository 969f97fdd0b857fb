// Derived views: projections, filters and sorted views, and how they follow their parent.
//
// The oracle test at the end drives an in-memory table through long seeded random runs
// of changes and, after every change, compares every derived view (and chains of them)
// with the same view built afresh on the changed table.

#include "engine/derived.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dv7.h"
#include "engine/format.h"
#include "engine/handler.h"
#include "support/views.h"

namespace {

using dv7test::Ints;
using dv7test::IntView;

typedef std::vector<std::string> Lines;

// The text of one cell, read through the view the way an application reads it.
std::string CellText(const c7_View& view, int row, int col) {
  const c7_Property& prop = view.NthProperty(col);
  std::ostringstream out;
  switch (prop.Type()) {
    case 'I': out << (int)c7_IntProp(prop)(view[row]); break;
    case 'D': out << (double)c7_DoubleProp(prop)(view[row]); break;
    case 'S': out << '"' << (const char*)c7_StringProp(prop)(view[row]) << '"'; break;
    default: out << "?";
  }
  return out.str();
}

// Same columns in the same order and the same bytes in every cell.
bool SameCells(const c7_View& a, const c7_View& b) {
  int columns = a.NumProperties(), rows = a.GetSize();
  if (columns != b.NumProperties() || rows != b.GetSize()) return false;
  for (int c = 0; c < columns; ++c) {
    if (a.NthProperty(c).GetId() != b.NthProperty(c).GetId()) return false;
    for (int r = 0; r < rows; ++r) {
      c7_Bytes x, y;
      a.GetItem(r, c, x);
      b.GetItem(r, c, y);
      if (x != y) return false;
    }
  }
  return true;
}

// Column names, then one line per row.
Lines Dump(const c7_View& view) {
  Lines lines;
  std::string header;
  for (int c = 0; c < view.NumProperties(); ++c)
    header += std::string(view.NthProperty(c).Name()) + " ";
  lines.push_back(header);
  for (int r = 0; r < view.GetSize(); ++r) {
    std::string line;
    for (int c = 0; c < view.NumProperties(); ++c) line += CellText(view, r, c) + " ";
    lines.push_back(line);
  }
  return lines;
}

std::string Join(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The parent rows a derived view shows, in its order.
std::vector<int> ParentRows(const c7_View& view, const c7_View& parent) {
  std::vector<int> rows;
  for (int i = 0; i < view.GetSize(); ++i)
    rows.push_back(view._seq->RemapIndex(i, parent._seq));
  return rows;
}

std::vector<std::string> Names(const c7_View& view) {
  std::vector<std::string> out;
  for (int c = 0; c < view.NumProperties(); ++c) out.push_back(view.NthProperty(c).Name());
  return out;
}

// A dependent that writes each announcement it hears into a log, together with what its
// parent's row 0 reads at that moment, so a log shows whether the change was made yet.
class Recorder : public c7_DerivedSeq {
 public:
  Recorder(c7_Sequence& parent, Lines* log, const char* name, c7_View watched,
           c7_IntProp watchedProp)
      : c7_DerivedSeq(parent), _log(log), _name(name), _watched(watched), _prop(watchedProp) {}

  c7_Notifier* PreChange(c7_Notifier& change) override {
    _log->push_back(_name + " before " + Describe(change) + Watch());
    return c7_DerivedSeq::PreChange(change);
  }
  void PostChange(c7_Notifier& change) override {
    _log->push_back(_name + " after " + Describe(change) + Watch());
  }

  static std::string Describe(const c7_Notifier& change) {
    static const char* const kKinds[] = {"none", "rowset", "insert", "remove", "move", "set"};
    std::ostringstream out;
    out << kKinds[change.Kind()] << "@" << change.Index();
    if (change.Kind() == c7_Notifier::kInsertAt || change.Kind() == c7_Notifier::kRemoveAt)
      out << "x" << change.Count();
    if (change.Kind() == c7_Notifier::kInsertAt && !HasSource(change)) out << "(nosource)";
    return out.str();
  }

 private:
  std::string Watch() const {
    if (_watched.GetSize() == 0) return "";
    return " [" + std::to_string((int)_prop(_watched[0])) + "]";
  }

  Lines* _log;
  std::string _name;
  c7_View _watched;
  c7_IntProp _prop;
};

// A derived view of kind Base that notes in a log when it hears a change, then does its
// own work: "A before" ahead of its own PreChange, "A after" behind its own PostChange.
template <class Base>
class Logged : public Base {
 public:
  // Builds Base from args; log must outlive the view.
  template <class... Args>
  explicit Logged(Lines* log, Args&&... args) : Base(std::forward<Args>(args)...), _log(log) {}
  c7_Notifier* PreChange(c7_Notifier& change) override {
    _log->push_back("A before");
    return Base::PreChange(change);
  }
  void PostChange(c7_Notifier& change) override {
    Base::PostChange(change);
    _log->push_back("A after");
  }

 private:
  Lines* _log;
};

/////////////////////////////////////////////////////////////////////////////
// Projections

TEST(Project, ColumnMapsOfTheThreeForms) {
  c7_IntProp pA("a"), pB("b"), pC("c"), pX("x");
  c7_View parent = (c7_View(pA), pB, pC);
  c7_Row row;
  pA(row) = 1;
  pB(row) = 2;
  pC(row) = 3;
  parent.Add(row);

  c7_View plain = parent.Project((c7_View(pA), pX, pB));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Names(plain));
  EXPECT_TRUE(((c7_ProjectSeq*)plain._seq)->IsFixedList());

  c7_View sorted = parent.SortOn(c7_View(pC));
  EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}), Names(sorted));

  c7_View without = parent.ProjectWithout(c7_View(pB));
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), Names(without));
  EXPECT_EQ(1, ((c7_ProjectSeq*)without._seq)->OmittedCount());
  c7_Bytes out;
  EXPECT_FALSE(without._seq->Get(0, pB.GetId(), out));  // hidden: reads as missing
  EXPECT_EQ(-1, without._seq->ItemSize(0, pB.GetId()));
  EXPECT_EQ(3, (int)pC(without[0]));
  EXPECT_EQ(0, (int)pB(without[0]));  // a hidden column reads as the default
}

TEST(Project, WritesThroughAPlainProjection) {
  c7_IntProp pA("a"), pB("b"), pD("d");
  c7_View parent = (c7_View(pA), pB);
  parent.SetSize(2);
  c7_View proj = parent.Project(c7_View(pA));

  // A new property becomes a column of the parent and shows in the projection.
  pD(proj[1]) = 7;
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), Names(proj));
  EXPECT_EQ((std::vector<int>{0, 7}), Ints(parent, pD));
  EXPECT_EQ(3, parent.NumProperties());

  // A property the parent has but the projection hides: written, still hidden.
  pB(proj[0]) = 5;
  EXPECT_EQ(5, (int)pB(parent[0]));
  EXPECT_EQ((std::vector<std::string>{"a", "d"}), Names(proj));

  // Adding a property the parent already has shows that column; no second column.
  EXPECT_EQ(2, proj.AddProperty(pB));
  EXPECT_EQ(3, parent.NumProperties());
  EXPECT_EQ(5, (int)pB(proj[0]));
}

TEST(Project, RowChangesReachTheParentAndItsOtherDependents) {
  c7_IntProp pA("a"), pB("b");
  c7_View parent = (c7_View(pA), pB);
  for (int i = 0; i < 4; ++i) {
    c7_Row row;
    pA(row) = 10 - i;
    pB(row) = i;
    parent.Add(row);
  }
  c7_View proj = parent.Project(c7_View(pA));
  c7_View sorted = parent.SortOn(c7_View(pB));  // another dependent of the parent

  proj.InsertAt(1, pA[42]);  // the hidden column b receives its default
  EXPECT_EQ((std::vector<int>{10, 42, 9, 8, 7}), Ints(parent, pA));
  EXPECT_EQ((std::vector<int>{0, 0, 1, 2, 3}), Ints(parent, pB));
  EXPECT_EQ((std::vector<int>{0, 0, 1, 2, 3}), Ints(sorted, pB));
  EXPECT_EQ(5, sorted.GetSize());

  proj.RemoveAt(0, 2);
  EXPECT_EQ((std::vector<int>{9, 8, 7}), Ints(parent, pA));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Ints(sorted, pB));

  // A whole row written through the projection keeps the hidden column's value.
  proj.SetAt(2, pA[1]);
  EXPECT_EQ((std::vector<int>{9, 8, 1}), Ints(parent, pA));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Ints(parent, pB));
  EXPECT_EQ((std::vector<int>{9, 8, 1}), Ints(sorted, pA));

  proj.SetSize(1);
  EXPECT_EQ(1, parent.GetSize());
  EXPECT_EQ(1, sorted.GetSize());

  // A projection without any columns resizes the parent with its columns.
  c7_View bare = parent.Project(c7_View());
  EXPECT_EQ(0, bare.NumProperties());
  bare.SetSize(3);
  EXPECT_EQ((std::vector<int>{9, 0, 0}), Ints(parent, pA));
  EXPECT_EQ(3, sorted.GetSize());
}

TEST(Project, ColumnsAddedToTheParentLater) {
  c7_IntProp pA("a"), pB("b"), pC("c"), pE("e");
  c7_View parent = (c7_View(pA), pB, pC);
  parent.Add(pA[1]);
  c7_View without = parent.ProjectWithout(c7_View(pB));
  c7_View plain = parent.Project((c7_View(pA), pC));
  parent.AddProperty(pE);
  pE(parent[0]) = 9;
  // Shown at the end of a projection that excludes columns, not by a fixed list.
  EXPECT_EQ((std::vector<std::string>{"a", "c", "e"}), Names(without));
  EXPECT_EQ(9, (int)pE(without[0]));
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), Names(plain));
}

TEST(Project, FollowsARestructuredParentAndOneThatLostItsColumns) {
  c7_IntProp pA("a"), pC("c");
  c7_StringProp pB("b");
  c7_View proj, sorted;
  {
    c7_Storage storage;
    c7_View table = storage.GetAs("t[a:I,b:S,c:I]");
    for (int i = 0; i < 3; ++i) {
      c7_Row row;
      pA(row) = i;
      pB(row) = "x";
      pC(row) = 10 * i;
      table.Add(row);
    }
    proj = table.Project((c7_View(pC), pA));
    sorted = table.SortOn(c7_View(pC));
    // The columns move: the projection finds them by their properties.
    table = storage.GetAs("t[c:I,a:I,b:S]");
    EXPECT_EQ((std::vector<std::string>{"c", "a"}), Names(proj));
    EXPECT_EQ((std::vector<int>{0, 10, 20}), Ints(proj, pC));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), Ints(proj, pA));
  }
  // The storage is gone and took the table's stored columns with it: the views keep
  // their rows and show no column that no longer exists.
  EXPECT_EQ(0, proj.NumProperties());
  EXPECT_EQ(3, proj.GetSize());
  EXPECT_EQ(0, sorted.NumProperties());
  EXPECT_EQ(3, sorted.GetSize());
  EXPECT_EQ(0, (int)pC(proj[2]));
}

TEST(Project, ACellChangeReachesItsDependentsAsACellSet) {
  c7_IntProp pA("a"), pB("b");
  c7_View parent = (c7_View(pA), pB);
  parent.SetSize(3);
  c7_View proj = parent.Project(c7_View(pA));
  Lines log;
  c7_View recorder(new Recorder(*proj._seq, &log, "B", parent, pA));
  pA(parent[2]) = 4;
  pB(parent[1]) = 4;  // hidden from the projection: its dependents are not told
  EXPECT_EQ((Lines{"B before set@2 [0]", "B after set@2 [0]"}), log);
}

TEST(Project, TheParentLivesWhileOnlyTheProjectionHoldsIt) {
  c7_IntProp pA("a");
  c7_View proj;
  c7_Sequence* parentSeq;
  {
    c7_View parent = IntView(pA, {1, 2, 3});
    parentSeq = parent._seq;
    proj = parent.Project(c7_View(pA));
  }
  EXPECT_EQ(1, parentSeq->NumRefs());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Ints(proj, pA));
}

/////////////////////////////////////////////////////////////////////////////
// Filters

c7_View People(const c7_StringProp& pName, const c7_IntProp& pAge,
               std::initializer_list<std::pair<const char*, int>> rows) {
  c7_View view = (c7_View(pName), pAge);
  for (const auto& entry : rows) {
    c7_Row row;
    pName(row) = entry.first;
    pAge(row) = entry.second;
    view.Add(row);
  }
  return view;
}

TEST(Filter, SelectAndSelectRange) {
  c7_StringProp pName("name");
  c7_IntProp pAge("age"), pMissing("missing");
  c7_View people = People(pName, pAge, {{"a", 19}, {"b", 20}, {"c", 30}, {"b", 31}});

  EXPECT_EQ((std::vector<int>{1, 3}), ParentRows(people.Select(pName["b"]), people));
  EXPECT_EQ((std::vector<int>{1, 3}), ParentRows(people.Select(pName["B"]), people));
  EXPECT_EQ((std::vector<int>{1, 2}),
            ParentRows(people.SelectRange(pAge[20], pAge[30]), people));
  // A high row without columns bounds nothing.
  EXPECT_EQ((std::vector<int>{1, 2, 3}),
            ParentRows(people.SelectRange(pAge[20], c7_Row()), people));
  // A bound on a column the parent lacks compares with that type's default (0).
  EXPECT_EQ(0, people.SelectRange(pMissing[1], c7_Row()).GetSize());
  EXPECT_EQ(4, people.SelectRange(pMissing[0], pMissing[0]).GetSize());
  // Two criteria at once.
  c7_View both = people.SelectRange(pName["b"] + pAge[25], pName["c"]);
  EXPECT_EQ((std::vector<int>{2, 3}), ParentRows(both, people));
}

TEST(Filter, TheBoundRowsArePrivateCopies) {
  c7_IntProp pAge("age");
  c7_View view = IntView(pAge, {5, 6, 7});
  c7_Row key = pAge[6];
  c7_View selected = view.Select(key);
  pAge(key) = 7;
  pAge(view[0]) = 6;
  EXPECT_EQ((std::vector<int>{0, 1}), ParentRows(selected, view));
}

TEST(Filter, AnnouncementsOfParentChanges) {
  c7_StringProp pName("name");
  c7_IntProp pAge("age");
  c7_View people = People(pName, pAge, {{"a", 20}, {"b", 25}, {"c", 40}, {"d", 30}});
  c7_View adults = people.SelectRange(pAge[20], pAge[30]);
  Lines log;
  c7_View recorder(new Recorder(*adults._seq, &log, "B", c7_View(), pAge));
  EXPECT_EQ((std::vector<int>{0, 1, 3}), ParentRows(adults, people));

  struct Case {
    std::function<void()> change;
    Lines heard;
    std::vector<int> rows;
  };
  std::vector<Case> cases = {
      // A criterion value leaves the bounds: one row removed at its old position.
      {[&] { pAge(people[1]) = 50; }, {"B before remove@1x1", "B after remove@1x1"}, {0, 3}},
      // ... and comes back: inserted at its place in parent order (after the change).
      {[&] { pAge(people[1]) = 22; }, {"B before insert@1x1", "B after insert@1x1"}, {0, 1, 3}},
      // Not a criterion: a cell set at the row's position in the view.
      {[&] { pName(people[3]) = "z"; }, {"B before set@2", "B after set@2"}, {0, 1, 3}},
      // Not in the view: nothing heard.
      {[&] { pName(people[2]) = "y"; }, {}, {0, 1, 3}},
      // A row set that brings the row in.
      {[&] { people.SetAt(2, pName["q"] + pAge[21]); },
       {"B before insert@2x1", "B after insert@2x1"},
       {0, 1, 2, 3}},
      // Inserted rows that pass: at their parent-order position.
      {[&] { people.InsertAt(1, pAge[25], 2); },
       {"B before insert@1x2", "B after insert@1x2"},
       {0, 1, 2, 3, 4, 5}},
      // Inserted rows that fail: nothing heard, entries above shift.
      {[&] { people.InsertAt(0, pAge[99]); }, {}, {1, 2, 3, 4, 5, 6}},
      // Removing parent rows 2 to 4 removes view rows 1 to 3; entries above move down.
      {[&] { people.RemoveAt(2, 3); },
       {"B before remove@1x3", "B after remove@1x3"},
       {1, 2, 3}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    log.clear();
    cases[k].change();
    EXPECT_EQ(cases[k].heard, log) << "case " << k;
    EXPECT_EQ(cases[k].rows, ParentRows(adults, people)) << "case " << k;
  }
}

TEST(Filter, WithTwoCriteriaOneChangeDoesNotBringInARowThatFailsTheOther) {
  c7_StringProp pName("name");
  c7_IntProp pAge("age");
  c7_View people = People(pName, pAge, {{"a", 20}, {"z", 50}});
  c7_View some = people.SelectRange(pName["a"] + pAge[10], pName["m"] + pAge[30]);
  EXPECT_EQ(1, some.GetSize());
  pAge(people[1]) = 25;  // age now inside, name still outside
  EXPECT_EQ(1, some.GetSize());
  pName(people[1]) = "b";  // now both inside
  EXPECT_EQ((std::vector<int>{0, 1}), ParentRows(some, people));
  // Writing the default through empty bytes is judged by the default (age 0: out).
  people.SetItem(1, people.FindProperty(pAge.GetId()), c7_Bytes());
  EXPECT_EQ((std::vector<int>{0}), ParentRows(some, people));
}

TEST(Filter, CriteriaOnColumnsTheParentLacks) {
  c7_IntProp pA("a"), pX("x");
  // The parent gains the criterion's column with the row that brings it.
  c7_View base = IntView(pA, {1, 2});
  c7_View withX = base.SelectRange(pX[1], c7_Row());
  EXPECT_EQ(0, withX.GetSize());
  base.InsertAt(1, pA[3] + pX[5]);
  EXPECT_EQ((std::vector<int>{1}), ParentRows(withX, base));
  base.SetAt(0, pA[4] + pX[2]);
  EXPECT_EQ((std::vector<int>{0, 1}), ParentRows(withX, base));

  // A projection hides the criterion's column: its rows never carry a value for it.
  c7_View table = (c7_View(pA), pX);
  table.Add(pA[1] + pX[7]);
  c7_View hiding = table.Project(c7_View(pA));
  c7_View noX = hiding.SelectRange(c7_Row(), pX[0]);  // x reads as 0 through hiding
  EXPECT_EQ(1, noX.GetSize());
  table.InsertAt(0, pA[2] + pX[9]);
  table.SetAt(1, pA[3] + pX[8]);
  EXPECT_EQ((std::vector<int>{0, 1}), ParentRows(noX, hiding));
}

TEST(Filter, ChangesThroughAFilteredViewAreIgnored) {
  c7_IntProp pAge("age"), pNew("new");
  c7_StringProp pName("name");
  c7_View view = People(pName, pAge, {{"a", 5}, {"bb", 6}, {"ccc", 7}});
  c7_View filtered = view.SelectRange(pAge[6], c7_Row());
  pAge(filtered[0]) = 1;
  filtered.SetAt(0, pAge[2]);
  filtered.InsertAt(0, pAge[2]);
  filtered.RemoveAt(0);
  filtered.SetSize(0);
  filtered._seq->Move(0, 2);
  EXPECT_EQ(-1, filtered.AddProperty(pNew));
  EXPECT_EQ((std::vector<int>{5, 6, 7}), Ints(view, pAge));
  EXPECT_EQ(2, view.NumProperties());
  EXPECT_EQ((std::vector<int>{6, 7}), Ints(filtered, pAge));
  // Sizes are those of the mapped parent rows' cells.
  EXPECT_EQ(view._seq->ItemSize(2, pName.GetId()), filtered._seq->ItemSize(1, pName.GetId()));
  EXPECT_NE(view._seq->ItemSize(1, pName.GetId()), filtered._seq->ItemSize(1, pName.GetId()));
}

TEST(Filter, FollowsAMovedParentRow) {
  c7_IntProp pAge("age");
  c7_View view = IntView(pAge, {1, 9, 2, 9, 3});
  c7_View small = view.SelectRange(c7_Row(), pAge[5]);
  Lines log;
  c7_View recorder(new Recorder(*small._seq, &log, "B", c7_View(), pAge));
  view._seq->Move(0, 4);  // 9 2 9 1 3
  EXPECT_EQ((std::vector<int>{1, 3, 4}), ParentRows(small, view));
  EXPECT_EQ((std::vector<int>{2, 1, 3}), Ints(small, pAge));
  EXPECT_EQ((Lines{"B before move@0", "B after move@0"}), log);
  log.clear();
  view._seq->Move(1, 0);  // 2 9 9 1 3: the shown rows keep their order
  EXPECT_EQ((std::vector<int>{0, 3, 4}), ParentRows(small, view));
  EXPECT_TRUE(log.empty());
}

TEST(Filter, AResizedParentWithoutColumnsIsFollowed) {
  c7_View bare;
  bare.SetSize(5);
  c7_View all = bare.Select(c7_Row());
  EXPECT_EQ(5, all.GetSize());
  bare.SetSize(2);  // not announced: a table without columns only changes its count
  EXPECT_EQ(2, all.GetSize());
  c7_IntProp pA("a");
  bare.AddProperty(pA);
  EXPECT_EQ((std::vector<int>{0, 0}), Ints(all, pA));
}

/////////////////////////////////////////////////////////////////////////////
// Sorted views

TEST(Sort, OrdersStablyAscendingAndDescending) {
  c7_IntProp pV("v"), pA("a"), pB("b");
  c7_View view = IntView(pV, {3, 1, 2, 1});
  EXPECT_EQ((std::vector<int>{1, 3, 2, 0}), ParentRows(view.Sort(), view));
  EXPECT_EQ((std::vector<int>{0, 2, 1, 3}),
            ParentRows(view.SortOnReverse(c7_View(pV), c7_View(pV)), view));

  c7_View pairs = (c7_View(pA), pB);
  int values[][2] = {{2, 1}, {1, 1}, {1, 0}, {2, 1}, {0, 1}};
  for (auto& v : values) pairs.Add(pA[v[0]] + pB[v[1]]);
  c7_View byB = pairs.SortOn(c7_View(pB));
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), Names(byB));
  EXPECT_EQ((std::vector<int>{2, 4, 1, 0, 3}), ParentRows(byB, pairs));

  // Empty parent: empty map; rows added later are placed by the same order.
  c7_View empty(pV);
  c7_View sortedEmpty = empty.Sort();
  EXPECT_EQ(0, sortedEmpty.GetSize());
  empty.Add(pV[5]);
  empty.Add(pV[2]);
  EXPECT_EQ((std::vector<int>{2, 5}), Ints(sortedEmpty, pV));
}

TEST(Sort, StringsIgnoreCaseAndDescendingColumnsMix) {
  c7_StringProp pS("s");
  c7_IntProp pN("n");
  c7_View view = (c7_View(pS), pN);
  const char* names[] = {"b", "A", "a", "C", "B"};
  for (int i = 0; i < 5; ++i) view.Add(pS[names[i]] + pN[i]);
  c7_View up = view.SortOnReverse((c7_View(pS), pN), c7_View(pN));
  EXPECT_EQ((std::vector<int>{2, 1, 4, 0, 3}), Ints(up, pN));
}

TEST(Sort, InsertedAndRepairedRowsGoBeforeEqualOnes) {
  c7_IntProp pV("v");
  c7_View view = IntView(pV, {4, 2, 4});
  c7_View sorted = view.Sort();
  view.Add(pV[4]);
  EXPECT_EQ((std::vector<int>{1, 3, 0, 2}), ParentRows(sorted, view));
  pV(view[1]) = 4;  // ties with its new neighbour: stays
  EXPECT_EQ((std::vector<int>{1, 3, 0, 2}), ParentRows(sorted, view));
  pV(view[0]) = 1;
  EXPECT_EQ((std::vector<int>{0, 1, 3, 2}), ParentRows(sorted, view));
}

TEST(Sort, ARepairMovesOneEntryOrNone) {
  c7_IntProp pV("v");
  c7_View view = IntView(pV, {10, 20, 30, 40, 50, 60});
  c7_View sorted = view.Sort();
  Lines log;
  c7_View recorder(new Recorder(*sorted._seq, &log, "B", view, pV));
  pV(view[1]) = 25;  // stays between its neighbours: heard as a cell set, in order
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), ParentRows(sorted, view));
  EXPECT_EQ((Lines{"B before set@1 [10]", "B after set@1 [10]"}), log);
  log.clear();
  pV(view[4]) = 15;  // moves from 4 to 1, the others keep their order
  EXPECT_EQ((std::vector<int>{0, 4, 1, 2, 3, 5}), ParentRows(sorted, view));
  EXPECT_EQ((Lines{"B before remove@4x1 [10]", "B after remove@4x1 [10]",
                   "B before insert@1x1 [10]", "B after insert@1x1 [10]"}),
            log);
}

TEST(Sort, ColumnsBeyondTheDecidingWidthCostNothing) {
  c7_IntProp pA("a"), pB("b");
  c7_View view = (c7_View(pA), pB);
  for (int i = 0; i < 6; ++i) view.Add(pA[5 - i] + pB[i]);
  c7_View sorted = view.Sort();
  c7_SortSeq* seq = (c7_SortSeq*)sorted._seq;
  EXPECT_EQ(0, seq->DecidingWidth());  // column a decided every comparison
  pB(view[2]) = 100;                   // b decided nothing: no reordering needed
  EXPECT_EQ((std::vector<int>{5, 4, 3, 2, 1, 0}), ParentRows(sorted, view));
  EXPECT_EQ(c7_SortSeq::kAllColumns, seq->DecidingWidth());
  pA(view[0]) = 0;  // ties with row 5 now: b decides, and it is smaller for row 0
  EXPECT_EQ((std::vector<int>{0, 5, 4, 3, 2, 1}), ParentRows(sorted, view));

  // Rows equal on every column: every column counts from then on, also columns the
  // parent gains later without telling its dependents.
  c7_View ties = (c7_View(pA), pB);
  ties.Add(pA[1] + pB[1]);
  ties.Add(pA[0] + pB[0]);
  ties.Add(pA[1] + pB[1]);
  c7_View sortedTies = ties.Sort();
  EXPECT_EQ((std::vector<int>{1, 0, 2}), ParentRows(sortedTies, ties));
  c7_IntProp pC("c"), pE("e");
  ties.AddProperty(pC);
  ties.AddProperty(pE);
  pE(ties[2]) = -1;
  EXPECT_EQ((std::vector<int>{1, 2, 0}), ParentRows(sortedTies, ties));
}

TEST(Sort, ColumnsThatARowBringsAlongCountInTheOrder) {
  c7_IntProp pA("a"), pN("n");
  // A row set that adds a column to the parent: the new column breaks the tie.
  c7_View base = IntView(pA, {1, 1});
  c7_View sorted = base.Sort();
  base.SetAt(0, pA[1] + pN[5]);
  EXPECT_EQ((std::vector<int>{1, 0}), ParentRows(sorted, base));

  // An insertion through a plain projection: the column it adds shows in the projection
  // before the sort built on the projection places the row.
  c7_View parent = IntView(pA, {1, 1});
  c7_View proj = parent.Project(c7_View(pA));
  c7_View byProj = proj.Sort();
  proj.InsertAt(0, pA[1] + pN[5]);
  EXPECT_EQ((std::vector<std::string>{"a", "n"}), Names(proj));
  EXPECT_EQ((std::vector<int>{1, 2, 0}), ParentRows(byProj, parent));
}

TEST(Sort, SettingThroughTheSortedViewLeavesTheParentUnchanged) {
  c7_IntProp pV("v");
  c7_View view = IntView(pV, {3, 1, 2});
  c7_View sorted = view.Sort();
  pV(sorted[0]) = 9;
  sorted.SetAt(0, pV[9]);
  sorted.InsertAt(0, pV[9]);
  sorted.RemoveAt(0);
  sorted.SetSize(0);
  EXPECT_EQ((std::vector<int>{3, 1, 2}), Ints(view, pV));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Ints(sorted, pV));
}

TEST(Sort, MergeSortAgreesWithStableSortForEveryCount) {
  c7_IntProp pV("v");
  std::mt19937 random(7);
  for (int count = 0; count <= 40; ++count) {
    c7_View view(pV);
    for (int i = 0; i < count; ++i) view.Add(pV[(int)(random() % 5)]);
    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return (int)pV(view[a]) < (int)pV(view[b]); });
    EXPECT_EQ(expected, ParentRows(view.Sort(), view)) << count << " rows";
  }
}

// Values longer than 8 bytes that straddle a 4096-byte segment of the in-memory column
// are read as copies, and comparisons read two such values of one column before comparing
// them.  Names of 32 characters (about one in 124 straddles) and of 1500 (most do); each
// name occurs five times in mixed case, so that stability and the case rule both show.
TEST(Sort, LongStringsInMemorySortLikeAStableCaseInsensitiveSort) {
  struct Case {
    int rows, length;
  } cases[] = {{5000, 32}, {300, 1500}};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.rows) + " names of " + std::to_string(test.length));
    c7_StringProp pName("name");
    c7_IntProp pId("id");
    c7_View view = (c7_View(pName), pId);
    std::vector<std::string> names;
    int groups = test.rows / 5;
    for (int i = 0; i < test.rows; ++i) {
      char digits[16];
      snprintf(digits, sizeof digits, "Name-%08d-", (i * 7919) % groups);
      std::string text = digits;
      for (int k = (int)text.size(); k < test.length; ++k) text += (char)('a' + k % 26);
      for (int k = 0; k < test.length; ++k)
        if ((i + k) % 3 == 0 && text[k] >= 'a' && text[k] <= 'z')
          text[k] = (char)(text[k] - 'a' + 'A');
      names.push_back(text);
      view.Add(pName[text.c_str()] + pId[i % 7]);
    }
    std::vector<std::string> lower = names;
    for (std::string& s : lower)
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    std::vector<int> rows(test.rows);
    for (int i = 0; i < test.rows; ++i) rows[i] = i;

    // The other column orders the equal names, then the parent row.
    std::vector<int> byName = rows;
    std::stable_sort(byName.begin(), byName.end(), [&](int a, int b) {
      return lower[a] != lower[b] ? lower[a] < lower[b] : a % 7 < b % 7;
    });
    EXPECT_EQ(byName, ParentRows(view.SortOn(c7_View(pName)), view));

    // Descending on the first key only.
    std::vector<int> byNameDownThenId = rows;
    std::stable_sort(byNameDownThenId.begin(), byNameDownThenId.end(), [&](int a, int b) {
      return lower[a] != lower[b] ? lower[a] > lower[b] : a % 7 < b % 7;
    });
    EXPECT_EQ(byNameDownThenId,
              ParentRows(view.SortOnReverse((c7_View(pName), pId), c7_View(pName)), view));

    // Integers first, then the long strings as the later key.
    std::vector<int> byIdThenName = rows;
    std::stable_sort(byIdThenName.begin(), byIdThenName.end(), [&](int a, int b) {
      return a % 7 != b % 7 ? a % 7 < b % 7 : lower[a] < lower[b];
    });
    EXPECT_EQ(byIdThenName, ParentRows(view.SortOn((c7_View(pId), pName)), view));
  }
}

// The initial sort compares the first column through 8-byte keys and reads values only
// when keys tie.  Its order must be the one the row-by-row comparison gives: checked
// against MergeSort on row numbers alone (which reads every value), ascending and with
// the first column descending, and with a second column that orders ties.  The values
// sit around the key's edges: ties within the first 8 bytes, strings of 7, 8 and 9
// bytes, case, bytes above 0x7F, empty values, zero bytes, -0.0 and NaN.
TEST(Sort, KeyedFirstColumnSortsAsRowByRowComparison) {
  c7_IntProp pId("id");
  struct Case {
    const char* what;
    c7_Property prop;
    std::function<void(c7_View&, int)> fill;  // sets row i's value
    bool total;                               // the values have a total order (no NaN)
  };
  const char* names[] = {"",
                         "a",
                         "A",
                         "abcdefg",
                         "ABCDEFG",
                         "abcdefgh",
                         "abcdefgH",
                         "abcdefghi",
                         "abcdefghJ",
                         "abcdefgh\xE9",
                         "\xC9t\xE9",
                         "_under",
                         "[bracket",
                         "Zebra",
                         "zebra-with-a-long-tail-1",
                         "ZEBRA-with-a-long-tail-2"};
  const int nameCount = sizeof names / sizeof names[0];
  double doubles[] = {0.0, -0.0, 1.5, -1.5, nan(""), 1e300, -1e300, 4.9e-324};
  c7_StringProp pS("s");
  c7_BytesProp pB("b");
  c7_DoubleProp pD("d");
  c7_FloatProp pF("f");
  c7_LongProp pL("l");
  Case cases[] = {
      {"strings", pS, [&](c7_View& v, int i) { pS(v[i]) = names[(i * 7) % nameCount]; }, true},
      {"bytes", pB,
       [&](c7_View& v, int i) {
         t7_byte raw[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
         int length = (i * 5) % 11;  // 0 to 10 bytes: shorter, equal and past the key
         if (i % 4 == 0) raw[7] = 0x80 + (t7_byte)(i % 3);
         if (i % 6 == 0 && length > 8) raw[8] = 0;
         pB(v[i]) = c7_Bytes(raw, length);
       },
       true},
      {"doubles", pD, [&](c7_View& v, int i) { pD(v[i]) = doubles[(i * 3) % 8]; }, false},
      {"doubles without NaN", pD,
       [&](c7_View& v, int i) {
         double d = doubles[(i * 3) % 8];
         pD(v[i]) = d != d ? 2.0 : d;
       },
       true},
      {"floats", pF, [&](c7_View& v, int i) { pF(v[i]) = (float)doubles[(i * 5) % 8]; }, false},
      {"longs", pL,
       [&](c7_View& v, int i) { pL(v[i]) = (long long)((i * 7919) % 13 - 6) * (1LL << 31); },
       true},
  };
  for (Case& test : cases) {
    SCOPED_TRACE(test.what);
    c7_View view = (c7_View(test.prop), pId);
    const int rows = 200;
    view.SetSize(rows);
    for (int i = 0; i < rows; ++i) {
      test.fill(view, i);
      pId(view[i]) = (i * 13) % 5;
    }
    struct Order {
      const char* what;
      c7_View sorted;
    } orders[] = {
        {"ascending", view.SortOn(c7_View(test.prop))},
        {"first column descending", view.SortOnReverse(c7_View(test.prop), c7_View(test.prop))},
        {"first column alone", view.Project(c7_View(test.prop)).Sort()},
    };
    for (Order& order : orders) {
      SCOPED_TRACE(order.what);
      // The same view's own comparison, on row numbers, reading every value.
      c7_SortSeq* seq = (c7_SortSeq*)order.sorted._seq;
      std::vector<int> expected(rows);
      for (int i = 0; i < rows; ++i) expected[i] = i;
      seq->PrepareSortInfo();
      seq->MergeSort(expected.data(), rows);
      seq->ReleaseSortInfo();
      EXPECT_EQ(expected, ParentRows(order.sorted, view));
    }
    if (!test.total) continue;  // a NaN leaves no order to check against
    // And that order is the comparison's stable order.
    std::vector<int> byValue(rows);
    for (int i = 0; i < rows; ++i) byValue[i] = i;
    std::stable_sort(byValue.begin(), byValue.end(), [&](int a, int b) {
      c7_Bytes x, y;
      view.GetItem(a, 0, x);
      c7_Bytes first(x.Contents(), x.Size(), true);  // the next read may reuse x's buffer
      view.GetItem(b, 0, y);
      int diff = f7_CompareFormat(test.prop.Type(), first, y);
      return diff != 0 ? diff < 0 : (int)pId(view[a]) < (int)pId(view[b]);
    });
    EXPECT_EQ(byValue, ParentRows(view.SortOn(c7_View(test.prop)), view));
  }
}

TEST(Sort, ViewsBuiltOnASortedViewFollowIt) {
  c7_IntProp pV("v");
  c7_View view = IntView(pV, {5, 3, 8, 1});
  c7_View sorted = view.Sort();
  c7_View low = sorted.SelectRange(c7_Row(), pV[4]);
  c7_View top = sorted.Project(c7_View(pV));
  EXPECT_EQ((std::vector<int>{1, 3}), Ints(low, pV));
  pV(view[2]) = 2;
  view.Add(pV[0]);
  view.RemoveAt(1);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), Ints(low, pV));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 5}), Ints(top, pV));
}

TEST(Sort, ScatteredRemovalsReachDependentsAsStepsOrAReset) {
  c7_IntProp pV("v");
  c7_View view(pV);
  for (int i = 0; i < 40; ++i)
    view.Add(pV[i < 20 ? 2 * i : 2 * (i - 20) + 1]);  // the evens first, then the odds
  c7_View sorted = view.Sort();
  c7_View middle = sorted.SelectRange(pV[10], pV[29]);
  c7_View down = middle.SortOnReverse(c7_View(pV), c7_View(pV));
  Lines log;
  c7_View recorder(new Recorder(*sorted._seq, &log, "B", c7_View(), pV));
  view.RemoveAt(0, 2);  // values 0 and 2: two runs, two steps, the later one first
  EXPECT_EQ((Lines{"B before remove@2x1", "B after remove@2x1", "B before remove@0x1",
                   "B after remove@0x1"}),
            log);
  log.clear();
  view.RemoveAt(0, 18);  // the other evens, each between two odds: a reset
  EXPECT_EQ((Lines{"B before remove@0x38", "B after remove@0x38",
                   "B before insert@0x20(nosource)", "B after insert@0x20(nosource)"}),
            log);
  // The views built on the sorted view examined every row of the reset.
  std::vector<int> expected = {11, 13, 15, 17, 19, 21, 23, 25, 27, 29};
  EXPECT_EQ(expected, Ints(middle, pV));
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(expected, Ints(down, pV));
}

/////////////////////////////////////////////////////////////////////////////
// The order in which a derived view and its dependents hear a change

TEST(Notification, DependentsOfADerivedViewHearInOrder) {
  c7_IntProp pV("v");
  struct Case {
    const char* kind;
    std::function<c7_Sequence*(c7_View&, Lines*)> make;
  };
  std::vector<Case> cases = {
      {"project",
       [](c7_View& parent, Lines* log) {
         c7_IntProp v("v");
         return new Logged<c7_ProjectSeq>(log, *parent._seq, *c7_View(v)._seq, false, nullptr);
       }},
      {"filter",
       [](c7_View& parent, Lines* log) {
         c7_Row none;
         return new Logged<c7_FilterSeq>(log, *parent._seq, &none, &none);
       }},
      {"sort", [](c7_View& parent,
                  Lines* log) { return new Logged<c7_SortSeq>(log, *parent._seq, nullptr); }},
  };
  for (const Case& c : cases) {
    c7_View parent = IntView(pV, {1, 2, 3});
    Lines log;
    c7_View a(c.make(parent, &log));
    c7_View b(new Recorder(*a._seq, &log, "B", parent, pV));
    pV(parent[0]) = 0;  // stays first in the sorted view too
    EXPECT_EQ((Lines{"A before", "B before set@0 [1]", "A after", "B after set@0 [0]"}), log)
        << c.kind;
    log.clear();
    parent.Add(pV[7]);
    EXPECT_EQ(
        (Lines{"A before", "B before insert@3x1 [0]", "A after", "B after insert@3x1 [0]"}),
        log)
        << c.kind;
    log.clear();
    parent.RemoveAt(1);
    EXPECT_EQ(
        (Lines{"A before", "B before remove@1x1 [0]", "A after", "B after remove@1x1 [0]"}),
        log)
        << c.kind;
  }
}

/////////////////////////////////////////////////////////////////////////////
// The oracle: random changes, every view compared with one built afresh

struct Derived {
  const char* name;
  std::function<c7_View(const c7_View&)> make;
  bool sameRows;  // shows the parent rows in one deterministic order (no ties)
};

class Oracle {
 public:
  explicit Oracle(unsigned seed)
      : _random(seed), pA("oa"), pB("ob"), pS("os"), pD("od"), pE("oe") {
    _base = (c7_View(pA), pS, pB, pD);
  }

  void Run(int steps) {
    std::vector<Derived> kinds = Kinds();
    std::vector<c7_View> live;
    for (const Derived& d : kinds) live.push_back(d.make(_base));
    for (int step = 0; step < steps; ++step) {
      std::string what = Change(step);
      for (size_t k = 0; k < kinds.size(); ++k) {
        c7_View fresh = kinds[k].make(_base);
        if (!SameCells(live[k], fresh) ||
            (kinds[k].sameRows && ParentRows(live[k], _base) != ParentRows(fresh, _base))) {
          ADD_FAILURE() << kinds[k].name << " differs after step " << step << " (" << what
                        << ")\nfollowed:\n"
                        << Join(Dump(live[k])) << "rebuilt:\n"
                        << Join(Dump(fresh));
          return;
        }
      }
    }
  }

 private:
  std::vector<Derived> Kinds() {
    c7_IntProp a = pA, b = pB;
    c7_StringProp s = pS;
    return {
        {"project a,s", [=](const c7_View& v) { return v.Project((c7_View(a), s)); }, true},
        {"project without b", [=](const c7_View& v) { return v.ProjectWithout(c7_View(b)); },
         true},
        {"select a=3", [=](const c7_View& v) { return v.Select(a[3]); }, true},
        {"range a 1..4, s b..d",
         [=](const c7_View& v) { return v.SelectRange(a[1] + s["b"], a[4] + s["d"]); }, true},
        {"range b>=2", [=](const c7_View& v) { return v.SelectRange(b[2], c7_Row()); }, true},
        {"sort", [=](const c7_View& v) { return v.Sort(); }, false},
        {"sort on s", [=](const c7_View& v) { return v.SortOn(c7_View(s)); }, false},
        {"sort on b desc, a",
         [=](const c7_View& v) { return v.SortOnReverse((c7_View(b), a), c7_View(b)); }, false},
        {"sort on s desc",
         [=](const c7_View& v) { return v.SortOnReverse(c7_View(s), c7_View(s)); }, false},
        {"project of select",
         [=](const c7_View& v) { return v.Select(a[2]).Project(c7_View(s)); }, true},
        {"range of project",
         [=](const c7_View& v) { return v.Project((c7_View(a), s)).SelectRange(a[1], a[3]); },
         true},
        {"project of sort",
         [=](const c7_View& v) { return v.SortOn(c7_View(b)).Project((c7_View(b), s)); },
         false},
        {"sort of range", [=](const c7_View& v) { return v.SelectRange(a[1], a[4]).Sort(); },
         false},
        {"range of sort",
         [=](const c7_View& v) { return v.Sort().SelectRange(s["b"], s["d"]); }, false},
        {"sort of sort",
         [=](const c7_View& v) {
           return v.SortOn(c7_View(s)).SortOnReverse(c7_View(a), c7_View(a));
         },
         false},
        {"range on a column the projection hides",
         [=](const c7_View& v) {
           return v.Project((c7_View(a), s)).SelectRange(c7_Row(), b[1]);
         },
         true},
        {"range on a column that appears later",
         [=](const c7_View& v) { return v.SelectRange(c7_IntProp("oe")[1], c7_Row()); }, true},
        {"sort of project", [=](const c7_View& v) { return v.Project((c7_View(s), a)).Sort(); },
         false},
        {"range of range",
         [=](const c7_View& v) { return v.SelectRange(a[1], a[4]).Select(s["c"]); }, true},
        {"sort of select", [=](const c7_View& v) { return v.Select(a[3]).SortOn(c7_View(s)); },
         false},
        {"sort of range of sort",
         [=](const c7_View& v) { return v.Sort().SelectRange(a[1], a[4]).SortOn(c7_View(b)); },
         false},
        {"range of project of sort",
         [=](const c7_View& v) {
           return v.SortOn(c7_View(s)).Project((c7_View(s), b)).SelectRange(b[1], b[2]);
         },
         false},
    };
  }

  int Pick(int n) { return n <= 0 ? 0 : (int)(_random() % (unsigned)n); }

  // A row with some of the base's properties (each present three times in four).
  c7_Row RandomRow() {
    static const char* const kStrings[] = {"a", "b", "c", "d", "e"};
    c7_Row row;
    if (Pick(4) != 0) pA(row) = Pick(6);
    if (Pick(4) != 0) pS(row) = kStrings[Pick(5)];
    if (Pick(4) != 0) pB(row) = Pick(4);
    if (Pick(4) != 0) pD(row) = Pick(3) * 0.5;
    if (_withE && Pick(3) == 0) pE(row) = Pick(3);
    return row;
  }

  std::string Change(int step) {
    static const char* const kStrings[] = {"a", "b", "c", "d", "e"};
    int size = _base.GetSize();
    int choice = Pick(size > 24 ? 8 : 11);  // small tables: changes hit every case often
    if (size == 0) choice = 0;
    if (step == 400) _withE = true;  // from here on rows may bring a new column
    std::ostringstream what;
    // Projections that pass row changes on to the base: one that excludes a column and
    // a plain one.
    c7_View through =
        Pick(2) == 0 ? _base.ProjectWithout(c7_View(pB)) : _base.Project((c7_View(pS), pA));
    switch (choice) {
      case 0:
      case 8:
      case 9: {
        int pos = Pick(size + 1), count = 1 + Pick(3);
        _base.InsertAt(pos, RandomRow(), count);
        what << "insert " << count << " at " << pos;
        break;
      }
      case 1: {
        int pos = Pick(size), count = 1 + Pick(std::min(3, size - pos));
        if (Pick(10) == 0) count = size - pos;  // sometimes long runs: scattered in the sorts
        _base.RemoveAt(pos, count);
        what << "remove " << count << " at " << pos;
        break;
      }
      case 2: {
        int pos = Pick(size);
        _base.SetAt(pos, RandomRow());
        what << "row set " << pos;
        break;
      }
      case 3:
      case 10: {
        int pos = Pick(size);
        switch (Pick(5)) {
          case 0: pA(_base[pos]) = Pick(6); break;
          case 1: pS(_base[pos]) = kStrings[Pick(5)]; break;
          case 2: pB(_base[pos]) = Pick(4); break;
          case 3: pD(_base[pos]) = Pick(3) * 0.5; break;
          default: _base.SetItem(pos, Pick(_base.NumProperties()), c7_Bytes()); break;
        }
        what << "cell set " << pos;
        break;
      }
      case 4: {
        int from = Pick(size), to = Pick(size + 1);
        _base._seq->Move(from, to);
        what << "move " << from << " to " << to;
        break;
      }
      case 5: {
        int to = Pick(size), from = Pick(size);
        _base.SetAt(to, _base[from]);
        what << "row set " << to << " from row " << from;
        break;
      }
      case 6: {
        int pos = Pick(size + 1), from = Pick(size);
        _base.InsertAt(pos, _base[from]);
        what << "insert at " << pos << " from row " << from;
        break;
      }
      case 7: {
        // Through a projection, which passes row changes to the base.
        int pos = Pick(size);
        switch (Pick(4)) {
          case 0: through.InsertAt(pos, RandomRow()); break;
          case 1: through.RemoveAt(pos); break;
          case 2: through.SetAt(pos, RandomRow()); break;
          default: pA(through[pos]) = Pick(6); break;
        }
        what << "through a projection at " << pos;
        break;
      }
    }
    return what.str();
  }

  std::mt19937 _random;
  c7_IntProp pA, pB;
  c7_StringProp pS;
  c7_DoubleProp pD;
  c7_IntProp pE;
  c7_View _base;
  bool _withE = false;
};

TEST(Oracle, EveryDerivedViewMatchesOneBuiltAfresh) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Oracle(seed).Run(300);
  }
}

}  // namespace

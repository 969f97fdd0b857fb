// Grouping, flattening and join views, and the set operators made of them: fixed cases,
// a seeded comparison with brute-force results, reads after the inputs lose rows, and
// computed views stacked on other kinds of views.

#include "engine/custom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dv7.h"
#include "support/temp_dir.h"
#include "support/views.h"

namespace {

using dv7test::Ints;
using dv7test::IntView;
using dv7test::Strings;

// These objects are shared by all the tests below and serve two purposes: as accessors, pK(row),
// and, wrapped or joined with commas, as the column list of a view, c7_View(pK) or (pK, pN).
const c7_IntProp pK("k");
const c7_IntProp pN("n");
const c7_IntProp pX("x");
const c7_StringProp pS("s");
const c7_StringProp pT("t");
const c7_ViewProp pSub("sub");
const c7_ViewProp pGroup("group");
const c7_IntProp pCount("count");

void AddKS(c7_View& view, int k, const char* s) {
  c7_Row row;
  pK(row) = k;
  pS(row) = s;
  view.Add(row);
}

// Rows keep the order and the duplicates of the list, so a position in the list is also the row
// number in the view. Tests that need unsorted or repeated input rely on this.
c7_View KSView(const std::vector<std::pair<int, std::string>>& rows) {
  c7_View view = (pK, pS);
  for (const auto& r : rows) AddKS(view, r.first, r.second.c_str());
  return view;
}

// A row of (k, sub) whose subview holds x = values.
void AddWithSub(c7_View& view, int k, const std::vector<int>& values) {
  // With no values this still makes a subview that has the column x and zero rows. That is the
  // case in which inner and outer flattening differ.
  c7_View sub = c7_View(pX);
  for (int v : values) {
    c7_Row r;
    pX(r) = v;
    sub.Add(r);
  }
  // Only k and sub are set here. When the view also has a column s, the caller fills it in
  // afterwards through the row it has just added.
  c7_Row row;
  pK(row) = k;
  pSub(row) = sub;
  view.Add(row);
}

// The rows come back in the view's own order and nothing is sorted here, so a comparison with the
// result checks the order as well as the contents.
std::vector<std::pair<int, std::string>> KSRows(const c7_View& view) {
  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < view.GetSize(); ++i)
    rows.emplace_back((int)pK(view[i]), std::string((const char*)pS(view[i])));
  return rows;
}

/////////////////////////////////////////////////////////////////////////////
// Fixed cases

TEST(GroupByTest, CountsAndSubviewsOfTheExample) {
  c7_View parent = (pK, pN);
  int keys[] = {3, 1, 3, 2, 1};
  for (int i = 0; i < 5; ++i) {
    c7_Row row;
    pK(row) = keys[i];
    pN(row) = 10 * i;
    parent.Add(row);
  }
  // Sorted on k, the rows have keys 1, 1, 2, 3, 3 and n = 10, 40, 30, 0, 20. That gives one result
  // row for each key in ascending order, with counts 2, 1, 2.
  c7_View counts = parent.Counts(c7_View(pK), pCount);
  ASSERT_EQ(counts.NumProperties(), 2);
  EXPECT_EQ(Ints(counts, pK), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Ints(counts, pCount), (std::vector<int>{2, 1, 2}));

  c7_View groups = parent.GroupBy(c7_View(pK), pGroup);
  ASSERT_EQ(groups.GetSize(), 3);
  // Group 2 is key 3, which stands in parent rows 0 and 2, hence n = 0 and 20 below.
  c7_View three = pGroup(groups[2]);
  EXPECT_EQ(three.NumProperties(), 1);  // the key column is projected away
  EXPECT_EQ(three.FindProperty(pK.GetId()), -1);
  EXPECT_EQ(Ints(three, pN), (std::vector<int>{0, 20}));
  // A handle taken on one group's subview outlives the next group's read.
  c7_View one = pGroup(groups[0]);
  EXPECT_EQ(Ints(one, pN), (std::vector<int>{10, 40}));
  // The same read is repeated after the other group was fetched. It would fail if both handles
  // shared one window that moves with the latest group read.
  EXPECT_EQ(Ints(three, pN), (std::vector<int>{0, 20}));
}

TEST(GroupByTest, KeyThatIsNotTheFirstColumn) {
  // The key s is the second column, so grouping has to sort on s before k: "a" comes from row 1
  // alone and "b" from rows 0 and 2.
  c7_View parent = KSView({{1, "b"}, {2, "a"}, {3, "b"}});
  c7_View counts = parent.Counts(c7_View(pS), pCount);
  EXPECT_EQ(Strings(counts, pS), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Ints(counts, pCount), (std::vector<int>{1, 2}));
  // Without rows there are no groups at all, as opposed to one group with a count of zero.
  c7_View empty = (pK, pS);
  EXPECT_EQ(empty.Counts(c7_View(pK), pCount).GetSize(), 0);
  EXPECT_EQ(empty.GroupBy(c7_View(pK), pGroup).GetSize(), 0);
}

TEST(ScanTransitionsTest, MarksEveryChangeOfASortedView) {
  // The values change at positions 6, 8, 9 and 17, which makes the four transitions expected
  // below. The runs differ in length (6, 2, 1, 8 and 1), so both long equal stretches and
  // neighbouring changes occur.
  std::vector<int> values = {1, 1, 1, 1, 1, 1, 2, 2, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5};
  c7_View v = c7_View(pK);
  for (int value : values) v.Add(pK[value]);
  std::vector<t7_byte> marks(values.size(), 0);
  // The scan starts at 1 because each row is compared with the one before it and row 0 has none.
  // The caller supplies the marks, zeroed and one for each row, and the result is the number of
  // changes found.
  EXPECT_EQ(f7_ScanTransitions(1, (int)values.size(), marks.data(), v), 4);
  for (size_t i = 1; i < values.size(); ++i)
    EXPECT_EQ(marks[i], values[i] != values[i - 1] ? 1 : 0) << "position " << i;
}

TEST(JoinPropTest, FlattensAroundTheSubviewColumn) {
  // The subview column stands between k and s on purpose: the flattened x has to take its place,
  // giving k, x, s, and s must still be read from the right parent column.
  c7_View parent = (pK, pSub, pS);
  AddWithSub(parent, 1, {10, 11});
  AddWithSub(parent, 2, {});
  AddWithSub(parent, 3, {30});
  // AddWithSub left s unset, so it is filled in here to tell the three parent rows apart.
  for (int i = 0; i < 3; ++i) pS(parent[i]) = ("s" + std::to_string(i)).c_str();

  // Parent row 1 has an empty subview. The inner form skips it and yields 2 + 0 + 1 = 3 rows; the
  // outer form keeps it once with x = 0 and yields 4.
  struct Case {
    bool outer;
    std::vector<int> k, x;
    std::vector<std::string> s;
  } cases[] = {
      {false, {1, 1, 3}, {10, 11, 30}, {"s0", "s0", "s2"}},
      {true, {1, 1, 2, 3}, {10, 11, 0, 30}, {"s0", "s0", "s1", "s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outer ? "outer" : "inner");
    c7_View flat = parent.JoinProp(pSub, c.outer);
    ASSERT_EQ(flat.NumProperties(), 3);
    EXPECT_EQ(flat.NthProperty(0).GetId(), pK.GetId());
    EXPECT_EQ(flat.NthProperty(1).GetId(), pX.GetId());
    EXPECT_EQ(flat.NthProperty(2).GetId(), pS.GetId());
    EXPECT_EQ(Ints(flat, pK), c.k);
    EXPECT_EQ(Ints(flat, pX), c.x);
    EXPECT_EQ(Strings(flat, pS), c.s);
  }
}

// A subview property the parent also has appears once, and the parent columns after the
// subview column still read their own values.
TEST(JoinPropTest, SharedPropertyKeepsLaterColumnsInPlace) {
  c7_View parent = (pK, pSub, pS);
  c7_View sub = (pK, pX);
  c7_Row r;
  // The subview's k differs from the parent's 1, so a read that took the shared column from the
  // wrong side would show 99.
  pK(r) = 99;
  pX(r) = 7;
  sub.Add(r);
  c7_Row row;
  pK(row) = 1;
  pSub(row) = sub;
  pS(row) = "after";
  parent.Add(row);

  c7_View flat = parent.JoinProp(pSub);
  // The subview has two columns but adds just x, since k is already there. If both were counted, s
  // would be looked for one column too far to the right.
  ASSERT_EQ(flat.NumProperties(), 3);  // k, x, s
  ASSERT_EQ(flat.GetSize(), 1);
  EXPECT_EQ((int)pK(flat[0]), 1);
  EXPECT_EQ((int)pX(flat[0]), 7);
  EXPECT_STREQ((const char*)pS(flat[0]), "after");
}

TEST(JoinTest, InnerAndOuterOfTheExample) {
  // Key 2 occurs twice on both sides, so it yields 2 * 2 = 4 rows. Keys 1 and 4 are found only
  // here and appear in the outer join alone, with an empty t; key 3 is found only in the other
  // view and appears in neither result.
  c7_View parent = KSView({{1, "p0"}, {2, "p1"}, {2, "p2"}, {4, "p3"}});
  c7_View other = (pK, pT);
  const char* names[] = {"o0", "o1", "o2"};
  int keys[] = {2, 2, 3};
  for (int i = 0; i < 3; ++i) {
    c7_Row row;
    pK(row) = keys[i];
    pT(row) = names[i];
    other.Add(row);
  }
  struct Case {
    bool outer;
    std::vector<int> k;
    std::vector<std::string> s, t;
  } cases[] = {
      {false, {2, 2, 2, 2}, {"p1", "p1", "p2", "p2"}, {"o0", "o1", "o0", "o1"}},
      {true,
       {1, 2, 2, 2, 2, 4},
       {"p0", "p1", "p1", "p2", "p2", "p3"},
       {"", "o0", "o1", "o0", "o1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outer ? "outer" : "inner");
    c7_View joined = parent.Join(c7_View(pK), other, c.outer);
    ASSERT_EQ(joined.NumProperties(), 3);  // k once, as the parent's
    EXPECT_EQ(Ints(joined, pK), c.k);
    EXPECT_EQ(Strings(joined, pS), c.s);
    EXPECT_EQ(Strings(joined, pT), c.t);
  }
  // A property both views have shows the parent's value.
  c7_View clash = (pK, pS);
  // Both of this view's columns exist in the parent, so the join shows nothing of its own. It
  // still decides which parent rows match: the two with key 2, each with its own s and never
  // "theirs".
  AddKS(clash, 2, "theirs");
  EXPECT_EQ(Strings(parent.Join(c7_View(pK), clash), pS),
            (std::vector<std::string>{"p1", "p2"}));
}

TEST(SetOperatorTest, ExamplesOfTheOperators) {
  // No result may have a column of this name; the loop at the end looks for it in each one, so
  // that a helper count cannot leak out of an operator.
  c7_IntProp count("#N#");
  auto strings = [](const c7_View& v) { return Strings(v, pS); };
  c7_View ac = c7_View(pS), bc = c7_View(pS);
  for (const char* s : {"a", "c"}) ac.Add(pS[s]);
  for (const char* s : {"b", "c"}) bc.Add(pS[s]);
  // This view is unsorted and holds "b" twice, so Unique has to both order and merge its rows.
  c7_View bab = c7_View(pS);
  for (const char* s : {"b", "a", "b"}) bab.Add(pS[s]);
  c7_View none = c7_View(pS);

  using Strs = std::vector<std::string>;
  // The operators go by how often a row occurs in the two views together. For a, c and b, c the
  // row c occurs twice and is the intersection, while a and b occur once and are the difference.
  // That is why "b" twice in one view counts as common even with an empty second view.
  struct Case {
    const char* name;
    c7_View result;
    Strs expected;
  } cases[] = {
      {"unique", bab.Unique(), {"a", "b"}},
      {"union", ac.Union(bc), {"a", "b", "c"}},
      {"different", ac.Different(bc), {"a", "b"}},
      {"intersect", ac.Intersect(bc), {"c"}},
      {"minus", ac.Minus(bc), {"a"}},
      {"twice in this view is common", bab.Intersect(none), {"b"}},
      {"empty union", none.Union(none), {}},
      {"empty minus", none.Minus(none), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strings(c.result), c.expected);
    EXPECT_EQ(c.result.NumProperties(), 1);
    EXPECT_EQ(c.result.FindProperty(count.GetId()), -1);
  }
}

/////////////////////////////////////////////////////////////////////////////
// Seeded comparison with brute force

struct Table {
  // Rows of (k, s, sub values): the parent.
  std::vector<std::tuple<int, std::string, std::vector<int>>> rows;
};

// Five texts are few enough for duplicates to be frequent. The empty text and the prefixes (a and
// ab, b and ba) exercise the ordering of strings. The divisor must stay equal to the number of
// texts.
std::string RandomText(std::mt19937& rng) {
  static const char* texts[] = {"", "a", "b", "ab", "ba"};
  return texts[rng() % 5];
}

// The ranges are small so that keys collide: keys and subview values run from 0 to 4, and a
// subview has 0 to 2 values. A value of 0 can thus be real data as well as the filler of an outer
// flattening.
Table RandomTable(std::mt19937& rng) {
  Table t;
  // One draw in four forces an empty table. The others take 0 to 11 rows, so empty inputs come up
  // regularly.
  int rows = rng() % 4 == 0 ? 0 : (int)(rng() % 12);
  for (int i = 0; i < rows; ++i) {
    std::vector<int> sub;
    int n = (int)(rng() % 3);
    for (int j = 0; j < n; ++j) sub.push_back((int)(rng() % 5));
    // C++ leaves open which of these arguments draws from rng first, so the tables of a seed can
    // differ between compilers. The tests stay valid because the expected results are built from
    // the same table as the view.
    t.rows.emplace_back((int)(rng() % 5), RandomText(rng), sub);
  }
  return t;
}

c7_View ViewOf(const Table& t) {
  c7_View view = (pK, pS, pSub);
  for (const auto& r : t.rows) {
    AddWithSub(view, std::get<0>(r), std::get<2>(r));
    // The row just added is the last one. Its s is written through the view because AddWithSub
    // sets only k and sub.
    pS(view[view.GetSize() - 1]) = std::get<1>(r).c_str();
  }
  return view;
}

TEST(GroupOracleTest, MatchesBruteForce) {
  // The seed is fixed so that a failing round can be repeated. The round number in the trace tells
  // which one it was.
  std::mt19937 rng(20261222);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Table a = RandomTable(rng);
    Table b = RandomTable(rng);
    c7_View va = ViewOf(a);

    // Counts and groups on k: a map from key to the group's texts.
    std::map<int, std::multiset<std::string>> groups;
    // The map walks its keys in ascending order and each multiset its texts in ascending order,
    // duplicates included. The views must produce that same order, so the index g below can
    // advance in step with the map.
    for (const auto& r : a.rows) groups[std::get<0>(r)].insert(std::get<1>(r));
    c7_View counts = va.Counts(c7_View(pK), pCount);
    c7_View grouped = va.GroupBy(c7_View(pK), pGroup);
    // These sizes are asserted, not merely expected, because the loop below reads row g of both
    // views for each map entry.
    ASSERT_EQ(counts.GetSize(), (int)groups.size());
    ASSERT_EQ(grouped.GetSize(), (int)groups.size());
    int g = 0;
    for (const auto& entry : groups) {
      EXPECT_EQ((int)pK(counts[g]), entry.first);
      EXPECT_EQ((int)pCount(counts[g]), (int)entry.second.size());
      EXPECT_EQ((int)pK(grouped[g]), entry.first);
      c7_View sub = pGroup(grouped[g]);
      std::vector<std::string> texts(entry.second.begin(), entry.second.end());
      EXPECT_EQ(Strings(sub, pS), texts);  // sorted on the remaining columns
      ++g;
    }

    // Counts on (k, s) through a map on the pair.
    std::map<std::pair<int, std::string>, int> pairs;
    // The pair compares k first and then s, which is the order of the key columns passed to Counts
    // below.
    for (const auto& r : a.rows) ++pairs[{std::get<0>(r), std::get<1>(r)}];
    c7_View pairCounts = va.Counts((pK, pS), pCount);
    ASSERT_EQ(pairCounts.GetSize(), (int)pairs.size());
    g = 0;
    for (const auto& entry : pairs) {
      EXPECT_EQ((int)pK(pairCounts[g]), entry.first.first);
      EXPECT_STREQ((const char*)pS(pairCounts[g]), entry.first.second.c_str());
      EXPECT_EQ((int)pCount(pairCounts[g]), entry.second);
      ++g;
    }

    // Flattening: nested loops in parent order.
    for (bool outer : {false, true}) {
      // Each tuple is (k, x, s). The list is not sorted, since flattening keeps the order of the
      // parent rows and, within one row, that of its subview.
      std::vector<std::tuple<int, int, std::string>> expected;
      for (const auto& r : a.rows) {
        for (int x : std::get<2>(r)) expected.emplace_back(std::get<0>(r), x, std::get<1>(r));
        if (outer && std::get<2>(r).empty())
          expected.emplace_back(std::get<0>(r), 0, std::get<1>(r));
      }
      c7_View flat = va.JoinProp(pSub, outer);
      std::vector<std::tuple<int, int, std::string>> got;
      for (int i = 0; i < flat.GetSize(); ++i)
        got.emplace_back((int)pK(flat[i]), (int)pX(flat[i]),
                         std::string((const char*)pS(flat[i])));
      EXPECT_EQ(got, expected) << (outer ? "outer" : "inner");
    }

    // Join on k with b's (k, t): nested loops, then the order the merge promises:
    // ascending key, parent rows in their sorted order, other rows in theirs.
    c7_View vb = (pK, pT);
    // Only the key and the text of b are used. The text goes into t, not s, so that it does not
    // clash with the parent's s.
    for (const auto& r : b.rows) {
      c7_Row row;
      pK(row) = std::get<0>(r);
      pT(row) = std::get<1>(r).c_str();
      vb.Add(row);
    }
    for (bool outer : {false, true}) {
      // (k, parent's s, parent's sub size, parent row, other's t, other row)
      std::vector<std::tuple<int, std::string, std::vector<int>, int, std::string, int>>
          expected;
      for (int i = 0; i < (int)a.rows.size(); ++i) {
        bool matched = false;
        for (int j = 0; j < (int)b.rows.size(); ++j)
          if (std::get<0>(a.rows[i]) == std::get<0>(b.rows[j])) {
            expected.emplace_back(std::get<0>(a.rows[i]), std::get<1>(a.rows[i]),
                                  std::get<2>(a.rows[i]), i, std::get<1>(b.rows[j]), j);
            matched = true;
          }
        // A parent row without a partner appears once in the outer join with an empty t. The -1
        // stands in for the missing other row.
        if (!matched && outer)
          expected.emplace_back(std::get<0>(a.rows[i]), std::get<1>(a.rows[i]),
                                std::get<2>(a.rows[i]), i, "", -1);
      }
      // The merge's order: parent rows sorted on (k, s, sub, row), each paired with the
      // other rows in their sorted order (k, t, row).
      std::sort(expected.begin(), expected.end());
      c7_View joined = va.Join(c7_View(pK), vb, outer);
      ASSERT_EQ(joined.GetSize(), (int)expected.size());
      for (int r = 0; r < joined.GetSize(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ((int)pK(joined[r]), std::get<0>(expected[r]));
        EXPECT_STREQ((const char*)pS(joined[r]), std::get<1>(expected[r]).c_str());
        // The subview column passes through the join as well, so its contents are compared along
        // with the plain values.
        EXPECT_EQ(Ints(pSub(joined[r]), pX), std::get<2>(expected[r]));
        EXPECT_STREQ((const char*)pT(joined[r]), std::get<4>(expected[r]).c_str());
      }
    }
  }
}

// The set operators against std::set logic on distinct (k, s) rows, order included.
TEST(SetOracleTest, MatchesSetLogic) {
  std::mt19937 rng(7);
  using Row = std::pair<int, std::string>;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::set<Row> sa, sb;
    std::vector<Row> withDuplicates;
    int na = rng() % 4 == 0 ? 0 : (int)(rng() % 10);
    int nb = rng() % 4 == 0 ? 0 : (int)(rng() % 10);
    for (int i = 0; i < na; ++i) {
      // The same row goes to both containers: the set drops repeats and the vector keeps them,
      // which makes the set the expected result of Unique on the vector.
      Row r((int)(rng() % 4), RandomText(rng));
      sa.insert(r);
      withDuplicates.push_back(r);
    }
    for (int i = 0; i < nb; ++i) sb.insert(Row((int)(rng() % 4), RandomText(rng)));
    // Both inputs must be free of duplicates, because a row that occurs twice in one view would
    // count as common to both.
    c7_View va = KSView(std::vector<Row>(sa.begin(), sa.end()));
    c7_View vb = KSView(std::vector<Row>(sb.begin(), sb.end()));
    // Shuffled, so that the operators' own ordering is what is checked.
    std::shuffle(withDuplicates.begin(), withDuplicates.end(), rng);
    c7_View vd = KSView(withDuplicates);

    // The standard algorithms need sorted ranges, which std::set provides, and they write sorted
    // output. Comparing the vectors below therefore checks the operators' order too.
    std::vector<Row> uni, diff, both, minus;
    std::set_union(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(uni));
    std::set_symmetric_difference(sa.begin(), sa.end(), sb.begin(), sb.end(),
                                  std::back_inserter(diff));
    std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(both));
    std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(minus));

    EXPECT_EQ(KSRows(vd.Unique()), std::vector<Row>(sa.begin(), sa.end()));
    EXPECT_EQ(KSRows(va.Union(vb)), uni);
    EXPECT_EQ(KSRows(va.Different(vb)), diff);
    EXPECT_EQ(KSRows(va.Intersect(vb)), both);
    EXPECT_EQ(KSRows(va.Minus(vb)), minus);
  }
}

/////////////////////////////////////////////////////////////////////////////
// Reads after the inputs lose rows

// Every cell of view, read through the frame; the sanitizer build checks that none of
// these reads leaves an input.
void ReadEveryCell(const c7_View& view) {
  // The values themselves are ignored; what counts is that each position the view claims to have
  // can be read. Columns of type V are entered recursively, so stale subviews inside a view are
  // read as well.
  for (int r = 0; r < view.GetSize(); ++r)
    for (int c = 0; c < view.NumProperties(); ++c) {
      c7_Bytes bytes;
      view.GetItem(r, c, bytes);
      if (view.NthProperty(c).Type() == 'V') {
        c7_View sub = c7_ViewProp(view.NthProperty(c))(view[r]);
        ReadEveryCell(sub);
      }
    }
}

TEST(StaleTest, GroupingAfterItsParentLosesRows) {
  c7_View parent = (pK, pN);
  int keys[] = {3, 1, 3, 2, 1};
  for (int i = 0; i < 5; ++i) {
    c7_Row row;
    pK(row) = keys[i];
    pN(row) = i;
    parent.Add(row);
  }
  c7_View counts = parent.Counts(c7_View(pK), pCount);
  c7_View groups = parent.GroupBy(c7_View(pK), pGroup);

  // Sorted, the parent is 1, 1, 2, 3, 3; removing two rows leaves three sorted rows, so
  // groups 0 and 1 keep their positions and group 2 (positions 3, 4) is cut off.
  parent.RemoveAt(0, 2);  // keys 3, 2, 1 remain: sorted 1, 2, 3
  // The number of groups was settled when the view was made. It stays 3 even after the parent has
  // been emptied further down.
  EXPECT_EQ(counts.GetSize(), 3);
  EXPECT_EQ(Ints(counts, pCount), (std::vector<int>{2, 1, 0}));
  // A key is read at the first sorted position of its group, now 0, 2 and 3. Position 0 holds 1,
  // position 2 holds 3 where it used to hold 2, and position 3 no longer exists and reads as 0.
  EXPECT_EQ(Ints(counts, pK), (std::vector<int>{1, 3, 0}));  // stale, never out of range
  EXPECT_EQ(c7_View(pGroup(groups[2])).GetSize(), 0);
  ReadEveryCell(counts);
  ReadEveryCell(groups);

  // A subview handed out before the removal clips itself too.
  c7_View first = pGroup(groups[0]);
  // Removing the remaining rows leaves no position valid, so the handle taken just above and all
  // the groups shrink to nothing.
  parent.RemoveAt(0, parent.GetSize());
  EXPECT_EQ(first.GetSize(), 0);
  EXPECT_EQ(Ints(counts, pCount), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Ints(counts, pK), (std::vector<int>{0, 0, 0}));
  ReadEveryCell(counts);
  ReadEveryCell(groups);
}

TEST(StaleTest, JoinsAfterTheirInputsLoseRows) {
  c7_View parent = KSView({{1, "p0"}, {2, "p1"}, {2, "p2"}, {4, "p3"}});
  c7_View other = (pK, pT);
  for (int k : {2, 2, 3}) {
    c7_Row row;
    pK(row) = k;
    // The temporary string is gone at the end of this statement, so the row must have taken its
    // own copy before it is added.
    pT(row) = ("o" + std::to_string(k)).c_str();
    other.Add(row);
  }
  c7_View joined = parent.Join(c7_View(pK), other, true);
  c7_View sub = (pK, pSub);
  AddWithSub(sub, 1, {1, 2, 3});
  AddWithSub(sub, 2, {4});
  c7_View flat = sub.JoinProp(pSub, true);

  ASSERT_EQ(joined.GetSize(), 6);
  // The second argument is a count: three rows go, beginning with row 1. Only "p0" is left.
  parent.RemoveAt(1, 3);  // parent rows 1 .. 3 are gone
  other.RemoveAt(0, 2);   // sorted other keeps one row
  EXPECT_EQ(joined.GetSize(), 6);
  // The joined rows refer to sorted parent positions 0, 1, 1, 2, 2, 3. Only position 0 still
  // exists, so the others show the default 0.
  EXPECT_EQ(Ints(joined, pK), (std::vector<int>{1, 0, 0, 0, 0, 0}));
  // The matched rows refer to other positions 0, 1, 0, 1. Position 0 now holds "o3", which never
  // matched key 2, and position 1 is gone and reads as empty.
  EXPECT_EQ(Strings(joined, pT), (std::vector<std::string>{"", "o3", "", "o3", "", ""}));
  ReadEveryCell(joined);

  // This is a handle on the subview inside row 0, so removing rows through it changes what the
  // flattened view sees.
  c7_View inner = pSub(sub[0]);
  inner.RemoveAt(1, 2);
  sub.RemoveAt(1);
  // Before the removals x was 1, 2, 3, 4. Subview row 0 still gives 1, its rows 1 and 2 are gone,
  // and the 4 went with its parent row.
  EXPECT_EQ(Ints(flat, pX), (std::vector<int>{1, 0, 0, 0}));
  // Rows 1 and 2 keep k = 1 because their parent row exists even though their subview rows do not.
  // Only the last row lost its parent.
  EXPECT_EQ(Ints(flat, pK), (std::vector<int>{1, 1, 1, 0}));
  ReadEveryCell(flat);
}

/////////////////////////////////////////////////////////////////////////////
// Computed views stacked on other views

TEST(StackTest, JoinOfAGroupingAndSortsAndFiltersOverIt) {
  c7_View parent = KSView({{3, "a"}, {1, "b"}, {3, "c"}, {2, "d"}});
  c7_View names = (pK, pT);
  for (int k : {1, 2, 3}) {
    c7_Row row;
    pK(row) = k;
    pT(row) = ("name" + std::to_string(k)).c_str();
    names.Add(row);
  }
  c7_View counts = parent.Counts(c7_View(pK), pCount);
  c7_View joined = counts.Join(c7_View(pK), names);
  EXPECT_EQ(Ints(joined, pCount), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(Strings(joined, pT), (std::vector<std::string>{"name1", "name2", "name3"}));

  // The second argument names the columns to sort in descending order. Key 3 with count 2 comes
  // first; keys 1 and 2 tie at 1 and stay in the order of the joined view.
  c7_View byCount = joined.SortOnReverse(c7_View(pCount), c7_View(pCount));
  EXPECT_EQ(Ints(byCount, pK), (std::vector<int>{3, 1, 2}));
  c7_View single = joined.Select(pCount[1]);
  EXPECT_EQ(Ints(single, pK), (std::vector<int>{1, 2}));
}

TEST(StackTest, OverAStoredViewOfAnOpenDatafileAndOverASubview) {
  dv7test::TempDir dir;
  std::string path = dir.File("group.dat");
  {
    // The inner block ends this storage's life before the file is opened again, so the checks
    // below read what was committed and not what was in memory.
    c7_Storage storage(path.c_str(), 1);
    c7_View people = storage.GetAs("people[k:I,s:S,sub[x:I]]");
    for (int i = 0; i < 6; ++i) {
      c7_Row row;
      pK(row) = i % 3;
      pS(row) = ("p" + std::to_string(i)).c_str();
      people.Add(row);
      c7_View sub = pSub(people[i]);
      // Row i gets one value if i is even and two if it is odd, each being 10 * i + j. A value
      // thus names its parent row: 31 is the second value of row 3.
      for (int j = 0; j < i % 2 + 1; ++j) sub.Add(pX[10 * i + j]);
    }
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage storage(path.c_str(), 0);
  c7_View people = storage.View("people");
  ASSERT_EQ(people.GetSize(), 6);
  c7_View counts = people.Counts(c7_View(pK), pCount);
  EXPECT_EQ(Ints(counts, pCount), (std::vector<int>{2, 2, 2}));
  c7_View groups = people.GroupBy(c7_View(pK), pGroup);
  // The keys run 0, 1, 2, 0, 1, 2, so group 1 consists of rows 1 and 4.
  EXPECT_EQ(Strings(pGroup(groups[1]), pS), (std::vector<std::string>{"p1", "p4"}));

  // Over one stored subview, and a flattening of all of them.
  c7_View sub = pSub(people[3]);
  EXPECT_EQ(Ints(sub.Unique(), pX), (std::vector<int>{30, 31}));
  c7_View flat = people.JoinProp(pSub);
  EXPECT_EQ(Ints(flat, pX), (std::vector<int>{0, 10, 11, 20, 30, 31, 40, 50, 51}));
  // Each of the nine flattened rows has a key that occurs exactly once in counts, so the join
  // neither drops nor multiplies rows.
  EXPECT_EQ(flat.Join(c7_View(pK), counts).GetSize(), 9);
}

}  // namespace

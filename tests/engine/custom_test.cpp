// Computed views: the frame that wraps a custom viewer into a view.

#include "engine/custom.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dv7.h"
#include "storage_util.h"
#include "support/small_stack.h"
#include "support/views.h"

namespace {

using dv7test::DumpView;
using dv7test::Ints;
using dv7test::IntView;
using dv7test::SameContents;
using dv7test::Strings;

const c7_IntProp pN("n");
const c7_StringProp pText("text");
const c7_IntProp pOther("other");

// What the frame asked a viewer, and whether it ever asked outside the viewer's rows and
// columns.
struct Calls {
  int sizes = 0;
  int reads = 0;
  int writes = 0;
  int inserts = 0;
  int removes = 0;
  bool outside = false;
  bool destroyed = false;
};

// An application's viewer: rows (n = 10 * row, text = "row<row>") over a size of its
// own.  Rows listed in gaps have no value in either column.  Lookup answers with a fixed
// range when one is set.
class TestViewer : public c7_CustomViewer {
 public:
  TestViewer(Calls& calls, int rows) : _calls(calls), _rows(rows) {}
  ~TestViewer() override { _calls.destroyed = true; }

  c7_View GetTemplate() override { return (pN, pText); }
  int GetSize() override {
    ++_calls.sizes;
    return _rows;
  }
  int Lookup(c7_Cursor key, int& count) override {
    if (!_lookup) return c7_CustomViewer::Lookup(key, count);
    count = _lookupCount;
    return _lookupFirst;
  }
  bool GetItem(int row, int col, c7_Bytes& buffer) override {
    ++_calls.reads;
    Check(row, col);
    for (int gap : gaps)
      if (gap == row) return false;
    if (col == 0) {
      _number = 10 * row;
      buffer = c7_Bytes(&_number, sizeof _number);
    } else {
      _text = "row" + std::to_string(row);
      buffer = c7_Bytes(_text.c_str(), (int)_text.size() + 1);
    }
    return true;
  }
  bool SetItem(int row, int col, const c7_Bytes& value) override {
    ++_calls.writes;
    Check(row, col);
    lastWrite = std::string((const char*)value.Contents(), value.Size());
    return writable;
  }
  bool InsertRows(int pos, c7_Cursor, int count) override {
    ++_calls.inserts;
    if (pos < 0 || pos > _rows) _calls.outside = true;
    if (!writable) return false;
    _rows += count;
    return true;
  }
  bool RemoveRows(int pos, int count) override {
    ++_calls.removes;
    if (pos < 0 || pos + count > _rows) _calls.outside = true;
    if (!writable) return false;
    _rows -= count;
    return true;
  }

  void SetLookup(int first, int count) {
    _lookup = true;
    _lookupFirst = first;
    _lookupCount = count;
  }

  std::vector<int> gaps;
  bool writable = false;
  std::string lastWrite;

 private:
  void Check(int row, int col) {
    if (row < 0 || row >= _rows || col < 0 || col > 1) _calls.outside = true;
  }

  Calls& _calls;
  int _rows;
  int _number = 0;
  std::string _text;
  bool _lookup = false;
  int _lookupFirst = 0;
  int _lookupCount = 0;
};

TEST(CustomFrame, ColumnsAreTheTemplateAndCellsComeFromTheViewer) {
  Calls calls;
  TestViewer* viewer = new TestViewer(calls, 4);
  viewer->gaps = {2};
  {
    c7_View view(viewer);
    // The template is asked before the viewer is complete as a view: its size is not.
    EXPECT_EQ(0, calls.sizes);
    ASSERT_EQ(2, view.NumProperties());
    EXPECT_EQ(pN.GetId(), view.NthProperty(0).GetId());
    EXPECT_EQ(pText.GetId(), view.NthProperty(1).GetId());
    EXPECT_EQ(nullptr, view.Persist());
    EXPECT_EQ(4, view.GetSize());

    EXPECT_EQ((std::vector<int>{0, 10, 0, 30}), Ints(view, pN));
    EXPECT_EQ((std::vector<std::string>{"row0", "row1", "", "row3"}), Strings(view, pText));
    // A cell without a value is the cleared value of its type: 4 zero bytes for an
    // integer, the empty string with its zero for a string.
    c7_Bytes cell;
    ASSERT_TRUE(view.GetItem(2, 0, cell));
    EXPECT_EQ(c7_Bytes("\0\0\0\0", 4), cell);
    ASSERT_TRUE(view.GetItem(2, 1, cell));
    EXPECT_EQ(c7_Bytes("", 1), cell);
    EXPECT_EQ(0, pN(view[2]).GetSize());
    EXPECT_EQ(5, pText(view[1]).GetSize());

    // Rows and columns outside the viewer's read as empty without asking it.
    int reads = calls.reads;
    EXPECT_EQ(0, (int)pN(view[4]));
    EXPECT_STREQ("", (const char*)pText(view[-1]));
    EXPECT_EQ(reads, calls.reads);
    EXPECT_FALSE(view.GetItem(0, 2, cell));

    // A handler made for one of the sequence's columns reads the viewer's cells of that
    // column.
    c7_CustomHandler handler(pText, static_cast<c7_CustomSeq*>(view._seq));
    int length = 0;
    EXPECT_STREQ("row3", (const char*)handler.Get(3, length));
    EXPECT_EQ(5, length);
    EXPECT_EQ(5, handler.ItemSize(1));
    EXPECT_EQ(0, handler.ItemSize(2));
    EXPECT_FALSE(calls.outside);
    EXPECT_FALSE(calls.destroyed);
  }
  // The view owned the viewer.
  EXPECT_TRUE(calls.destroyed);
}

// Writes, inserts and removals reach the viewer, which may refuse them; the frame itself
// never takes a column or a row of its own.
TEST(CustomFrame, ChangesGoToTheViewer) {
  Calls calls;
  TestViewer* viewer = new TestViewer(calls, 3);
  c7_View view(viewer);

  // Refused: nothing changes and nothing is reported.
  c7_Row row;
  pN(row) = 7;
  view.InsertAt(1, row);
  view.RemoveAt(0);
  pN(view[1]) = 99;
  EXPECT_EQ(1, calls.inserts);
  EXPECT_EQ(1, calls.removes);
  EXPECT_EQ(1, calls.writes);
  EXPECT_EQ(3, view.GetSize());
  EXPECT_EQ(10, (int)pN(view[1]));

  viewer->writable = true;
  pText(view[2]) = "hello";
  EXPECT_EQ(std::string("hello", 6), viewer->lastWrite);
  view.InsertAt(3, row, 2);
  EXPECT_EQ(5, view.GetSize());
  view.RemoveAt(1, 4);
  EXPECT_EQ(1, view.GetSize());

  // Positions outside the rows never reach the viewer.
  int inserts = calls.inserts, removes = calls.removes, writes = calls.writes;
  view.InsertAt(2, row);
  view.InsertAt(-1, row);
  view.RemoveAt(0, 2);
  view.RemoveAt(-1, 1);
  view.RemoveAt(1, 0);
  pN(view[1]) = 5;
  EXPECT_EQ(inserts, calls.inserts);
  EXPECT_EQ(removes, calls.removes);
  EXPECT_EQ(writes, calls.writes);

  // A property the template lacks adds no column: the write is dropped, the read empty.
  pOther(view[0]) = 3;
  c7_Row wide;
  pN(wide) = 1;
  pOther(wide) = 2;
  view.SetAt(0, wide);
  EXPECT_EQ(2, view.NumProperties());
  EXPECT_EQ(-1, view.FindProperty(pOther.GetId()));
  EXPECT_EQ(0, (int)pOther(view[0]));
  EXPECT_FALSE(calls.outside);
}

// Searches narrow their range through the viewer's Lookup.
TEST(CustomFrame, LookupNarrowsSearches) {
  Calls calls;
  TestViewer* viewer = new TestViewer(calls, 10);
  c7_View view(viewer);

  // The default Lookup: every row is a candidate, so the scan finds row 2.
  EXPECT_EQ(2, view.Find(pN[20]));
  EXPECT_EQ(8, view.Find(pN[80], 3));

  // Lookup says rows 5 to 7: a scan from row 0 looks only there.
  viewer->SetLookup(5, 3);
  EXPECT_EQ(-1, view.Find(pN[20]));
  EXPECT_EQ(6, view.Find(pN[60]));
  EXPECT_EQ(-1, view.Find(pN[80]));
  // A read-only view over it narrows searches the same way.
  c7_View readOnly = view.ReadOnly();
  EXPECT_EQ(-1, readOnly.Find(pN[20]));
  EXPECT_EQ(6, readOnly.Find(pN[60]));
  // Count 0: the key is known to be absent, even where a row would match.  A read-only
  // view over it takes that as "cannot help" and scans.
  viewer->SetLookup(2, 0);
  EXPECT_EQ(-1, view.Find(pN[20]));
  EXPECT_EQ(2, readOnly.Find(pN[20]));
  // A negative first: the viewer cannot help, the whole range is scanned.
  viewer->SetLookup(-1, 0);
  EXPECT_EQ(2, view.Find(pN[20]));
  EXPECT_FALSE(calls.outside);
}

// A read-only view of a hashed view: searches narrow to the hashed view's row for the
// key; a key the table lacks leaves the whole range to scan; every change is dropped.
TEST(CustomFrame, AReadOnlyViewOfAHashedView) {
  c7_View data = (pN, pOther);
  c7_View hashed = data.Hash(c7_View(), 1);
  for (int key : {7, 8, 9}) {
    c7_Row row;
    pN(row) = key;
    pOther(row) = 10 * key;
    hashed.Add(row);
  }
  c7_View readOnly = hashed.ReadOnly();
  EXPECT_EQ(2, readOnly.Find(pN[9]));
  EXPECT_EQ(-1, readOnly.Find(pN[5]));
  struct Case {
    int key;
    int result, pos, count;
  };
  const Case cases[] = {{9, 0, 2, 1}, {7, 0, 0, 1}, {5, 0, 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int pos = 0, count = 3;
    EXPECT_EQ(c.result, readOnly.RestrictSearch(pN[c.key], pos, count));
    EXPECT_EQ(c.pos, pos);
    EXPECT_EQ(c.count, count);
  }

  pOther(readOnly[2]) = 1;
  pN(readOnly[0]) = 9;
  readOnly.Add(pN[1]);
  readOnly.InsertAt(0, pN[2]);
  readOnly.RemoveAt(0, 2);
  readOnly.SetAt(1, pN[3]);
  EXPECT_EQ((std::vector<int>{7, 8, 9}), Ints(data, pN));
  EXPECT_EQ((std::vector<int>{70, 80, 90}), Ints(readOnly, pOther));
}

TEST(CustomFrame, RestrictSearchIntersectsRanges) {
  struct Case {
    int pos, count;      // the range asked about
    int first, matches;  // what Lookup answers
    int result, newPos, newCount;
  };
  const Case cases[] = {
      {0, 10, 5, 3, 0, 5, 3},          // inside
      {6, 4, 5, 3, 0, 6, 2},           // overlapping the start of the range
      {0, 6, 5, 3, 0, 5, 1},           // overlapping its end
      {8, 2, 5, 3, -1, 8, 0},          // after the matches
      {0, 5, 5, 3, -1, 0, 0},          // before them
      {0, 0, 5, 3, -1, 0, 0},          // an empty range asks nothing
      {2, 3, -1, 0, 0, 2, 3},          // Lookup declines: unchanged
      {2, 3, 2, 0, -1, 2, 0},          // Lookup knows the key is absent
      {3, 7, 0, 0x7FFFFFFF, 0, 3, 7},  // ranges whose ends would overflow 32 bits
      {0x7FFFFFF0, 0x0F, 0x7FFFFFF8, 0x7FFFFFFF, 0, 0x7FFFFFF8, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pos " << c.pos << " count " << c.count << " first "
                                    << c.first << " matches " << c.matches);
    Calls calls;
    TestViewer* viewer = new TestViewer(calls, 10);
    viewer->SetLookup(c.first, c.matches);
    c7_View view(viewer);
    int pos = c.pos, count = c.count;
    EXPECT_EQ(c.result, view.RestrictSearch(pN[1], pos, count));
    EXPECT_EQ(c.newPos, pos);
    EXPECT_EQ(c.newCount, count);
  }
}

// Each view of a stack of computed views asks the one below it.  A stack of hundreds
// works in full on a thread of 1 MB; below five hundred views a stack shows no rows and
// takes no changes instead of running out of stack, and a stack of any height is
// released without recursing once per view.
TEST(CustomFrame, DeepStacksOfViewsEndCleanly) {
  OnSmallStack(1 << 20, [] {
    c7_View base = IntView(pN, {1, 2, 3});
    c7_View top = base;
    for (int i = 0; i < 450; ++i) top = top.Slice(0);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Ints(top, pN));
    pN(top[1]) = 20;
    top.Add(pN[4]);
    EXPECT_EQ((std::vector<int>{1, 20, 3, 4}), Ints(base, pN));
    EXPECT_EQ(1, top.Find(pN[20]));

    c7_View deeper = top;
    for (int i = 0; i < 100000; ++i) deeper = deeper.Slice(0);
    EXPECT_EQ(0, deeper.GetSize());
    EXPECT_EQ(0, (int)pN(deeper[0]));
    pN(deeper[0]) = 7;
    deeper.Add(pN[5]);
    deeper.RemoveAt(0);
    EXPECT_EQ(-1, deeper.Find(pN[20]));
    EXPECT_EQ((std::vector<int>{1, 20, 3, 4}), Ints(base, pN));
    // A stack of many kinds: each union is a concatenation, a grouping and a projection.
    // Below the depth the stack reads as empty values (a row there may have cells too
    // deep to read), and each union above it adds base's rows again.
    c7_View unions = base;
    for (int i = 0; i < 300; ++i) unions = unions.Union(base);
    std::vector<int> rows = Ints(unions, pN);
    EXPECT_TRUE(rows == (std::vector<int>{1, 3, 4, 20}) ||
                rows == (std::vector<int>{0, 1, 3, 4, 20}));
    top = deeper = unions = c7_View();
  });
}

// A viewer keeps its input views alive; the last view on the viewer releases them.
TEST(CustomFrame, ViewerHoldsItsInputs) {
  class Mirror : public c7_CustomViewer {
   public:
    explicit Mirror(const c7_View& input) : _input(input) {}
    c7_View GetTemplate() override { return _input.Clone(); }
    int GetSize() override { return _input.GetSize(); }
    bool GetItem(int row, int col, c7_Bytes& buffer) override {
      return _input.GetItem(row, col, buffer);
    }
    bool SetItem(int row, int col, const c7_Bytes& value) override {
      _input.SetItem(row, col, value);
      return true;
    }

   private:
    c7_View _input;
  };

  c7_View input = IntView(pN, {1, 2, 3});
  c7_Sequence* seq = input._seq;
  int before = seq->NumRefs();
  {
    c7_View mirror(new Mirror(input));
    EXPECT_EQ(before + 1, seq->NumRefs());
    // A sort over the computed view sees its rows, and a write through the mirror lands
    // in the input.
    c7_View sorted = mirror.SortOnReverse(c7_View(pN), c7_View(pN));
    EXPECT_EQ((std::vector<int>{3, 2, 1}), Ints(sorted, pN));
    pN(mirror[0]) = 5;
    EXPECT_EQ((std::vector<int>{5, 2, 3}), Ints(input, pN));
    EXPECT_EQ((std::vector<int>{5, 3, 2}), Ints(sorted, pN));
  }
  EXPECT_EQ(before, seq->NumRefs());

  // A null viewer gives an empty table.
  c7_View empty((c7_CustomViewer*)nullptr);
  EXPECT_EQ(0, empty.GetSize());
  EXPECT_EQ(0, empty.NumProperties());
}

/////////////////////////////////////////////////////////////////////////////
// The structural viewers against brute force

// A table as the oracle keeps it.  Column types: I and L numbers, S text, V a subview
// whose rows each hold one x:I.
struct Cell {
  long long number = 0;
  std::string text;
  std::vector<int> sub;
};

struct Column {
  std::string name;
  char type;
};

struct Model {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;

  int Find(const std::string& name) const {
    for (size_t c = 0; c < columns.size(); ++c)
      if (columns[c].name == name) return (int)c;
    return -1;
  }
  int Rows() const { return (int)rows.size(); }
};

const c7_IntProp pX("x");

c7_View BuildView(const Model& model) {
  c7_View view;
  for (const Column& column : model.columns)
    view.AddProperty(c7_Property(column.type, column.name.c_str()));
  view.SetSize(model.Rows());
  for (int r = 0; r < model.Rows(); ++r) {
    for (size_t c = 0; c < model.columns.size(); ++c) {
      c7_Property prop(model.columns[c].type, model.columns[c].name.c_str());
      const Cell& cell = model.rows[r][c];
      switch (prop.Type()) {
        case 'I': c7_IntProp{prop}(view[r]) = (int)cell.number; break;
        case 'L': c7_LongProp{prop}(view[r]) = cell.number; break;
        case 'S': c7_StringProp{prop}(view[r]) = cell.text.c_str(); break;
        case 'V': {
          c7_View sub = c7_ViewProp(prop)(view[r]);
          for (int x : cell.sub) {
            c7_Row row;
            pX(row) = x;
            sub.Add(row);
          }
          break;
        }
      }
    }
  }
  return view;
}

// The columns, then every cell as DumpView shows it.
std::string Describe(const c7_View& view) {
  std::string out;
  for (int c = 0; c < view.NumProperties(); ++c)
    out += std::string(view.NthProperty(c).Name()) + ":" + view.NthProperty(c).Type() + " ";
  return out + DumpView(view);
}

std::string DescribeCell(const Column& column, const Cell& cell) {
  switch (column.type) {
    case 'I':
    case 'L': return std::to_string(cell.number);
    case 'S': return "'" + cell.text + "'";
    case 'V': {
      std::string out = "[";
      for (size_t k = 0; k < cell.sub.size(); ++k)
        out += (k ? "; x=" : "x=") + std::to_string(cell.sub[k]);
      return out + "]";
    }
  }
  return "?";
}

std::string Describe(const Model& model) {
  std::string out;
  for (const Column& column : model.columns) out += column.name + ":" + column.type + " ";
  out += "[";
  for (int r = 0; r < model.Rows(); ++r) {
    out += r ? "; " : "";
    for (size_t c = 0; c < model.columns.size(); ++c) {
      out += c ? " " : "";
      out += model.columns[c].name + "=" + DescribeCell(model.columns[c], model.rows[r][c]);
    }
  }
  return out + "]";
}

// Brute-force results, row by row, from the definitions of the operators.

Model SliceOf(const Model& p, int first, int limit, int step) {
  Model out;
  out.columns = p.columns;
  if (step == 0) return out;
  int stride = step < 0 ? -step : step;
  int end = limit < 0 || limit > p.Rows() ? p.Rows() : limit;
  for (int i = first; i < end; i += stride)
    if (i >= 0) out.rows.push_back(p.rows[i]);
  if (step < 0) std::reverse(out.rows.begin(), out.rows.end());
  return out;
}

// The columns of p followed by those of a that p lacks, and for each of them where it
// comes from in a.
Model Widen(const Model& p, const Model& a, std::vector<int>& fromArg) {
  Model out;
  out.columns = p.columns;
  for (size_t c = 0; c < a.columns.size(); ++c) {
    if (p.Find(a.columns[c].name) >= 0) continue;
    out.columns.push_back(a.columns[c]);
    fromArg.push_back((int)c);
  }
  return out;
}

Model ProductOf(const Model& p, const Model& a) {
  std::vector<int> fromArg;
  Model out = Widen(p, a, fromArg);
  for (int i = 0; i < p.Rows(); ++i) {
    for (int j = 0; j < a.Rows(); ++j) {
      std::vector<Cell> row = p.rows[i];
      for (int c : fromArg) row.push_back(a.rows[j][c]);
      out.rows.push_back(row);
    }
  }
  return out;
}

Model PairOf(const Model& p, const Model& a) {
  std::vector<int> fromArg;
  Model out = Widen(p, a, fromArg);
  for (int i = 0; i < p.Rows(); ++i) {
    std::vector<Cell> row = p.rows[i];
    for (int c : fromArg) row.push_back(i < a.Rows() ? a.rows[i][c] : Cell());
    out.rows.push_back(row);
  }
  return out;
}

Model ConcatOf(const Model& p, const Model& a) {
  Model out = p;
  for (int j = 0; j < a.Rows(); ++j) {
    std::vector<Cell> row;
    for (const Column& column : p.columns) {
      int k = a.Find(column.name);
      // A column of the other kind (subview or not) supplies nothing.
      bool usable = k >= 0 && (a.columns[k].type == 'V') == (column.type == 'V');
      row.push_back(usable ? a.rows[j][k] : Cell());
    }
    out.rows.push_back(row);
  }
  return out;
}

Model RemapOf(const Model& p, const std::vector<int>& map) {
  Model out;
  out.columns = p.columns;
  for (int m : map) {
    out.rows.push_back(m >= 0 && m < p.Rows() ? p.rows[m]
                                              : std::vector<Cell>(p.columns.size()));
  }
  return out;
}

Model RenameOf(const Model& p, const std::string& old, const std::string& name) {
  Model out = p;
  for (Column& column : out.columns)
    if (column.name == old) column.name = name;
  return out;
}

// A random small table: some of the columns of pool in random order, up to six rows with
// few distinct values (so that keys repeat), sometimes none.
Model RandomModel(std::mt19937& rng, const std::vector<Column>& pool) {
  Model model;
  for (const Column& column : pool)
    if (rng() % 3 != 0) model.columns.push_back(column);
  std::shuffle(model.columns.begin(), model.columns.end(), rng);
  static const char* const kTexts[] = {"", "a", "b", "a text longer than sixteen bytes"};
  int rows = (int)(rng() % 7);
  for (int r = 0; r < rows; ++r) {
    std::vector<Cell> row;
    for (size_t c = 0; c < model.columns.size(); ++c) {
      Cell cell;
      cell.number = (int)(rng() % 4) - 1;
      if (model.columns[c].type == 'L') cell.number *= 10000000000LL;
      cell.text = kTexts[rng() % 4];
      for (int k = (int)(rng() % 3); k > 0; --k) cell.sub.push_back((int)(rng() % 5));
      row.push_back(cell);
    }
    model.rows.push_back(row);
  }
  return model;
}

TEST(StructuralViewers, MatchBruteForceOnRandomTables) {
  // The argument's sub is sometimes a 64-bit integer: a concatenation must not take its
  // bytes for a subview.
  const std::vector<Column> parentPool = {{"k", 'I'}, {"s", 'S'}, {"sub", 'V'}};
  const std::vector<Column> argPools[] = {{{"k", 'I'}, {"t", 'S'}, {"s", 'S'}, {"sub", 'V'}},
                                          {{"k", 'I'}, {"t", 'S'}, {"sub", 'L'}}};
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    Model p = RandomModel(rng, parentPool);
    Model a = RandomModel(rng, argPools[trial % 2]);
    c7_View pv = BuildView(p);
    c7_View av = BuildView(a);
    SCOPED_TRACE(testing::Message() << "trial " << trial << "\n  parent " << Describe(p)
                                    << "\n  arg    " << Describe(a));
    int n = p.Rows();

    int first = (int)(rng() % (n + 3)) - 2;
    int limit = (int)(rng() % (n + 4)) - 1;
    int step = (int)(rng() % 7) - 3;
    SCOPED_TRACE(testing::Message() << "slice " << first << " " << limit << " " << step);
    EXPECT_TRUE(SameContents(Describe(pv.Slice(first, limit, step)),
                             Describe(SliceOf(p, first, limit, step))));
    EXPECT_TRUE(SameContents(Describe(pv.Product(av)), Describe(ProductOf(p, a))));
    EXPECT_TRUE(SameContents(Describe(pv.Pair(av)), Describe(PairOf(p, a))));
    EXPECT_TRUE(SameContents(Describe(pv.Concat(av)), Describe(ConcatOf(p, a))));

    std::vector<int> map;
    for (int k = (int)(rng() % 6); k > 0; --k) map.push_back((int)(rng() % (n + 4)) - 2);
    c7_View mv;
    for (int m : map) {
      c7_Row row;
      c7_IntProp("m")(row) = m;
      mv.Add(row);
    }
    EXPECT_TRUE(SameContents(Describe(pv.RemapWith(mv)), Describe(RemapOf(p, map))));

    if (!p.columns.empty()) {
      const Column& old = p.columns[rng() % p.columns.size()];
      c7_Property oldProp(old.type, old.name.c_str());
      EXPECT_TRUE(SameContents(Describe(pv.Rename(oldProp, c7_Property(old.type, "title"))),
                               Describe(RenameOf(p, old.name, "title"))));
    }
    // Renaming a column the view does not have changes nothing.
    EXPECT_TRUE(SameContents(Describe(pv.Rename(c7_IntProp("missing"), c7_IntProp("title"))),
                             Describe(p)));
    // Stacked: a slice of a product, a concatenation of a pair.
    EXPECT_TRUE(SameContents(Describe(pv.Product(av).Slice(1, -1, 2)),
                             Describe(SliceOf(ProductOf(p, a), 1, -1, 2))));
    EXPECT_TRUE(
        SameContents(Describe(pv.Pair(av).Concat(av)), Describe(ConcatOf(PairOf(p, a), a))));
    // A copy made through the view holds the same cells, subviews included.
    EXPECT_TRUE(SameContents(Describe(pv.Concat(av).Duplicate()), Describe(ConcatOf(p, a))));
  }
}

// The worked examples, on a parent of ten rows n = 0 .. 9.
TEST(StructuralViewers, Examples) {
  struct Case {
    const char* what;
    int first, limit, step;
    std::vector<int> rows;
  };
  const Case cases[] = {
      {"every second row of 2 .. 7", 2, 8, 2, {2, 4, 6}},
      {"the same reversed", 2, 8, -2, {6, 4, 2}},
      {"the whole view reversed", 0, -1, -1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"a limit below first", 5, 3, 1, {}},
      {"a limit past the end stops there", 7, 20, 1, {7, 8, 9}},
      {"a first past the end", 12, -1, 1, {}},
      {"step 0 is empty", 0, -1, 0, {}},
      {"a negative first keeps its stride", -3, -1, 4, {1, 5, 9}},
      {"a huge step", 3, -1, INT_MIN, {3}},
      {"a huge limit", 8, INT_MAX, INT_MAX, {8}},
  };
  c7_View parent = IntView(pN, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rows, Ints(parent.Slice(c.first, c.limit, c.step), pN));
  }

  // A product lists, for each parent row, every argument row.
  c7_View left = IntView(pN, {1, 2, 3});
  c7_View right = IntView(pOther, {7, 8});
  c7_View product = left.Product(right);
  EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 3, 3}), Ints(product, pN));
  EXPECT_EQ((std::vector<int>{7, 8, 7, 8, 7, 8}), Ints(product, pOther));
  EXPECT_EQ(0, left.Product(c7_View(pOther)).GetSize());
  // A shared column shows the parent's value.
  EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 3, 3}), Ints(left.Product(IntView(pN, {5, 6})), pN));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Ints(left.Pair(IntView(pN, {5, 6, 7})), pN));

  // A concatenation of (a, b) and (a, c) has columns a and b; writes to b of the second
  // view's rows are dropped.
  c7_IntProp pA("a"), pB("b"), pC("c");
  c7_View ab = (pA, pB), ac = (pA, pC);
  c7_Row rowAB, rowAC;
  pA(rowAB) = 1;
  pB(rowAB) = 2;
  pA(rowAC) = 1;
  pC(rowAC) = 3;
  ab.Add(rowAB);
  ac.Add(rowAC);
  c7_View concat = ab.Concat(ac);
  ASSERT_EQ(2, concat.NumProperties());
  EXPECT_EQ(pB.GetId(), concat.NthProperty(1).GetId());
  EXPECT_EQ((std::vector<int>{1, 1}), Ints(concat, pA));
  EXPECT_EQ((std::vector<int>{2, 0}), Ints(concat, pB));
  pB(concat[1]) = 9;
  pA(concat[1]) = 4;
  EXPECT_EQ((std::vector<int>{2, 0}), Ints(concat, pB));
  EXPECT_EQ(2, ac.NumProperties());
  EXPECT_EQ((std::vector<int>{4}), Ints(ac, pA));

  // A rename keeps the other columns and their positions; writing the new name writes
  // the old column.
  c7_StringProp pName("name"), pTitle("title");
  c7_View people = (pN, pName, pOther);
  c7_Row person;
  pName(person) = "ann";
  people.Add(person);
  c7_View renamed = people.Rename(pName, pTitle);
  ASSERT_EQ(3, renamed.NumProperties());
  EXPECT_EQ(pTitle.GetId(), renamed.NthProperty(1).GetId());
  EXPECT_EQ(-1, renamed.FindProperty(pName.GetId()));
  EXPECT_STREQ("ann", pTitle(renamed[0]));
  pTitle(renamed[0]) = "bob";
  EXPECT_STREQ("bob", pName(people[0]));

  // Map values 2, 2, 0; a write to row 1 changes parent row 2, seen in row 0 too.
  c7_View base = IntView(pN, {10, 11, 12});
  c7_View remap = base.RemapWith(IntView(c7_IntProp("m"), {2, 2, 0}));
  EXPECT_EQ((std::vector<int>{12, 12, 10}), Ints(remap, pN));
  pN(remap[1]) = 5;
  EXPECT_EQ((std::vector<int>{10, 11, 5}), Ints(base, pN));
  EXPECT_EQ((std::vector<int>{5, 5, 10}), Ints(remap, pN));
}

// Cells are computed on every read, so each viewer follows its inputs; a row an input no
// longer has reads as empty, and a write to it is dropped.
TEST(StructuralViewers, FollowTheirInputs) {
  c7_View parent = IntView(pN, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  c7_View open = parent.Slice(0, -1, -1);
  c7_View fixed = parent.Slice(2, 8, 2);
  c7_View remap = parent.RemapWith(IntView(c7_IntProp("m"), {9, 2, 5}));
  c7_View arg = IntView(pOther, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  c7_View pair = parent.Pair(arg);
  c7_View concat = parent.Concat(IntView(pN, {100, 101}));

  // The parent grows: a slice with an open limit grows with it, a fixed one stays.
  c7_Row row;
  pN(row) = 10;
  parent.Add(row);
  EXPECT_EQ((std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), Ints(open, pN));
  EXPECT_EQ((std::vector<int>{2, 4, 6}), Ints(fixed, pN));
  EXPECT_EQ(13, concat.GetSize());
  EXPECT_EQ(100, (int)pN(concat[11]));

  // The parent shrinks below the fixed limit: only rows the parent has are shown.
  parent.SetSize(5);
  EXPECT_EQ((std::vector<int>{2, 4}), Ints(fixed, pN));
  EXPECT_EQ((std::vector<int>{4, 3, 2, 1, 0}), Ints(open, pN));
  parent.SetSize(2);
  EXPECT_EQ(0, fixed.GetSize());
  // Remap values 9 and 5 now name no parent row.
  EXPECT_EQ((std::vector<int>{0, 0, 0}), Ints(remap, pN));
  pN(remap[0]) = 77;
  EXPECT_EQ((std::vector<int>{0, 1}), Ints(parent, pN));
  EXPECT_EQ((std::vector<int>{100, 101}), Ints(concat.Slice(2), pN));

  // The pair's argument shrinks below the parent: its columns read as empty there, and
  // writes to them are dropped.
  parent.SetSize(6);
  arg.SetSize(3);
  EXPECT_EQ((std::vector<int>{10, 11, 12, 0, 0, 0}), Ints(pair, pOther));
  pOther(pair[4]) = 5;
  EXPECT_EQ(3, arg.GetSize());
  pOther(pair[1]) = 21;
  EXPECT_EQ((std::vector<int>{10, 21, 12}), Ints(arg, pOther));
  // Inserting beyond the argument's end is refused; removing reaches as far as it goes.
  pN(row) = 50;
  pair.InsertAt(4, row);
  EXPECT_EQ(6, parent.GetSize());
  pair.InsertAt(1, row);
  EXPECT_EQ(7, parent.GetSize());
  EXPECT_EQ((std::vector<int>{10, 0, 21, 12}), Ints(arg, pOther));
  pair.RemoveAt(2, 4);
  EXPECT_EQ(3, parent.GetSize());
  EXPECT_EQ((std::vector<int>{10, 0}), Ints(arg, pOther));
  EXPECT_EQ((std::vector<int>{0, 50, 0}), Ints(pair, pN));

  // A concatenation's inputs change size both ways.
  c7_View second = IntView(pN, {7});
  c7_View both = parent.Concat(second);
  second.Add(row);
  parent.RemoveAt(0, 2);
  EXPECT_EQ((std::vector<int>{0, 7, 50}), Ints(both, pN));
  pN(both[2]) = 51;
  EXPECT_EQ((std::vector<int>{7, 51}), Ints(second, pN));
  second.SetSize(0);
  EXPECT_EQ((std::vector<int>{0}), Ints(both, pN));

  // A product follows both sizes; one that would pass INT_MAX rows stops there.
  c7_View wide, tall;
  wide.SetSize(50000);
  tall.SetSize(50000);
  // The last row, INT_MAX - 1, is parent row 42949 with argument row 33646.
  pN(wide[42949]) = 4;
  pOther(tall[33646]) = 6;
  pOther(tall[49999]) = 7;
  c7_View product = wide.Product(tall);
  EXPECT_EQ(INT_MAX, product.GetSize());
  EXPECT_EQ(4, (int)pN(product[INT_MAX - 1]));
  EXPECT_EQ(6, (int)pOther(product[INT_MAX - 1]));
  wide.SetSize(2);
  EXPECT_EQ(100000, product.GetSize());
  EXPECT_EQ(7, (int)pOther(product[99999]));
  tall.SetSize(0);
  EXPECT_EQ(0, product.GetSize());
}

// A join or a flattening whose result would pass INT_MAX rows stops there, at a cost in
// memory that follows its inputs, not its rows: 50000 rows of one key joined with 50000
// rows of the same key, and parent rows whose subviews hold nearly INT_MAX rows each.
TEST(GroupingViewers, ResultsThatWouldPassIntMaxRowsStopThere) {
  c7_IntProp pKey("key");
  c7_View left = (pKey, pN), right = (pKey, pOther);
  left.SetSize(50000);
  right.SetSize(50000);
  // Values in row order, so that the sort on all columns keeps each side's row order:
  // result row r is then left row r / 50000 with right row r % 50000.
  for (int i = 0; i < 50000; ++i) {
    pN(left[i]) = i;
    pOther(right[i]) = i;
  }
  for (bool outer : {false, true}) {
    SCOPED_TRACE(outer ? "outer" : "inner");
    c7_View join = left.Join(c7_View(pKey), right, outer);
    ASSERT_EQ(INT_MAX, join.GetSize());
    const int rows[] = {INT_MAX - 1, 1234567890, 50000, 49999, 1, 0, 50001, INT_MAX - 1, 7};
    for (int row : rows) {
      SCOPED_TRACE(row);
      EXPECT_EQ(row / 50000, (int)pN(join[row]));
      EXPECT_EQ(row % 50000, (int)pOther(join[row]));
    }
  }

  c7_ViewProp pSub("sub");
  c7_View owners = (pN, pSub);
  owners.SetSize(3);  // the last one's subview stays empty
  for (int i = 0; i < 2; ++i) {
    pN(owners[i]) = 10 + i;
    c7_View sub = pSub(owners[i]);
    sub.AddProperty(pOther);
    sub.SetSize(INT_MAX - 5);
  }
  for (bool outer : {false, true}) {
    SCOPED_TRACE(outer ? "outer" : "inner");
    c7_View flat = owners.JoinProp(pSub, outer);
    ASSERT_EQ(INT_MAX, flat.GetSize());
    EXPECT_EQ(10, (int)pN(flat[INT_MAX - 6]));
    EXPECT_EQ(11, (int)pN(flat[INT_MAX - 5]));
    EXPECT_EQ(11, (int)pN(flat[INT_MAX - 1]));
    EXPECT_EQ(10, (int)pN(flat[0]));
  }
}

// A view given as its own argument: each viewer reads it twice over, and a pair, whose
// two sides are then one table, changes that table once per insert or removal.
TEST(StructuralViewers, AViewAsItsOwnArgument) {
  c7_View v = IntView(pN, {0, 2, 1});
  struct Case {
    const char* what;
    c7_View result;
    std::vector<int> rows;
  };
  const Case cases[] = {
      {"concat", v.Concat(v), {0, 2, 1, 0, 2, 1}},
      {"pair", v.Pair(v), {0, 2, 1}},
      {"product", v.Product(v), {0, 0, 0, 2, 2, 2, 1, 1, 1}},
      {"remap by its own values", v.RemapWith(v), {0, 1, 2}},
      {"join", v.Join(c7_View(pN), v), {0, 1, 2}},
      {"union", v.Union(v), {0, 1, 2}},
      {"intersect", v.Intersect(v), {0, 1, 2}},
      {"different", v.Different(v), {}},
      {"minus", v.Minus(v), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rows, Ints(c.result, pN));
  }

  c7_View pair = v.Pair(v);
  pair.Add(pN[5]);
  pair.InsertAt(0, pair[3]);
  EXPECT_EQ((std::vector<int>{5, 0, 2, 1, 5}), Ints(v, pN));
  pair.RemoveAt(1, 2);
  EXPECT_EQ((std::vector<int>{5, 1, 5}), Ints(v, pN));
  EXPECT_EQ((std::vector<int>{5, 1, 5}), Ints(pair, pN));
}

// With no key properties every row has the same key: one group of all rows, and a join
// that pairs every row with every other row, in sorted order.
TEST(GroupingViewers, AnEmptyKeyListMakesAllRowsEqual) {
  c7_View v = IntView(pN, {2, 1, 2});
  c7_IntProp pCount("count");
  c7_View counts = v.Counts(c7_View(), pCount);
  ASSERT_EQ(1, counts.NumProperties());
  EXPECT_EQ((std::vector<int>{3}), Ints(counts, pCount));

  c7_ViewProp pGroup("group");
  c7_View groups = v.GroupBy(c7_View(), pGroup);
  ASSERT_EQ(1, groups.GetSize());
  EXPECT_EQ((std::vector<int>{1, 2, 2}), Ints(pGroup(groups[0]), pN));

  c7_View join = v.Join(c7_View(), IntView(pOther, {8, 7}));
  EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 2, 2}), Ints(join, pN));
  EXPECT_EQ((std::vector<int>{7, 8, 7, 8, 7, 8}), Ints(join, pOther));

  // A view without columns has one distinct row when it has rows.
  c7_View bare;
  bare.SetSize(3);
  EXPECT_EQ(1, bare.Unique().GetSize());
  EXPECT_EQ(0, c7_View().Unique().GetSize());
}

// Only a slice of step 1 takes row changes; its window keeps its first row and its
// limit moves with the change.
TEST(StructuralViewers, RowChangesThroughSlices) {
  c7_View parent = IntView(pN, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  c7_View window = parent.Slice(3, 6, 1);
  c7_Row row;
  pN(row) = -1;
  window.InsertAt(1, row, 2);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, -1, -1, 4, 5, 6, 7, 8, 9}), Ints(parent, pN));
  EXPECT_EQ((std::vector<int>{3, -1, -1, 4, 5}), Ints(window, pN));
  window.RemoveAt(0, 3);
  EXPECT_EQ((std::vector<int>{4, 5}), Ints(window, pN));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 5, 6, 7, 8, 9}), Ints(parent, pN));
  // Writes go to the parent's row.
  pN(window[1]) = 55;
  EXPECT_EQ(55, (int)pN(parent[4]));

  // Any other step, step 0 included, refuses; so does a position outside the slice.
  for (int step : {2, -1, 0}) {
    SCOPED_TRACE(step);
    c7_View slice = parent.Slice(0, 4, step);
    slice.InsertAt(0, row);
    slice.RemoveAt(0);
    EXPECT_EQ(9, parent.GetSize());
  }
  window.InsertAt(3, row);
  window.RemoveAt(1, 2);
  EXPECT_EQ(9, parent.GetSize());
  // An empty slice that starts beyond the parent's end has no place to insert.
  c7_View beyond = parent.Slice(12, -1, 1);
  beyond.InsertAt(0, row);
  EXPECT_EQ(9, parent.GetSize());

  // A fixed limit past a shrunken parent: inserts and removals still keep to the
  // parent's rows.
  c7_View most = parent.Slice(7, 20, 1);
  parent.SetSize(8);
  EXPECT_EQ(1, most.GetSize());
  most.InsertAt(1, row);
  EXPECT_EQ((std::vector<int>{8, -1}), Ints(most, pN));
  most.RemoveAt(0, 2);
  EXPECT_EQ(0, most.GetSize());
  EXPECT_EQ(7, parent.GetSize());
}

// Custom views stack with each other, with sorted and filtered views, over stored views
// of an open datafile and over subviews.
TEST(StructuralViewers, Stacking) {
  // Sort and filter over custom views.
  c7_View parent = IntView(pN, {5, 1, 4});
  c7_View more = IntView(pN, {3, 1});
  c7_View sorted = parent.Concat(more).Sort();
  EXPECT_EQ((std::vector<int>{1, 1, 3, 4, 5}), Ints(sorted, pN));
  EXPECT_EQ((std::vector<int>{1, 1}), Ints(parent.Concat(more).Select(pN[1]), pN));
  // A write through the custom view is announced to the sorted view over it.
  c7_View concat = parent.Concat(more);
  c7_View byValue = concat.Sort();
  pN(concat[0]) = 0;
  EXPECT_EQ((std::vector<int>{0, 1, 1, 3, 4}), Ints(byValue, pN));
  // A change of its inputs that alters its size is caught up with.
  more.Add(pN[9]);
  EXPECT_EQ((std::vector<int>{0, 1, 1, 3, 4, 9}), Ints(byValue, pN));
  // A custom view over a sorted one, and a slice of a slice.
  EXPECT_EQ((std::vector<int>{9, 3, 1}), Ints(byValue.Slice(1, -1, -2), pN));
  EXPECT_EQ((std::vector<int>{3, 9}), Ints(byValue.Slice(1).Slice(2, -1, 2), pN));

  // Over a subview: writes land in the nested table.
  c7_ViewProp pSub("sub");
  c7_View owner(pSub);
  owner.SetSize(1);
  c7_View nested = pSub(owner[0]);
  nested.InsertAt(0, IntView(pN, {1, 2, 3}));
  c7_View inner = c7_View(pSub(owner[0])).Slice(1).Rename(pN, pOther);
  EXPECT_EQ((std::vector<int>{2, 3}), Ints(inner, pOther));
  pOther(inner[0]) = 20;
  EXPECT_EQ((std::vector<int>{1, 20, 3}), Ints(c7_View(pSub(owner[0])), pN));

  // A subview column read through a custom view gives the nested table itself.
  c7_View doubled = owner.Concat(owner);
  c7_View through = pSub(doubled[1]);
  EXPECT_EQ(nested._seq, through._seq);

  // Over a stored view of an open datafile: cells are read in place from the mapping.
  dv7test::TempDir dir;
  std::string path = dir.File("custom.dat");
  const char* kLong = "a string long enough to be looked at where it lies";
  {
    c7_Storage storage(path.c_str(), 1);
    c7_View people = storage.GetAs("people[name:S,n:I]");
    c7_StringProp pName("name");
    for (int i = 0; i < 4; ++i) {
      c7_Row person;
      pName(person) = kLong;
      pN(person) = i;
      people.Add(person);
    }
    ASSERT_TRUE(storage.Commit());
  }
  c7_Storage storage(path.c_str(), 0);
  c7_View people = storage.View("people");
  c7_View view = people.Slice(0, -1, -1).Concat(people);
  ASSERT_EQ(8, view.GetSize());
  EXPECT_EQ((std::vector<int>{3, 2, 1, 0, 0, 1, 2, 3}), Ints(view, pN));
  const c7_Strategy& file = *storage.Strategy();
  for (int r = 0; r < view.GetSize(); ++r) {
    c7_Bytes cell;
    ASSERT_TRUE(view.GetItem(r, 0, cell));
    EXPECT_STREQ(kLong, (const char*)cell.Contents());
    EXPECT_GE(cell.Contents(), file.MapStart());
    EXPECT_LE(cell.Contents() + cell.Size(), file.MapStart() + file.MappedLength());
  }
}

}  // namespace

// Computed views: the frame that wraps a custom viewer into a view.

#include "engine/custom.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dv7.h"
#include "support/views.h"

namespace {

using dv7test::Ints;
using dv7test::IntView;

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
    EXPECT_EQ((std::vector<std::string>{"row0", "row1", "", "row3"}),
              dv7test::Strings(view, pText));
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
  // Count 0: the key is known to be absent, even where a row would match.
  viewer->SetLookup(2, 0);
  EXPECT_EQ(-1, view.Find(pN[20]));
  // A negative first: the viewer cannot help, the whole range is scanned.
  viewer->SetLookup(-1, 0);
  EXPECT_EQ(2, view.Find(pN[20]));
  EXPECT_FALSE(calls.outside);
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

}  // namespace

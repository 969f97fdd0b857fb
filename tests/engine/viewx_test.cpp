// The sequence base: column lookup and its map, row operations through the handlers,
// dependents and change notification, and partial access to byte cells.

#include "dv7.h"

#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "engine/derived.h"
#include "engine/format.h"
#include "engine/handler.h"
#include "engine/viewx.h"
#include "support/views.h"

namespace {

using dv7test::Ints;
using dv7test::Strings;

typedef std::vector<std::string> Log;

// A column kept as one std::string per row.  It keeps no byte columns, so partial
// access to its cells takes the whole-value road, and it notes in a log when it changes.
class MemHandler : public c7_Handler {
 public:
  MemHandler(const c7_Property& prop, Log* log) : c7_Handler(prop), _log(log) {}

  int ItemSize(int index) override { return (int)_values[index].size(); }
  const void* Get(int index, int& length) override {
    length = (int)_values[index].size();
    return _values[index].data();
  }
  void Set(int index, const c7_Bytes& value) override {
    Note();
    _values[index] = Text(value);
  }
  void Insert(int index, const c7_Bytes& value, int count) override {
    Note();
    _values.insert(_values.begin() + index, count, Text(value));
  }
  void Remove(int index, int count) override {
    Note();
    _values.erase(_values.begin() + index, _values.begin() + index + count);
  }

  std::vector<std::string> _values;

 private:
  static std::string Text(const c7_Bytes& value) {
    return std::string((const char*)value.Contents(), value.Size());
  }
  // One entry per change, however many handler calls it takes (a move is two).
  void Note() {
    if (_log != nullptr && (_log->empty() || _log->back() != "change"))
      _log->push_back("change");
  }
  Log* _log;
};

// A table of MemHandlers.  It can narrow searches to a fixed range and reports its
// destruction.
class TestSeq : public c7_Sequence {
 public:
  explicit TestSeq(Log* log = nullptr, bool* destroyed = nullptr)
      : _log(log), _destroyed(destroyed) {}
  ~TestSeq() override {
    for (c7_Handler* handler : _handlers) delete handler;
    if (_destroyed != nullptr) *_destroyed = true;
  }

  int NumRows() const override { return _rows; }
  int NumHandlers() const override { return (int)_handlers.size(); }
  c7_Handler& NthHandler(int column) const override { return *_handlers[column]; }
  const c7_Sequence* HandlerContext(int) const override { return this; }
  int AddHandler(c7_Handler* handler) override {
    _handlers.push_back(handler);
    return (int)_handlers.size() - 1;
  }
  c7_Handler* CreateHandler(const c7_Property& prop) override {
    return new MemHandler(prop, _log);
  }
  void SetNumRows(int count) override { _rows = count; }
  bool RestrictSearch(c7_Cursor, int& pos, int& count) override {
    if (_restrictFirst < 0) return true;
    if (_restrictCount == 0) return false;
    pos = _restrictFirst;
    count = _restrictCount;
    return true;
  }

  MemHandler& Column(int i) { return *(MemHandler*)_handlers[i]; }

  int _restrictFirst = -1;
  int _restrictCount = 0;

 private:
  std::vector<c7_Handler*> _handlers;
  int _rows = 0;
  Log* _log;
  bool* _destroyed;
};

// What a dependent heard in one PreChange.
struct Heard {
  int type, index, count, propId;
  bool hasCursor, hasBytes;
};

// A dependent that lends its parent's columns (rows optionally in reverse order), logs
// what it hears and passes each change on to its own dependents, as derived views do.
class Listener : public c7_Sequence {
 public:
  Listener(c7_Sequence& parent, const char* name, Log* log, bool reversed = false)
      : _parent(parent), _name(name), _log(log), _reversed(reversed) {
    parent.Attach(this);
  }
  ~Listener() override { _parent.Detach(this); }

  int RemapIndex(int index, const c7_Sequence* seq) const override {
    if (seq == this) return index;
    return _parent.RemapIndex(_reversed ? NumRows() - 1 - index : index, seq);
  }
  int NumRows() const override { return _parent.NumRows(); }
  int NumHandlers() const override { return _parent.NumHandlers(); }
  c7_Handler& NthHandler(int column) const override { return _parent.NthHandler(column); }
  const c7_Sequence* HandlerContext(int column) const override {
    return _parent.HandlerContext(column);
  }
  int AddHandler(c7_Handler* handler) override { return _parent.AddHandler(handler); }
  c7_Handler* CreateHandler(const c7_Property& prop) override {
    return _parent.CreateHandler(prop);
  }
  void SetNumRows(int count) override { _parent.SetNumRows(count); }
  bool Get(int index, int propId, c7_Bytes& out) override {
    return _parent.Get(RemapIndex(index, &_parent), propId, out);
  }

  c7_Notifier* PreChange(c7_Notifier& change) override {
    if (_log != nullptr) _log->push_back(_name + " before");
    _heard.push_back(Heard{change.Kind(), change.Index(), change.Count(), change.PropId(),
                           change.Source() != nullptr, change.Value() != nullptr});
    if (GetDependencies() == nullptr) return nullptr;
    c7_Notifier* own = new c7_Notifier(this);
    c7_DerivedSeq::StartAsCopy(*own, change, _noSource);
    return own;
  }
  void PostChange(c7_Notifier&) override {
    if (_log != nullptr) _log->push_back(_name + " after");
  }

  std::vector<Heard> _heard;

 private:
  c7_Sequence& _parent;
  std::string _name;
  Log* _log;
  bool _reversed;
  c7_Cursor _noSource;
};

std::string BytesOf(const c7_Bytes& bytes) {
  return std::string((const char*)bytes.Contents(), bytes.Size());
}

c7_Bytes BytesFor(const std::string& text) { return c7_Bytes(text.data(), (int)text.size()); }

void ExpectOneEntryPerRow(TestSeq& seq) {
  for (int i = 0; i < seq.NumHandlers(); ++i)
    EXPECT_EQ((size_t)seq.NumRows(), seq.Column(i)._values.size()) << "column " << i;
}

/////////////////////////////////////////////////////////////////////////////
// Column lookup

TEST(PropertyMap, GrowsToTheNextMultipleOfEightAboveTheId) {
  c7_Property::CleanupInternalData();  // ids 0..16 below are then exactly those numbers
  std::vector<c7_IntProp> props;
  for (int i = 0; i <= 16; ++i) props.emplace_back(("map" + std::to_string(i)).c_str());
  ASSERT_EQ(16, props[16].GetId());

  c7_View view;
  view.AddProperty(props[16]);
  view.AddProperty(props[13]);
  view.AddProperty(props[2]);
  c7_Sequence& seq = *view._seq;
  EXPECT_EQ(0, c7_SequenceLayout::PropMapSize(seq));  // adding columns leaves the map alone

  EXPECT_EQ(1, view.FindProperty(13));
  EXPECT_EQ(16, c7_SequenceLayout::PropMapSize(seq));
  EXPECT_EQ(0, view.FindProperty(16));
  EXPECT_EQ(24, c7_SequenceLayout::PropMapSize(seq));
  EXPECT_EQ(-1, view.FindProperty(5));
  EXPECT_EQ(-1, view.FindProperty(40));  // a miss never grows the map
  EXPECT_EQ(24, c7_SequenceLayout::PropMapSize(seq));
  EXPECT_EQ(2, view.FindProperty(2));
  EXPECT_EQ(1, view.FindProperty(13));  // answered from the map
  EXPECT_EQ(-1, view.FindProperty(-3));

  seq.ClearCache();
  EXPECT_EQ(0, c7_SequenceLayout::PropMapSize(seq));
  EXPECT_EQ(1, view.FindProperty(13));
  EXPECT_EQ(16, c7_SequenceLayout::PropMapSize(seq));
  props.clear();
  c7_Property::CleanupInternalData();
}

TEST(PropertyMap, ColumnsAddedLaterAreFoundAfterAMiss) {
  c7_IntProp pLate("late.col");
  c7_View view;
  EXPECT_EQ(-1, view.FindProperty(pLate.GetId()));
  view.SetSize(2);
  pLate(view[1]) = 3;
  EXPECT_EQ(0, view.FindProperty(pLate.GetId()));
  EXPECT_EQ(3, (int)pLate(view[1]));
}

/////////////////////////////////////////////////////////////////////////////
// Row operations through the handlers

TEST(RowOps, MovePutsTheRowBeforeTheRowAtTheTarget) {
  c7_StringProp pName("mv.name");
  c7_IntProp pNum("mv.num");
  struct {
    int from, to;
    const char* expected;
  } cases[] = {
      {0, 2, "BACD"}, {2, 0, "CABD"}, {1, 1, "ABCD"},
      {0, 4, "BCDA"}, {3, 0, "DABC"}, {1, 3, "ACBD"},
  };
  for (auto& c : cases) {
    c7_View view;
    for (int i = 0; i < 4; ++i) {
      c7_Row row;
      char name[2] = {(char)('A' + i), 0};
      pName(row) = name;
      pNum(row) = i;
      view.Add(row);
    }
    view._seq->Move(c.from, c.to);
    std::string names;
    for (int i = 0; i < 4; ++i) {
      names += (const char*)pName(view[i]);
      EXPECT_EQ(names.back() - 'A', (int)pNum(view[i])) << "all columns move together";
    }
    EXPECT_EQ(c.expected, names) << "Move(" << c.from << ", " << c.to << ")";
  }
}

// Inserting or setting a row that brings a new column gives that column exactly one
// entry per row, defaults everywhere but the new rows.
TEST(RowOps, NewColumnsFromRowsGetOneEntryPerRow) {
  c7_IntProp pA("new.a");
  c7_StringProp pB("new.b");
  c7_IntProp pC("new.c");
  TestSeq* seq = new TestSeq;
  c7_View view(seq);
  view.SetSize(3);
  EXPECT_EQ(3, view.GetSize());
  EXPECT_EQ(0, view.NumProperties());
  pA(view[0]) = 1;
  ExpectOneEntryPerRow(*seq);

  c7_Row row;
  pA(row) = 7;
  pB(row) = "seven";
  view.InsertAt(1, row, 2);
  ASSERT_EQ(2, view.NumProperties());
  ExpectOneEntryPerRow(*seq);
  EXPECT_EQ((std::vector<int>{1, 7, 7, 0, 0}), Ints(view, pA));
  EXPECT_EQ((std::vector<std::string>{"", "seven", "seven", "", ""}), Strings(view, pB));

  c7_Row other;
  pC(other) = 9;
  view.SetAt(4, other);  // adds c; a and b of row 4 take their defaults
  ExpectOneEntryPerRow(*seq);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 9}), Ints(view, pC));
  EXPECT_EQ(0, (int)pA(view[4]));

  view.InsertAt(0, c7_Row(), 1);  // a row without columns inserts defaults everywhere
  ExpectOneEntryPerRow(*seq);
  EXPECT_EQ((std::vector<int>{0, 1, 7, 7, 0, 0}), Ints(view, pA));
  view.InsertAt(0, c7_Row(), 0);
  EXPECT_EQ(6, view.GetSize());
  view.RemoveAt(1, 3);
  ExpectOneEntryPerRow(*seq);
  EXPECT_EQ((std::vector<int>{0, 0, 0}), Ints(view, pA));
  EXPECT_EQ((std::vector<int>{0, 0, 9}), Ints(view, pC));
}

// Two source columns with one id (as a hand-built table can have) fill one column once.
TEST(RowOps, DuplicateSourceColumnsFillTheirColumnOnce) {
  c7_IntProp pA("dup.a");
  c7_IntProp pB("dup.b");
  TestSeq* source = new TestSeq;
  c7_View sourceView(source);
  sourceView.SetSize(1);
  sourceView.AddProperty(pA);
  source->AddHandler(new MemHandler(pA, nullptr));
  source->Column(1)._values.resize(1);
  source->AddHandler(new MemHandler(pB, nullptr));
  source->Column(2)._values.resize(1);
  pA(sourceView[0]) = 4;

  TestSeq* target = new TestSeq;
  c7_View targetView(target);
  targetView.InsertAt(0, sourceView[0], 2);
  targetView.SetAt(1, sourceView[0]);
  ASSERT_EQ(2, targetView.NumProperties());
  ExpectOneEntryPerRow(*target);
  EXPECT_EQ((std::vector<int>{4, 4}), Ints(targetView, pA));
}

TEST(RowOps, RowsCopiedWithinOneViewKeepTheirValues) {
  c7_StringProp pName("self.name");
  c7_IntProp pNum("self.num");
  c7_View view;
  for (int i = 0; i < 3; ++i) {
    c7_Row row;
    pName(row) = std::string(30 + i, (char)('a' + i)).c_str();  // longer than inline
    pNum(row) = 100 + i;
    view.Add(row);
  }
  view.InsertAt(0, view[2], 2);
  view.SetAt(4, view[0]);
  EXPECT_EQ((std::vector<int>{102, 102, 100, 101, 102}), Ints(view, pNum));
  EXPECT_EQ(std::string(32, 'c'), Strings(view, pName)[4]);
  EXPECT_EQ(std::string(30, 'a'), Strings(view, pName)[2]);
}

TEST(RowOps, SubviewsInsertedFromARowAreCopiedPerRow) {
  c7_ViewProp pSub("ins.sub");
  c7_IntProp pVal("ins.val");
  c7_View inner(pVal);
  inner.Add(pVal[1]);
  inner.Add(pVal[2]);
  c7_Row row;
  pSub(row) = inner;

  c7_View view;
  view.InsertAt(0, row, 2);
  ASSERT_EQ(2, view.GetSize());
  c7_View first = pSub(view[0]);
  c7_View second = pSub(view[1]);
  EXPECT_NE(first._seq, second._seq);
  pVal(first[0]) = 10;
  EXPECT_EQ((std::vector<int>{10, 2}), Ints(first, pVal));
  EXPECT_EQ((std::vector<int>{1, 2}), Ints(second, pVal));

  // A row inserted before itself: its subview is read before the entries move.
  view.InsertAt(0, view[1], 1);
  c7_View copied = pSub(view[0]);
  EXPECT_EQ((std::vector<int>{1, 2}), Ints(copied, pVal));
  EXPECT_EQ((std::vector<int>{10, 2}), Ints(c7_View(pSub(view[1])), pVal));
}

TEST(RowOps, CompareRunsOverThisSequencesColumns) {
  c7_IntProp pX("seqcmp.x");
  c7_StringProp pS("seqcmp.s");
  c7_View view;
  c7_Row row;
  pX(row) = 2;
  pS(row) = "b";
  view.Add(row);
  c7_Sequence& seq = *view._seq;
  struct {
    int x;
    const char* s;
    int sign;
  } cases[] = {{2, "b", 0},  {2, "B", 0},  {1, "z", +1},
               {3, "a", -1}, {2, "a", +1}, {2, "c", -1}};
  for (auto& c : cases) {
    c7_Row key;
    pX(key) = c.x;
    pS(key) = c.s;
    int diff = seq.Compare(0, &key);
    EXPECT_EQ(c.sign, (diff > 0) - (diff < 0)) << c.x << " " << c.s;
  }
  c7_Row onlyS;
  pS(onlyS) = "b";
  EXPECT_GT(seq.Compare(0, &onlyS), 0);  // the key's missing x counts as 0
}

TEST(RowOps, TempBufferCopiesTextsEvenFromItself) {
  c7_View view;
  c7_Sequence& seq = *view._seq;
  const char* hello = seq.UseTempBuffer("hello, world");
  EXPECT_STREQ("hello, world", hello);
  const char* world = seq.UseTempBuffer(hello + 7);
  EXPECT_STREQ("world", world);
  EXPECT_EQ(&seq.Buffer(), &seq.Buffer());
  EXPECT_STREQ("", seq.UseTempBuffer(nullptr));
}

/////////////////////////////////////////////////////////////////////////////
// Dependents and notification

TEST(Dependencies, RemoveFillsTheGapWithTheLastEntry) {
  c7_Dependencies deps;
  c7_Sequence* a = (c7_Sequence*)0x10;
  c7_Sequence* b = (c7_Sequence*)0x20;
  c7_Sequence* c = (c7_Sequence*)0x30;
  deps.Add(a);
  deps.Add(b);
  deps.Add(c);
  EXPECT_TRUE(deps.Remove(a));
  ASSERT_EQ(2, deps._entries.GetSize());
  EXPECT_EQ(c, deps._entries.GetAt(0));
  EXPECT_EQ(b, deps._entries.GetAt(1));
  EXPECT_TRUE(deps.Remove(a));  // not there: nothing changes
  EXPECT_EQ(2, deps._entries.GetSize());
  EXPECT_TRUE(deps.Remove(b));
  EXPECT_FALSE(deps.Remove(c));
  EXPECT_EQ(0, deps._entries.GetSize());
}

TEST(Dependencies, ADependentKeepsItsParentAliveUntilItLeaves) {
  bool destroyed = false;
  TestSeq* parent = new TestSeq(nullptr, &destroyed);
  c7_View parentView(parent);
  c7_View* dependentView = new c7_View(new Listener(*parent, "A", nullptr));
  EXPECT_EQ(2, parent->NumRefs());
  ASSERT_NE(nullptr, parent->GetDependencies());
  EXPECT_EQ(1, parent->GetDependencies()->_entries.GetSize());

  c7_View second(new Listener(*parent, "B", nullptr));
  EXPECT_EQ(3, parent->NumRefs());
  second = c7_View();
  EXPECT_EQ(2, parent->NumRefs());

  parentView = c7_View();  // only the dependent holds the parent now
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(1, parent->NumRefs());
  delete dependentView;  // the last dependent leaves: list gone, parent destroyed
  EXPECT_TRUE(destroyed);
}

TEST(Dependencies, DetachingTheLastDependentDropsTheList) {
  TestSeq* parent = new TestSeq;
  c7_View parentView(parent);
  {
    c7_View dependent(new Listener(*parent, "A", nullptr));
    EXPECT_NE(nullptr, parent->GetDependencies());
  }
  EXPECT_EQ(nullptr, parent->GetDependencies());
  EXPECT_EQ(1, parent->NumRefs());
}

// Each kind of change reaches a chain of dependents as: A before, B before, the change,
// A after, B after; both hear the same kind and arguments.
TEST(Notification, ChainsHearEveryChangeBeforeAndAfter) {
  c7_IntProp pX("note.x");
  struct Case {
    const char* name;
    void (*apply)(c7_View& view, const c7_IntProp& prop);
    int type, index, count;
    bool hasCursor, hasBytes;
  } cases[] = {
      {"set cell", [](c7_View& v, const c7_IntProp& p) { p(v[1]) = 5; }, c7_Notifier::kSet, 1,
       0, false, true},
      {"set row", [](c7_View& v, const c7_IntProp& p) { v.SetAt(2, p[4]); },
       c7_Notifier::kSetAt, 2, 0, true, false},
      {"insert", [](c7_View& v, const c7_IntProp& p) { v.InsertAt(1, p[4], 2); },
       c7_Notifier::kInsertAt, 1, 2, true, false},
      {"remove", [](c7_View& v, const c7_IntProp&) { v.RemoveAt(0, 2); },
       c7_Notifier::kRemoveAt, 0, 2, false, false},
      {"move", [](c7_View& v, const c7_IntProp&) { v._seq->Move(0, 2); }, c7_Notifier::kMove, 0,
       2, false, false},
      {"grow", [](c7_View& v, const c7_IntProp&) { v.SetSize(5); }, c7_Notifier::kInsertAt, 3,
       2, true, false},
      {"shrink", [](c7_View& v, const c7_IntProp&) { v.SetSize(1); }, c7_Notifier::kRemoveAt, 1,
       2, false, false},
  };
  for (const Case& c : cases) {
    Log log;
    TestSeq* parent = new TestSeq(&log);
    c7_View view(parent);
    view.SetSize(3);
    view.AddProperty(pX);
    Listener* a = new Listener(*parent, "A", &log);
    c7_View aView(a);
    Listener* b = new Listener(*a, "B", &log);
    c7_View bView(b);
    log.clear();

    c.apply(view, pX);
    EXPECT_EQ((Log{"A before", "B before", "change", "A after", "B after"}), log) << c.name;
    for (Listener* who : {a, b}) {
      ASSERT_EQ(1u, who->_heard.size()) << c.name;
      const Heard& h = who->_heard[0];
      EXPECT_EQ(c.type, h.type) << c.name;
      EXPECT_EQ(c.index, h.index) << c.name;
      EXPECT_EQ(c.count, h.count) << c.name;
      EXPECT_EQ(c.hasCursor, h.hasCursor) << c.name;
      EXPECT_EQ(c.hasBytes, h.hasBytes) << c.name;
      if (c.type == c7_Notifier::kSet) {
        EXPECT_EQ(pX.GetId(), h.propId) << c.name;
      }
    }
  }
}

// Siblings hear in the order they attached; a sibling's own dependents hear right after
// it in both rounds.
TEST(Notification, SiblingsAndTheirDependentsKeepTheirOrder) {
  c7_IntProp pX("sib.x");
  Log log;
  TestSeq* parent = new TestSeq(&log);
  c7_View view(parent);
  view.SetSize(2);
  view.AddProperty(pX);
  c7_View first(new Listener(*parent, "A1", &log));
  c7_View nested(new Listener(*first._seq, "B", &log));
  c7_View second(new Listener(*parent, "A2", &log));
  c7_View third(new Listener(*parent, "A3", &log));
  c7_View deep(new Listener(*third._seq, "C", &log));
  log.clear();
  pX(view[0]) = 1;
  EXPECT_EQ((Log{"A1 before", "B before", "A2 before", "A3 before", "C before", "change",
                 "A1 after", "B after", "A2 after", "A3 after", "C after"}),
            log);
}

TEST(Notification, DependentsSeeTheOldValueBeforeAndTheNewAfter) {
  c7_IntProp pX("seen.x");
  c7_View view;
  view.Add(pX[1]);

  struct Watcher : Listener {
    Watcher(c7_Sequence& parent, const c7_IntProp& prop, c7_View& view)
        : Listener(parent, "W", nullptr), _prop(prop), _view(view) {}
    c7_Notifier* PreChange(c7_Notifier& change) override {
      _seen.push_back(_prop(_view[0]));
      return Listener::PreChange(change);
    }
    void PostChange(c7_Notifier&) override { _seen.push_back(_prop(_view[0])); }
    const c7_IntProp& _prop;
    c7_View& _view;
    std::vector<int> _seen;
  };
  Watcher* watcher = new Watcher(*view._seq, pX, view);
  c7_View held(watcher);
  pX(view[0]) = 2;
  view.SetAt(0, pX[3]);
  EXPECT_EQ((std::vector<int>{1, 2, 2, 3}), watcher->_seen);
}

TEST(Notification, ColumnlessResizeIsNotAnnounced) {
  TestSeq* parent = new TestSeq;
  c7_View view(parent);
  Listener* a = new Listener(*parent, "A", nullptr);
  c7_View aView(a);
  view.SetSize(5);
  EXPECT_EQ(5, view.GetSize());
  EXPECT_TRUE(a->_heard.empty());
  view.SetSize(5);  // with a column, but no change of size: nothing either
  c7_IntProp pX("quiet.x");
  view.AddProperty(pX);
  view.SetSize(5);
  EXPECT_TRUE(a->_heard.empty());
}

/////////////////////////////////////////////////////////////////////////////
// Searches that depend on the sequence

TEST(SequenceSearch, KeyedSequencesNarrowFind) {
  c7_IntProp pX("keyed.x");
  TestSeq* seq = new TestSeq;
  c7_View view(seq);
  for (int i = 0; i < 10; ++i) view.Add(pX[1]);
  EXPECT_EQ(0, view.Find(pX[1]));
  seq->_restrictFirst = 5;
  seq->_restrictCount = 3;
  EXPECT_EQ(5, view.Find(pX[1]));
  int pos = 0, count = 10;
  EXPECT_EQ(0, view.RestrictSearch(pX[1], pos, count));
  EXPECT_EQ(5, pos);
  EXPECT_EQ(3, count);
  seq->_restrictCount = 0;  // the key is known to be absent
  EXPECT_EQ(-1, view.Find(pX[1]));
  EXPECT_EQ(-1, view.RestrictSearch(pX[1], pos, count));
  // A range that runs past the view is cut to it.
  seq->_restrictFirst = 8;
  seq->_restrictCount = 50;
  EXPECT_EQ(8, view.Find(pX[1], 0));
  EXPECT_EQ(-1, view.Find(pX[2], 0));
}

TEST(SequenceSearch, GetIndexOfTranslatesRowsOfDerivedViews) {
  c7_IntProp pX("derived.x");
  c7_View view;
  for (int i = 0; i < 4; ++i) view.Add(pX[i * 10]);
  c7_View reversed(new Listener(*view._seq, "R", nullptr, true));
  EXPECT_EQ(30, (int)pX(reversed[0]));
  EXPECT_EQ(3, view.GetIndexOf(reversed[0]));
  EXPECT_EQ(1, view.GetIndexOf(reversed[2]));
  EXPECT_EQ(-1, reversed.GetIndexOf(view[0]));  // the base does not know its dependents
  EXPECT_EQ(2, view.Find(reversed[1]));
}

TEST(SequenceSearch, RowsOfASortedViewMapBackToTheirPositions) {
  c7_IntProp pX("sorted.x");
  c7_View view;
  for (int value : {30, 10, 20}) view.Add(pX[value]);
  c7_View sorted = view.Sort();
  ASSERT_EQ((std::vector<int>{10, 20, 30}), Ints(sorted, pX));
  EXPECT_EQ(1, view.GetIndexOf(sorted[0]));
  EXPECT_EQ(2, view.GetIndexOf(sorted[1]));
  EXPECT_EQ(0, view.GetIndexOf(sorted[2]));
  c7_View unrelated = view.Duplicate();
  EXPECT_EQ(-1, unrelated.GetIndexOf(sorted[0]));
}

// Inserting a view that follows this one: the rows are taken as they were, not as the
// follower sees them while blank rows are being made.
TEST(SequenceSearch, InsertingADerivedViewOfItselfCopiesItsRowsFirst) {
  c7_IntProp pX("follow.x");
  c7_View view;
  for (int value : {3, 1, 2}) view.Add(pX[value]);
  c7_View sorted = view.Sort();
  view.InsertAt(1, sorted);
  EXPECT_EQ((std::vector<int>{3, 1, 2, 3, 1, 2}), Ints(view, pX));
  EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 3, 3}), Ints(sorted, pX));

  // Single rows of the follower, with more than one column, read before they move.
  c7_StringProp pName("follow.name");
  c7_View named;
  for (int value : {30, 10, 20}) {
    c7_Row row;
    pX(row) = value;
    pName(row) = std::to_string(value).c_str();
    named.Add(row);
  }
  c7_View byValue = named.Sort();
  named.InsertAt(0, byValue[0]);
  named.SetAt(3, byValue[3]);
  EXPECT_EQ((std::vector<int>{10, 30, 10, 30}), Ints(named, pX));
  EXPECT_EQ((std::vector<std::string>{"10", "30", "10", "30"}), Strings(named, pName));
}

/////////////////////////////////////////////////////////////////////////////
// Partial access to byte cells

const char kTen[] = "abcdefghij";

// Runs each case on a byte column of an in-memory table (through its byte columns) and
// on a table of MemHandlers (through whole values); both must agree.  '?' in an
// expected result marks bytes whose content is left open.
struct ModifyCase {
  std::string before;
  std::string data;
  int offset, diff;
  std::string after;
};

const ModifyCase kModifyCases[] = {
    {kTen, "WXYZ", 2, 0, "abWXYZghij"},
    {kTen, "WXYZ", 2, -2, "abWXYZij"},
    {"abc", "WXYZ", 0, 4, "WXYZ???"},
    {std::string(40, 'q'), "", 100, 0, std::string(40, 'q') + std::string(60, '?')},
    {kTen, "WX", 2, 5, "abWX???cdefghij"},
    {kTen, "WXYZ", 2, 2, "abWXYZefghij"},
    {kTen, "WXYZ", 8, 0, "abcdefghWXYZ"},
    {kTen, "WX", 12, 0, "abcdefghij??WX"},
    {kTen, "", 3, -4, "abchij"},
    {kTen, "WX", 2, -100, "abWX"},
    {kTen, "", 0, -10, ""},
    {"", "new", 0, 0, "new"},
};

void ExpectMatches(const std::string& expected, const std::string& got,
                   const std::string& what) {
  ASSERT_EQ(expected.size(), got.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    if (expected[i] != '?') {
      EXPECT_EQ(expected[i], got[i]) << what << " byte " << i;
    }
}

TEST(PartialAccess, ModifyKeepsTheHeadWritesDataAndResumesTheTail) {
  c7_BytesProp pBlob("partial.blob");
  for (bool viaColumns : {true, false}) {
    for (const ModifyCase& c : kModifyCases) {
      c7_View view(viaColumns ? nullptr : new TestSeq);
      view.SetSize(3);
      pBlob(view[0]) = BytesFor("row0");
      pBlob(view[1]) = BytesFor(c.before);
      pBlob(view[2]) = BytesFor("row2");
      std::string what = (viaColumns ? "columns: " : "whole: ") + c.before + " <- " + c.data +
                         " @" + std::to_string(c.offset) + " diff " + std::to_string(c.diff);
      EXPECT_TRUE(pBlob(view[1]).Modify(BytesFor(c.data), c.offset, c.diff)) << what;
      ExpectMatches(c.after, BytesOf(pBlob(view[1])), what);
      EXPECT_EQ((int)c.after.size(), c7_Reference(view[1], pBlob).GetSize()) << what;
      EXPECT_EQ("row0", BytesOf(pBlob(view[0]))) << what;
      EXPECT_EQ("row2", BytesOf(pBlob(view[2]))) << what;
    }
  }
}

TEST(PartialAccess, AccessCutsTheRangeToTheCell) {
  c7_BytesProp pBlob("access.blob");
  struct {
    int offset, length;
    const char* expected;
  } cases[] = {{0, 0, kTen}, {10, 10, ""}, {3, 4, "defg"},    {8, 5, "ij"},
               {11, 0, ""},  {-1, 2, ""},  {3, 0, "defghij"}, {0, -1, ""}};
  for (bool viaColumns : {true, false}) {
    c7_View view(viaColumns ? nullptr : new TestSeq);
    view.SetSize(2);
    pBlob(view[1]) = BytesFor(kTen);
    for (auto& c : cases) {
      for (bool noCopy : {false, true}) {
        c7_Bytes got = pBlob(view[1]).Access(c.offset, c.length, noCopy);
        EXPECT_EQ(c.expected, BytesOf(got))
            << (viaColumns ? "columns " : "whole ") << c.offset << "," << c.length;
      }
    }
    EXPECT_EQ("", BytesOf(pBlob(view[0]).Access(0, 0)));
  }
}

TEST(PartialAccess, MissingColumnsAreReported) {
  c7_BytesProp pBlob("access.none");
  c7_View view;
  view.SetSize(1);
  EXPECT_FALSE(pBlob(view[0]).Modify(BytesFor("x"), 0));
  EXPECT_EQ(0, pBlob(view[0]).Access(0, 0).Size());
  EXPECT_EQ(0, view.NumProperties());
  c7_IntProp pOther("access.other");
  pOther(view[0]) = 1;
  EXPECT_FALSE(pBlob(view[0]).Modify(BytesFor("x"), -1));  // no byte before 0
}

// A value that spans several 4096-byte segments: pieces read without copying add up to
// the whole, a copying read returns it in one piece, and an edit whose data comes from
// the same cell sees the data as it was.
TEST(PartialAccess, LargeValuesAreReadInPiecesAndEditedInPlace) {
  c7_BytesProp pBlob("large.blob");
  std::string model;
  for (int i = 0; i < 20000; ++i) model += (char)('a' + (i * 7) % 26);
  c7_View view;
  view.SetSize(2);
  pBlob(view[0]) = BytesFor(model);

  std::string joined;
  while ((int)joined.size() < (int)model.size()) {
    c7_Bytes piece = pBlob(view[0]).Access((int)joined.size(), 0, true);
    ASSERT_GT(piece.Size(), 0);
    joined += BytesOf(piece);
  }
  EXPECT_EQ(model, joined);
  c7_Bytes whole = pBlob(view[0]).Access(4000, 9000);
  EXPECT_EQ(model.substr(4000, 9000), BytesOf(whole));

  // Data taken from the cell itself, written just before it where the cell grows, so
  // the edit shifts the very bytes the data refers to.
  c7_Bytes piece = pBlob(view[0]).Access(100, 50, true);
  std::string pieceText = BytesOf(piece);
  ASSERT_TRUE(pBlob(view[0]).Modify(piece, 40, 3000));
  // diff 3000 > 50: the old tail resumes at offset + diff.
  std::string after = BytesOf(pBlob(view[0]));
  ASSERT_EQ(model.size() + 3000, after.size());
  EXPECT_EQ(model.substr(0, 40), after.substr(0, 40));
  EXPECT_EQ(pieceText, after.substr(40, 50));
  EXPECT_EQ(model.substr(40), after.substr(3040));

  // Data that overlaps the stretch it overwrites.
  std::string expected = after;
  expected.replace(3120, 1000, after.substr(3100, 1000));
  ASSERT_TRUE(pBlob(view[0]).Modify(pBlob(view[0]).Access(3100, 1000, true), 3120));
  EXPECT_EQ(expected, BytesOf(pBlob(view[0])));
  EXPECT_EQ(0, ((c7_Bytes)pBlob(view[1])).Size());
}

TEST(PartialAccess, DerivedViewsReachTheRowTheyShow) {
  c7_BytesProp pBlob("derived.blob");
  c7_View view;
  view.SetSize(3);
  for (int i = 0; i < 3; ++i) pBlob(view[i]) = BytesFor("value" + std::to_string(i));
  c7_View reversed(new Listener(*view._seq, "R", nullptr, true));
  EXPECT_EQ("lue2", BytesOf(pBlob(reversed[0]).Access(2, 0)));
  EXPECT_TRUE(pBlob(reversed[0]).Modify(BytesFor("V"), 0));
  EXPECT_EQ("Value2", BytesOf(pBlob(view[2])));
  EXPECT_EQ("value0", BytesOf(pBlob(view[0])));
}

}  // namespace

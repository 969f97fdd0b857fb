// Tests of how deeply structures and table trees may nest: files whose recursive
// structure ("^") nests far deeper than a tree may grow (in both formats) open and show
// what can be loaded, refuse every commit that would write the tree without the rest,
// close and roll back without a crash; trees made through the API stop growing at the
// limit; layouts that nest too deeply are refused instead of cut.  Every walk over a tree
// at the limit fits in a small thread stack.

#include <pthread.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/field.h"
#include "engine/handler.h"
#include "gtest/gtest.h"
#include "storage_util.h"
#include "support/small_stack.h"

using namespace dv7test;

namespace {

const c7_ViewProp pT("t");
const c7_ViewProp pA("a");
const c7_IntProp pX("x");

// The number of levels with a row, from level on following down (a), or from the root
// following t and then a.  A loop:
// the walk must not need the stack the engine is kept from needing.
int LevelsFrom(c7_View level, const c7_ViewProp& down = pA) {
  int levels = 0;
  while (level.GetSize() > 0) {
    ++levels;
    c7_View next = down(level[0]);
    level = next;
  }
  return levels;
}

int Levels(const c7_View& root) { return LevelsFrom(pT(root[0])); }

struct DeepFile {
  const char* trace;
  Bytes (*make)(int levels);
  int levels;
  int shown;     // levels a load shows
  bool commits;  // whether a commit of that tree may go through
};

const DeepFile kDeepFiles[] = {
    {"old format, 100000 levels", NestedOldFormat, 100000, kMaxNesting, false},
    {"old format, at the limit", NestedOldFormat, kMaxNesting, kMaxNesting, true},
    {"old format, one past it", NestedOldFormat, kMaxNesting + 1, kMaxNesting, false},
    {"current format, 50000 levels", NestedCurrentFormat, 50000, kMaxNesting, false},
    {"current format, at the limit", NestedCurrentFormat, kMaxNesting, kMaxNesting, true},
    {"current format, one past it", NestedCurrentFormat, kMaxNesting + 1, kMaxNesting, false},
};

TEST(DepthTest, DeepFilesOpenAndNeverCommitWhatTheyCouldNotLoad) {
  for (const DeepFile& c : kDeepFiles) {
    SCOPED_TRACE(c.trace);
    TempDir dir;
    std::string path = dir.File("deep.dat");
    Bytes original = c.make(c.levels);
    ASSERT_TRUE(WriteFile(path, original));

    {
      c7_Storage s(path.c_str(), kModeReadOnly);
      EXPECT_EQ(c.shown, Levels(s));
    }

    // Open and close with commit-on-close: the old fault crashed in the commit's walk.
    {
      c7_Storage s(path.c_str(), kModeReadWrite);
      s.AutoCommit(true);
    }
    if (!c.commits) {
      EXPECT_EQ(original, ReadFile(path));
    }

    // One cell changed first (the old fault crashed detaching from the storage); the
    // commit either goes through or writes nothing, and rollback shows the file again.
    {
      c7_Storage s(path.c_str(), kModeReadWrite);
      c7_View top = pT(s[0]);
      pX(top[0]) = 7;  // a column beyond the definition: the tree still changed
      top.SetSize(2);
      EXPECT_EQ(c.commits, s.Commit());
      if (!c.commits) {
        EXPECT_EQ(original, ReadFile(path));
        EXPECT_TRUE(s.Rollback());
        EXPECT_EQ(c.shown, Levels(s));
        EXPECT_EQ(1, pT(s[0]).GetSize());
      }
      s.AutoCommit(true);
      top.SetSize(3);
    }
    if (!c.commits) {
      EXPECT_EQ(original, ReadFile(path));
    } else {
      c7_Storage s(path.c_str(), kModeReadOnly);
      EXPECT_EQ(3, pT(s[0]).GetSize());
      EXPECT_EQ(c.shown, Levels(s));
    }

    // Restructuring the root walks the whole loaded tree (an old-format tree is loaded
    // whole at once).
    {
      c7_Storage s(path.c_str(), kModeReadWrite);
      s.GetAs("u[y:I]");
      EXPECT_EQ(c.shown, Levels(s));
      EXPECT_EQ(c.commits, s.Commit());
    }

    // Extend mode and serializing walk the tree during the commit itself.
    if (!c.commits) {
      ASSERT_TRUE(WriteFile(path, original));
      {
        c7_Storage s(path.c_str(), kModeExtend);
        c7_View(pT(s[0])).SetSize(2);
        EXPECT_FALSE(s.Commit());
        MemoryStream out;
        s.SaveTo(out);
        EXPECT_TRUE(out.Data().empty());
      }
      EXPECT_EQ(original, ReadFile(path));
    }
  }
}

TEST(DepthTest, CopiesOfACutTreeRefuseToCommit) {
  TempDir dir;
  std::string path = dir.File("deep.dat");
  ASSERT_TRUE(WriteFile(path, NestedCurrentFormat(kMaxNesting + 5)));
  c7_Storage deep(path.c_str(), kModeReadOnly);

  // Row by row into another storage: the copy holds what the source could load, and
  // refuses to commit.
  c7_Storage copy(dir.File("copy.dat").c_str(), kModeReadWrite);
  c7_View target = copy.GetAs("t[a[^]]");
  target.InsertAt(0, pT(deep[0]));
  EXPECT_EQ(kMaxNesting, Levels(copy));
  EXPECT_FALSE(copy.Commit());

  // As a stream: the serialization writes nothing, and loading a stream of a tree cut
  // this way (made here by hand, as another writer might) changes nothing.
  MemoryStream saved;
  deep.SaveTo(saved);
  EXPECT_TRUE(saved.Data().empty());
  MemoryStream stream(NestedCurrentFormat(kMaxNesting + 5));
  c7_Storage other;
  EXPECT_FALSE(other.LoadFrom(stream));
  EXPECT_STREQ("", other.Description());
}

TEST(DepthTest, TreesMadeThroughTheApiStopAtTheLimit) {
  TempDir dir;
  std::string path = dir.File("made.dat");
  {
    c7_Storage s(path.c_str(), kModeReadWrite);
    c7_View level = s.GetAs("t[a[^],x:I]");
    int made = 0;
    for (int depth = 1; depth <= kMaxNesting + 3; ++depth) {
      level.SetSize(1);
      // Below the limit every change is dropped; reads give an empty view.
      if (level.GetSize() == 0) break;
      made = depth;
      pX(level[0]) = depth;
      c7_View next = pA(level[0]);
      level = next;
    }
    EXPECT_EQ(kMaxNesting, made);
    EXPECT_EQ(0, level.NumProperties());
    EXPECT_EQ(kMaxNesting, Levels(s));
    EXPECT_TRUE(s.Commit());
  }
  Bytes committed = ReadFile(path);
  c7_Storage s(path.c_str(), kModeReadWrite);
  EXPECT_EQ(kMaxNesting, Levels(s));
  c7_View full = pT(s[0]);
  c7_View deepest = full;
  for (int depth = 1; depth < kMaxNesting; ++depth) {
    c7_View next = pA(deepest[0]);
    deepest = next;
  }
  EXPECT_EQ(kMaxNesting, (int)pX(deepest[0]));

  // Nor can a copy put rows there; those rows cannot be dropped unnoticed either, so the
  // storage refuses to commit until it is rolled back.
  pA(deepest[0]) = full;
  EXPECT_EQ(0, c7_View(pA(deepest[0])).GetSize());
  EXPECT_FALSE(s.Commit());
  EXPECT_EQ(committed, ReadFile(path));
  EXPECT_TRUE(s.Rollback());
  c7_View(pT(s[0])).SetSize(2);
  EXPECT_TRUE(s.Commit());
}

TEST(DepthTest, MovingRowsNeverGrowsATreePastTheLimit) {
  // u's rows and those of t's a subviews have the same structure, one level apart.
  const c7_ViewProp pU("u"), pS("s");
  struct Case {
    const char* trace;
    bool sameLevel;  // rows move within u, or from u one level down
    bool fits;
  } cases[] = {{"within a level", true, true}, {"one level down", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TempDir dir;
    std::string path = dir.File("moved.dat");
    c7_Storage s(path.c_str(), kModeReadWrite);
    s.SetStructure("t[a[s[^]]],u[s[^]]");
    c7_View u = pU(s[0]);
    u.SetSize(2);
    c7_View level = pS(u[1]);
    for (int depth = 2; depth <= kMaxNesting; ++depth) {  // u[1]'s tree reaches the limit
      level.SetSize(1);
      c7_View next = pS(level[0]);
      level = next;
    }
    c7_View t = pT(s[0]);
    t.SetSize(1);
    EXPECT_TRUE(s.Commit());
    Bytes before = ReadFile(path);

    c7_View down = pA(t[0]);
    c7_View& dest = c.sameLevel ? u : down;
    u.RelocateRows(1, 1, dest, 0);
    EXPECT_EQ(c.fits, s.Commit());
    if (c.fits) {
      EXPECT_EQ(kMaxNesting - 1, LevelsFrom(pS(u[0]), pS));
    } else {
      EXPECT_EQ(before, ReadFile(path));
      EXPECT_TRUE(s.Rollback());
      EXPECT_EQ(2, pU(s[0]).GetSize());
    }
  }
}

// A description of depth levels of brackets around x:I: "v1[v2[...[x:I]...]]".
std::string NestedLayout(int depth) {
  std::string text;
  for (int i = 1; i <= depth; ++i) text += "v" + std::to_string(i) + "[";
  return text + "x:I" + std::string((size_t)depth, ']');
}

TEST(DepthTest, LayoutsNestedTooDeeplyAreRefusedNotCut) {
  struct Case {
    int depth;
    bool fits;
  } cases[] = {{kMaxNesting - 1, true}, {kMaxNesting, false}, {kMaxNesting + 50, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string layout = NestedLayout(c.depth);
    std::unique_ptr<c7_Field> parsed(f7_ParseStructure(layout.c_str()));
    EXPECT_EQ(!c.fits, parsed->IsCut());
    if (c.fits) {
      EXPECT_EQ(layout, parsed->DescribeSubFields().Data());
    }

    c7_Storage s;
    s.SetStructure("keep:I");
    s.SetStructure(layout.c_str());
    EXPECT_STREQ(c.fits ? layout.c_str() : "keep:I", s.Description());

    c7_Storage t;
    t.SetStructure("keep:I");
    c7_View made = t.GetAs(layout.c_str());
    EXPECT_EQ(c.fits ? 1 : 0, made.NumProperties());
    EXPECT_STREQ(c.fits ? ("keep:I," + layout).c_str() : "keep:I", t.Description());
  }
  // Empty lists and the recursive marker lose nothing at the limit.
  std::string empty = NestedLayout(kMaxNesting);
  empty.replace(empty.find("x:I"), 3, "");
  EXPECT_FALSE(std::unique_ptr<c7_Field>(f7_ParseStructure(empty.c_str()))->IsCut());
  std::string recursive = NestedLayout(kMaxNesting);
  recursive.replace(recursive.find("x:I"), 3, "^");
  EXPECT_FALSE(std::unique_ptr<c7_Field>(f7_ParseStructure(recursive.c_str()))->IsCut());

  // A stored description cut this way loads, but is never written back.
  TempDir dir;
  std::string path = dir.File("layout.dat");
  std::string stored = NestedLayout(kMaxNesting + 1);
  FileBuilder fb;
  Bytes original = fb.Finish(Sequence(stored.c_str(), 0, {}), 'J', 'L');
  ASSERT_TRUE(WriteFile(path, original));
  {
    c7_Storage s(path.c_str(), kModeReadWrite);
    s.AutoCommit(true);
    EXPECT_STREQ("v1", s.NthProperty(0).Name());
    EXPECT_FALSE(s.Commit());
  }
  EXPECT_EQ(original, ReadFile(path));
}

TEST(DepthTest, WalksOverTheDeepestTreeFitInAOneMegabyteStack) {
  TempDir dir;
  std::string path = dir.File("deep.dat");
  ASSERT_TRUE(WriteFile(path, NestedCurrentFormat(kMaxNesting)));
  std::string old = dir.File("old.dat");
  ASSERT_TRUE(WriteFile(old, NestedOldFormat(kMaxNesting)));
  int levels = 0;
  OnSmallStack(1 << 20, [&] {
    {
      c7_Storage s(old.c_str(), kModeReadWrite);  // loaded whole, recursively
      s.GetAs("u[y:I]");                          // restructured
      s.Commit();
    }
    c7_Storage s(path.c_str(), kModeReadWrite);
    c7_View(pT(s[0])).SetSize(2);
    s.Commit();  // detach, set up, commit, drop the mapping
    MemoryStream out;
    s.SaveTo(out);
    MemoryStream in(out.Data());
    c7_Storage copy;
    copy.LoadFrom(in);
    levels = Levels(copy);
    EXPECT_EQ(0, c7_View(pT(s[0])).Compare(pT(copy[0])));
    s.Rollback();
  });  // and destroys both trees
  EXPECT_EQ(kMaxNesting, levels);
}

}  // namespace

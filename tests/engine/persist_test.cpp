// Tests of the commit engine core: file marks, the free-space allocator, the save
// context's serialization, the order and placement of a commit's writes, failed commits,
// damaged and hostile datafiles, streams, the old-format reader and aside commits.

#include <string.h>

#include <string>
#include <vector>

#include "engine/column.h"
#include "engine/handler.h"
#include "engine/persist.h"
#include "gtest/gtest.h"
#include "storage_util.h"
#include "support/mem_strategy.h"

using namespace dv7test;

namespace {

const c7_IntProp pX("x");
const c7_StringProp pS("s");
const c7_BytesProp pB("b");
const c7_ViewProp pSub("sub");

Bytes MarkBytes(const c7_FileMark& mark) { return Bytes(mark._data, mark._data + 8); }

Bytes FromHex(const char* text) {
  Bytes out;
  unsigned value;
  int used;
  while (sscanf(text, " %2x%n", &value, &used) == 1) {
    out.push_back((t7_byte)value);
    text += used;
  }
  return out;
}

// A MemStrategy whose n-th write or flush (counting both, from 1) and every one after it
// fails, as a disk that fills up or an I/O error would.
class FailingStrategy : public MemStrategy {
 public:
  explicit FailingStrategy(const Bytes& file) : MemStrategy(file.data(), (int)file.size()) {}

  void FailFrom(int op) {
    _failFrom = op;
    _ops = 0;
  }
  int Ops() const { return _ops; }

  void DataWrite(int position, const void* buffer, int length) override {
    if (++_ops >= _failFrom && _failFrom > 0) {
      // A failing write may still have put part of its bytes on the disk.
      if (length > 1) MemStrategy::DataWrite(position, buffer, length / 2);
      _failure = 5;
      return;
    }
    MemStrategy::DataWrite(position, buffer, length);
  }
  void DataCommit(int limit) override {
    if (++_ops >= _failFrom && _failFrom > 0) {
      _failure = 5;
      return;
    }
    MemStrategy::DataCommit(limit);
  }

 private:
  int _failFrom = 0;
  int _ops = 0;
};

// Opens a copy of file bytes read-write and dumps it.
std::string DumpFile(const Bytes& file, int mode = 1) {
  MemStrategy strategy(file.data(), (int)file.size());
  c7_Storage storage(strategy, false, mode);
  return DumpStorage(storage);
}

// The write log as text: "W pos: bytes" for marks and short writes, "W pos +n" for longer
// ones, "C limit" for flushes.
std::string LogText(const MemStrategy& strategy) {
  std::string out;
  for (const MemStrategy::Op& op : strategy.Log()) {
    if (op.kind == MemStrategy::Op::kCommit) {
      out += "C" + std::to_string(op.limit) + "\n";
    } else if (op.bytes.size() <= 16) {
      out += "W" + std::to_string(op.position) + ": " + Hex(op.bytes) + "\n";
    } else {
      out += "W" + std::to_string(op.position) + " +" + std::to_string(op.bytes.size()) + "\n";
    }
  }
  return out;
}

/////////////////////////////////////////////////////////////////////////////
// File marks

TEST(FileMark, Bytes) {
  struct Case {
    c7_FileMark mark;
    const char* hex;
    bool header, oldHeader, flipped;
  } cases[] = {
      {c7_FileMark(0x1234, false, false), "4A 4C 1A 00 00 00 12 34", true, false, false},
      {c7_FileMark(0x1234, true, false), "4C 4A 1A 00 00 00 12 34", true, false, true},
      {c7_FileMark(100, false, true), "4A 4C 0A 00 00 00 00 64", false, false, false},
      {c7_FileMark(0x1234, 0x56), "80 00 00 56 00 00 12 34", false, false, false},
      {c7_FileMark(24, 0), "80 00 00 00 00 00 00 18", false, false, false},
      {c7_FileMark(0x7FFFFFF0, 0xFFFFFF), "80 FF FF FF 7F FF FF F0", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Hex(MarkBytes(c.mark)), c.hex);
    EXPECT_EQ(c.mark.IsHeader(), c.header);
    EXPECT_EQ(c.mark.IsOldHeader(), c.oldHeader);
    EXPECT_EQ(c.mark.IsFlipped(), c.flipped);
  }
  EXPECT_TRUE(c7_FileMark(100, false, true).IsSegment());
  EXPECT_TRUE(c7_FileMark(24, 0).IsSkipTail());
  EXPECT_FALSE(c7_FileMark(24, 0).IsCommitTail());
  EXPECT_TRUE(c7_FileMark(13, 11).IsCommitTail());
  EXPECT_EQ(c7_FileMark(13, 11).TailLength(), 11);

  // Read back: offsets big-endian, the old header's root position little-endian.
  c7_FileMark old;
  Bytes raw = FromHex("4A 4C 1A 80 09 01 00 00");
  memcpy(old._data, raw.data(), 8);
  EXPECT_TRUE(old.IsHeader());
  EXPECT_TRUE(old.IsOldHeader());
  EXPECT_EQ(old.OldOffset(), 0x109);
  EXPECT_EQ(old.Offset(), 0x09010000);
}

/////////////////////////////////////////////////////////////////////////////
// Free-space allocator

std::string Ranges(const c7_Allocator& a) {
  std::string out;
  for (int i = 0; i < a.GetSize(); i += 2)
    out += (i ? " " : "") + std::to_string(a.GetAt(i)) + "-" +
           (a.GetAt(i + 1) == c7_Allocator::kTop ? std::string("top")
                                                 : std::to_string(a.GetAt(i + 1)));
  return out;
}

TEST(Allocator, FirstFitReleaseAndMerge) {
  c7_Allocator a;
  EXPECT_EQ(Ranges(a), "0-0 1-top");
  a.Occupy(1, 7);
  EXPECT_EQ(a.Allocate(3), 8);
  EXPECT_EQ(a.Allocate(10), 11);
  EXPECT_EQ(a.AllocationLimit(), 21);
  int bytes = -1;
  EXPECT_EQ(a.FreeCounts(&bytes), 0);
  EXPECT_EQ(bytes, 0);

  a.Release(8, 3);
  EXPECT_EQ(a.FreeCounts(&bytes), 1);
  EXPECT_EQ(bytes, 3);
  EXPECT_EQ(a.AllocationLimit(), 21);
  a.Release(11, 10);  // touches both neighbours: everything merges
  EXPECT_EQ(Ranges(a), "0-0 8-top");
  EXPECT_EQ(a.FreeCounts(0), 0);

  c7_Allocator b;
  b.Occupy(1, 20);
  b.Release(11, 10);  // releasing the top of the used space lowers the limit
  EXPECT_EQ(b.AllocationLimit(), 11);

  // First fit takes the lowest hole that is large enough, and uses a hole up exactly.
  c7_Allocator c;
  c.Occupy(1, 99);
  c.Release(10, 5);
  c.Release(30, 20);
  EXPECT_EQ(c.Allocate(6), 30);
  EXPECT_EQ(c.Allocate(5), 10);
  EXPECT_EQ(Ranges(c), "0-0 36-50 100-top");
  EXPECT_EQ(c.Allocate(14), 36);
  EXPECT_EQ(Ranges(c), "0-0 100-top");

  // Nothing fits beyond the positive 32-bit range; the last range survives.
  EXPECT_EQ(c.Allocate(0x7FFFFFFF - 100), 0);
  EXPECT_EQ(c.AllocationLimit(), 100);
}

TEST(Allocator, Occupy) {
  // Free ranges 10-20 and 30-40 below the limit 50.
  struct Case {
    int position, length;
    const char* after;
  } cases[] = {
      {12, 3, "0-0 10-12 15-20 30-40 50-top"},  // split
      {15, 5, "0-0 10-15 30-40 50-top"},        // cut at the end
      {10, 4, "0-0 14-20 30-40 50-top"},        // start moves up
      {10, 10, "0-0 30-40 50-top"},             // whole range
      {21, 5, "0-0 10-20 30-40 50-top"},        // entirely used: nothing changes
      {20, 5, "0-0 10-20 30-40 50-top"},        // starts where a range ends
      {15, 20, "0-0 10-15 35-40 50-top"},       // straddles: both free parts go
      {5, 60, "0-0 65-top"},                    // covers everything up to the limit
      {60, 10, "0-0 10-20 30-40 50-60 70-top"}, // inside the last range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + "+" + std::to_string(c.length));
    c7_Allocator a;
    a.Occupy(1, 49);
    a.Release(10, 10);
    a.Release(30, 10);
    ASSERT_EQ(Ranges(a), "0-0 10-20 30-40 50-top");
    a.Occupy(c.position, c.length);
    EXPECT_EQ(Ranges(a), c.after);
  }
  // Position 0 is never free, and nothing can take the last range's end.
  c7_Allocator a;
  a.Occupy(0, 10);
  EXPECT_EQ(Ranges(a), "0-0 1-top");
  a.Occupy(1, 0x7FFFFFFF);
  EXPECT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a.GetAt(3), c7_Allocator::kTop);
}

TEST(Allocator, ReleaseOverlappingFreeSpaceMerges) {
  c7_Allocator a;
  a.Occupy(1, 99);
  a.Release(10, 10);
  a.Release(30, 10);
  a.Release(15, 20);  // overlaps both ranges
  EXPECT_EQ(Ranges(a), "0-0 10-40 100-top");
  a.Release(40, 60);  // joins the last range
  EXPECT_EQ(Ranges(a), "0-0 10-top");
}

TEST(Allocator, ReduceFragsDropsTheSmallestHolesFirst) {
  // An insertion that makes the list longer than 7500 entries compacts it: the limit is
  // 4 MB + 1, so holes of at most 1024 bytes go in the first pass, which leaves fewer
  // than 5000 entries and ends the compaction.
  c7_Allocator a;
  a.Occupy(1, 4 << 20);
  for (int i = 0; i < 2000; ++i) a.Release(1000 + 10 * i, 1);
  for (int i = 0; i < 1749; ++i) a.Release(100000 + 2100 * i, 2000);
  int bytes = 0;
  EXPECT_EQ(a.FreeCounts(&bytes), 1749);
  EXPECT_EQ(bytes, 1749 * 2000);
  EXPECT_EQ(a.AllocationLimit(), (4 << 20) + 1);

  // Passes with larger thresholds follow only while the goal is not met.  Limit 16 MB + 1:
  // thresholds 4096, 8192, ...; 100 holes of 10 bytes and 2600 of 6000 bytes.
  struct Case {
    int goal, dropped, left;
  } cases[] = {
      {6000, 1000, 2600},            // the first pass suffices
      {5000, 1000 + 2600 * 6000, 0}, // 5204 entries remain: the second pass runs too
  };
  for (const Case& c : cases) {
    c7_Allocator b;
    b.Occupy(1, 16 << 20);
    for (int i = 0; i < 100; ++i) b.Release(100 + 20 * i, 10);
    for (int i = 0; i < 2600; ++i) b.Release(10000 + 6100 * i, 6000);
    EXPECT_EQ(b.ReduceFrags(c.goal, 12, 6), c.dropped);
    EXPECT_EQ(b.FreeCounts(0), c.left);
    EXPECT_EQ(b.AllocationLimit(), (16 << 20) + 1);
  }
}

/////////////////////////////////////////////////////////////////////////////
// Save context: serialization

TEST(SaveContext, ValuesRawBytesAndColumnReferences) {
  MemStrategy strategy;
  c7_SaveContext ctx(strategy, false, 0, 0, 0);
  c7_Column walk(0);

  ctx.StoreValue(300);  // no walk buffer: nothing
  ctx.Write("abc", 3);  // staged, then discarded by the next flush
  EXPECT_EQ(ctx.SetWalkBuffer(&walk), (c7_Column*)0);
  EXPECT_EQ(walk.ColSize(), 0);

  ctx.StoreValue(0);
  ctx.StoreValue(300);
  ctx.StoreValue(-1);
  ctx.StoreValue(-129);
  // A reference to an empty column is its size alone, and claims no space.
  c7_Column empty(0);
  EXPECT_FALSE(ctx.CommitColumn(empty));
  ctx.Write("xy", 2);
  // Raw bytes larger than the staging buffer go to the walk buffer in one piece.
  std::string big(700, 'q');
  ctx.Write(big.data(), (int)big.size());
  ctx.StoreValue(1);
  EXPECT_EQ(ctx.SetWalkBuffer(0), &walk);

  c7_Bytes got;
  const t7_byte* p = walk.FetchBytes(0, walk.ColSize(), got, true);
  Bytes bytes(p, p + walk.ColSize());
  ASSERT_EQ(bytes.size(), 1 + 2 + 2 + 3 + 1 + 2 + 700 + 1u);
  EXPECT_EQ(Hex(Bytes(bytes.begin(), bytes.begin() + 11)), "80 02 AC 00 80 00 01 80 80 78 79");
  EXPECT_EQ(Bytes(bytes.begin() + 11, bytes.end() - 1), Bytes(big.begin(), big.end()));
  EXPECT_EQ(bytes.back(), 0x81);
  EXPECT_TRUE(strategy.Log().empty());
}

/////////////////////////////////////////////////////////////////////////////
// Commits: what is written, where, and in which order

TEST(Commit, WriteOrderAppendAndInPlace) {
  MemStrategy strategy;
  c7_Storage storage(strategy, false, 1);
  EXPECT_TRUE(storage.Commit());
  EXPECT_TRUE(strategy.File().empty());  // an empty storage never writes
  EXPECT_TRUE(strategy.Log().empty());

  c7_View t = storage.GetAs("t[x:I]");
  t.SetSize(1);
  pX(t[0]) = 100;
  ASSERT_TRUE(storage.Commit());
  // New file: skip tail at the new end, header, skip tail again, the columns (x, t's
  // subview column, the root structure), commit tail, header, then the remap.
  EXPECT_EQ(LogText(strategy),
            "W24: 80 00 00 00 00 00 00 18\nC0\n"
            "W0: 4A 4C 1A 00 00 00 00 28\n"
            "W24: 80 00 00 00 00 00 00 18\n"
            "W8: 64\nW9: 80 81 81 88\nW13: 80 86 74 5B 78 3A 49 5D 81 84 89\nC0\n"
            "W32: 80 00 00 0B 00 00 00 0D\nC0\n"
            "W0: 4A 4C 1A 00 00 00 00 28\nC0\nC40\n");

  // Nothing is free inside the file: the changed columns go after it, behind a segment
  // mark at the old end.  The previous tails [24, 40) stay until the new ones exist.
  strategy.ClearLog();
  pX(t[0]) = 101;
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(LogText(strategy),
            "W64: 80 00 00 00 00 00 00 40\nC0\n"
            "W40: 4A 4C 0A 00 00 00 00 28\n"
            "W64: 80 00 00 00 00 00 00 40\n"
            "W48: 65\nW49: 80 81 81 B0\nW53: 80 86 74 5B 78 3A 49 5D 81 84 B1\nC0\n"
            "W72: 80 00 00 0B 00 00 00 35\nC0\n"
            "W0: 4A 4C 1A 00 00 00 00 50\nC0\nC80\n");
  int bytes = 0;
  EXPECT_EQ(storage.FreeSpace(&bytes), 1);  // [8, 24): the first commit's columns
  EXPECT_EQ(bytes, 16);

  // Now everything fits into [8, 24): the tails are rewritten in place, the file stays
  // 80 bytes long.
  strategy.ClearLog();
  pX(t[0]) = 102;
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(LogText(strategy),
            "W8: 66\nW9: 80 81 81 88\nW13: 80 86 74 5B 78 3A 49 5D 81 84 89\nC0\n"
            "W72: 80 00 00 0B 00 00 00 0D\nC0\n"
            "W0: 4A 4C 1A 00 00 00 00 50\nC0\nC80\n");
  EXPECT_EQ(strategy.File().size(), 80u);
  EXPECT_EQ(storage.FreeSpace(&bytes), 1);  // [24, 64): the second commit's segment
  EXPECT_EQ(bytes, 40);

  // Unchanged: nothing at all is written.
  strategy.ClearLog();
  ASSERT_TRUE(storage.Commit());
  EXPECT_TRUE(strategy.Log().empty());

  EXPECT_EQ(DumpFile(strategy.File()), "t[x:I] [t=[x=102]]");
}

TEST(Commit, ExtendModeAppendsEveryCommit) {
  MemStrategy strategy;
  c7_Storage storage(strategy, false, 2);
  EXPECT_EQ(storage.FreeSpace(), -1);
  c7_View t = storage.GetAs("t[x:I]");
  t.SetSize(1);
  std::vector<Bytes> files;
  for (int value = 100; value < 104; ++value) {
    pX(t[0]) = value;
    strategy.ClearLog();
    ASSERT_TRUE(storage.Commit());
    files.push_back(strategy.File());
  }
  const Bytes& file = strategy.File();
  ASSERT_EQ(file.size(), 40u + 3 * 40);
  // The header keeps the first commit's length; each later commit starts with a segment
  // mark at the previous end; earlier bytes never change.
  EXPECT_EQ(Hex(Bytes(file.begin(), file.begin() + 8)), "4A 4C 1A 00 00 00 00 28");
  for (size_t i = 1; i < files.size(); ++i) {
    size_t at = 40 * i;
    EXPECT_EQ(Hex(Bytes(file.begin() + at, file.begin() + at + 8)), "4A 4C 0A 00 00 00 00 28");
    EXPECT_TRUE(std::equal(files[i - 1].begin(), files[i - 1].end(), file.begin()));
  }
  EXPECT_EQ(DumpFile(file, 2), "t[x:I] [t=[x=103]]");

  // A commit that dies at any point of the last one leaves the previous commit, not the
  // first one the header records.
  Bytes before = files[2];
  for (size_t n = 0; n <= strategy.Log().size(); ++n) {
    Bytes partial = before;
    for (size_t i = 0; i < n; ++i) {
      const MemStrategy::Op& op = strategy.Log()[i];
      if (op.kind != MemStrategy::Op::kWrite) continue;
      if (partial.size() < (size_t)op.position + op.bytes.size())
        partial.resize((size_t)op.position + op.bytes.size());
      std::copy(op.bytes.begin(), op.bytes.end(), partial.begin() + op.position);
    }
    std::string dump = DumpFile(partial, 2);
    EXPECT_TRUE(dump == "t[x:I] [t=[x=102]]" || dump == "t[x:I] [t=[x=103]]")
        << "after " << n << " steps: " << dump;
  }
}

TEST(Commit, RefusedCommitsTouchNothing) {
  Bytes file;
  {
    MemStrategy strategy;
    c7_Storage storage(strategy, false, 1);
    storage.GetAs("t[x:I]").SetSize(1);
    pX(c7_View(storage.View("t"))[0]) = 7;
    ASSERT_TRUE(storage.Commit());
    file = strategy.File();
  }
  MemStrategy strategy(file.data(), (int)file.size());
  c7_Storage storage(strategy, false, 0);
  EXPECT_EQ(storage.FreeSpace(), -1);
  pX(c7_View(storage.View("t"))[0]) = 8;
  EXPECT_FALSE(storage.Commit(false));  // read-only without an aside
  EXPECT_FALSE(storage.Commit(true));
  EXPECT_TRUE(strategy.Log().empty());
  EXPECT_EQ(strategy.File(), file);

  // An in-memory storage cannot be committed at all.
  c7_Storage memory;
  memory.GetAs("t[x:I]").SetSize(1);
  EXPECT_FALSE(memory.Commit());
}

}  // namespace

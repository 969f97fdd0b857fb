// Tests of the commit engine core: file marks, the free-space allocator, the save
// context's serialization, the order and placement of a commit's writes, failed commits
// (including writes that fail half done, and crashes of the commit that follows one),
// damaged and hostile datafiles, streams, the old-format reader and aside commits.

#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/column.h"
#include "engine/format.h"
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
      SetFailure(5);
      return;
    }
    MemStrategy::DataWrite(position, buffer, length);
  }
  void DataCommit(int limit) override {
    if (++_ops >= _failFrom && _failFrom > 0) {
      SetFailure(5);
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

// Byte 3 of a header tells the formats apart, and the datafile search refuses headers
// with bit 6 of it set: both readers (loading a stream, searching a file) decide by it.
TEST(FileMark, HeaderKindsByByte3) {
  struct Case {
    t7_byte byte3;
    bool current, old, searched;
  } cases[] = {
      {0x00, true, false, true},   {0x80, false, true, true},   {0x01, false, false, true},
      {0x40, false, false, false}, {0xC0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte3);
    c7_FileMark mark(0x1234, false, false);
    mark._data[3] = c.byte3;
    EXPECT_TRUE(mark.IsHeader());
    EXPECT_EQ(mark.IsCurrentHeader(), c.current);
    EXPECT_EQ(mark.IsOldHeader(), c.old);
    EXPECT_EQ(mark.IsSearchHeader(), c.searched);
  }
  // The letters must pair up: J J or a wrong tag is no header of any kind.
  Bytes raw = FromHex("4A 4A 1A 00 00 00 00 20");
  c7_FileMark bad;
  memcpy(bad._data, raw.data(), 8);
  EXPECT_FALSE(bad.IsHeader() || bad.IsCurrentHeader() || bad.IsSearchHeader() ||
               bad.IsSegment());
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
      {12, 3, "0-0 10-12 15-20 30-40 50-top"},   // split
      {15, 5, "0-0 10-15 30-40 50-top"},         // cut at the end
      {10, 4, "0-0 14-20 30-40 50-top"},         // start moves up
      {10, 10, "0-0 30-40 50-top"},              // whole range
      {21, 5, "0-0 10-20 30-40 50-top"},         // entirely used: nothing changes
      {20, 5, "0-0 10-20 30-40 50-top"},         // starts where a range ends
      {15, 20, "0-0 10-15 35-40 50-top"},        // straddles: both free parts go
      {5, 60, "0-0 65-top"},                     // covers everything up to the limit
      {60, 10, "0-0 10-20 30-40 50-60 70-top"},  // inside the last range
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
      {6000, 1000, 2600},             // the first pass suffices
      {5000, 1000 + 2600 * 6000, 0},  // 5204 entries remain: the second pass runs too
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

// The head of a serialized sequence from hostile bytes: every fault is refused without
// reading past the end, and what was read whole before it is reported.
TEST(SequenceHead, ReadsOnlyWhatLiesBeforeTheLimit) {
  struct {
    const char* hex;
    bool selfDescribed;
    bool ok;
    const char* description;  // null: none reported
    int rows;
    int consumed;
  } cases[] = {
      {"80 83", false, true, nullptr, 3, 2},
      {"80 83 99", false, true, nullptr, 3, 2},  // the column references follow
      {"80 82 41 42 85", true, true, "AB", 5, 5},
      {"80 80 81", true, true, nullptr, 1, 3},  // an empty description is none
      {"80 00 80", false, true, nullptr, -1, 3},
      {"", false, false, nullptr, 0, 0},
      {"80", false, false, nullptr, 0, 1},
      {"80 01", false, false, nullptr, 0, 1},       // the row count has no final byte
      {"80 83 41 42", true, false, nullptr, 0, 2},  // the description runs past the end
      {"80 00 80 81", true, false, nullptr, 0, 3},  // a negative description length
      {"80 82 41 42", true, false, "AB", 0, 4},     // cut off after the description
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes bytes = FromHex(c.hex);
    // Copied to a block of exactly that size, so that the sanitizer sees any read past it.
    std::unique_ptr<t7_byte[]> block(new t7_byte[bytes.size()]);
    if (!bytes.empty()) memcpy(block.get(), bytes.data(), bytes.size());
    for (bool trusted : {false, true}) {
      if (trusted && !c.ok) continue;  // trusted bytes are complete by definition
      SCOPED_TRACE(trusted ? "trusted" : "bounded");
      const t7_byte* p = block.get();
      c7_SequenceHead head;
      EXPECT_EQ(head.Pull(p, trusted ? nullptr : p + bytes.size(), c.selfDescribed), c.ok);
      EXPECT_EQ(p - block.get(), c.consumed);
      if (c.description == nullptr) {
        EXPECT_EQ(head.description, nullptr);
      } else {
        ASSERT_NE(head.description, nullptr);
        EXPECT_EQ(std::string((const char*)head.description, head.descriptionLength),
                  c.description);
      }
      if (c.ok) {
        EXPECT_EQ(head.rows, c.rows);
      }
    }
  }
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
  // New file: skip tail at the new end, the header with the final length, the columns
  // (x, t's subview column, the root structure), commit tail, then the remap.
  EXPECT_EQ(LogText(strategy),
            "W24: 80 00 00 00 00 00 00 18\nC0\n"
            "W0: 4A 4C 1A 00 00 00 00 28\n"
            "W8: 64\nW9: 80 81 81 88\nW13: 80 86 74 5B 78 3A 49 5D 81 84 89\nC0\n"
            "W32: 80 00 00 0B 00 00 00 0D\nC40\n");

  // Nothing is free inside the file: the changed columns go after it, behind a segment
  // mark at the old end.  The previous tails [24, 40) stay until the new ones exist.
  strategy.ClearLog();
  pX(t[0]) = 101;
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(LogText(strategy),
            "W64: 80 00 00 00 00 00 00 40\nC0\n"
            "W40: 4A 4C 0A 00 00 00 00 28\n"
            "W48: 65\nW49: 80 81 81 B0\nW53: 80 86 74 5B 78 3A 49 5D 81 84 B1\nC0\n"
            "W72: 80 00 00 0B 00 00 00 35\nC0\n"
            "W0: 4A 4C 1A 00 00 00 00 50\nC80\n");
  int bytes = 0;
  EXPECT_EQ(storage.FreeSpace(&bytes), 1);  // [8, 24): the first commit's columns
  EXPECT_EQ(bytes, 16);

  // Now everything fits into [8, 24): the commit tail is rewritten in place, the file
  // stays 80 bytes long, and the header, which holds that length already, is left alone.
  strategy.ClearLog();
  pX(t[0]) = 102;
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(LogText(strategy),
            "W8: 66\nW9: 80 81 81 88\nW13: 80 86 74 5B 78 3A 49 5D 81 84 89\nC0\n"
            "W72: 80 00 00 0B 00 00 00 0D\nC80\n");
  EXPECT_EQ(strategy.File().size(), 80u);
  EXPECT_EQ(storage.FreeSpace(&bytes), 1);  // [24, 64): the second commit's segment
  EXPECT_EQ(bytes, 40);

  // Unchanged: nothing at all is written.
  strategy.ClearLog();
  ASSERT_TRUE(storage.Commit());
  EXPECT_TRUE(strategy.Log().empty());

  EXPECT_EQ(DumpFile(strategy.File()), "t[x:I] [t=[x=102]]");

  // After reopening, the allocator knows the file's used space again: the next small
  // change goes into the space after the live columns, and the tails are again rewritten
  // in place.
  Bytes file = strategy.File();
  MemStrategy again(file.data(), (int)file.size());
  c7_Storage reopened(again, false, 1);
  // Loading is lazy (x's byte at 8 registers when t's subview column is set up), but the
  // free list describes the file as soon as it is asked for: nothing is free.
  EXPECT_EQ(reopened.FreeSpace(&bytes), 0);
  EXPECT_EQ(bytes, 0);
  pX(c7_View(reopened.View("t"))[0]) = 103;
  ASSERT_TRUE(reopened.Commit());
  EXPECT_EQ(LogText(again),
            "W24: 67\nW25: 80 81 81 98\nW29: 80 86 74 5B 78 3A 49 5D 81 84 99\nC0\n"
            "W72: 80 00 00 0B 00 00 00 1D\nC80\n");
  EXPECT_EQ(DumpFile(again.File()), "t[x:I] [t=[x=103]]");
}

// A restructure that changes a kept column's type converts its values, so that what a
// commit stores is read back with the format its description names.
TEST(Commit, TypeChangeIsReadBackWithTheNewFormat) {
  MemStrategy strategy;
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[x:I]");
    t.SetSize(2);
    pX(t[0]) = 42;
    pX(t[1]) = -7;
    ASSERT_TRUE(storage.Commit());
    storage.GetAs("t[x:S]");
    ASSERT_TRUE(storage.Commit());
  }
  std::string dump = DumpFile(strategy.File());
  EXPECT_EQ(dump.substr(0, 7), "t[x:S] ");
  EXPECT_EQ(dump.find("x=42"), std::string::npos);  // not read as integers any more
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
  // The header keeps the first commit's length; each later commit starts with a segment
  // mark at the previous end, whose length leads to the next; earlier bytes never change.
  EXPECT_EQ(Hex(Bytes(file.begin(), file.begin() + 8)), "4A 4C 1A 00 00 00 00 28");
  size_t at = 40;
  for (size_t i = 1; i < files.size(); ++i) {
    ASSERT_EQ(at, files[i - 1].size());
    EXPECT_TRUE(std::equal(files[i - 1].begin(), files[i - 1].end(), file.begin()));
    c7_FileMark mark;
    memcpy(mark._data, file.data() + at, 8);
    EXPECT_TRUE(mark.IsSegment());
    at += mark.Offset();
  }
  EXPECT_EQ(at, file.size());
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

/////////////////////////////////////////////////////////////////////////////
// Failed commits

const char* kLayout = "t[x:I,s:S,b:B,sub[k:I]]";
const c7_IntProp pK("k");

Bytes Blob(int length, int seed) {
  Bytes out((size_t)length);
  for (int i = 0; i < length; ++i) out[(size_t)i] = (t7_byte)(i * 31 + seed);
  return out;
}

// Three steps of changes: small columns and multi-segment memo items (of blobs and of
// strings), subviews.
void Step(c7_Storage& storage, int step) {
  c7_View t = storage.GetAs(kLayout);
  if (step == 1) {
    t.SetSize(40);
    for (int r = 0; r < 40; ++r) {
      pX(t[r]) = r * 70000;
      pS(t[r]) = ("row " + std::to_string(r)).c_str();
      Bytes blob = Blob(r % 5, r);
      pB(t[r]) = c7_Bytes(blob.data(), (int)blob.size());
      c7_View sub = pSub(t[r]);
      sub.SetSize(r % 3);
      for (int k = 0; k < r % 3; ++k) pK(sub[k]) = r + k;
    }
    Bytes memo = Blob(5000, 1);
    pB(t[5]) = c7_Bytes(memo.data(), (int)memo.size());
  } else if (step == 2) {
    pX(t[1]) = -123456;
    pS(t[2]) = std::string(300, 'm').c_str();
    Bytes memo = Blob(6000, 2);
    pB(t[7]) = c7_Bytes(memo.data(), (int)memo.size());
    c7_View sub = pSub(t[4]);
    sub.SetSize(3);
    pK(sub[2]) = 99;
    t.SetSize(41);
    pS(t[40]) = "new";
  } else {
    t.RemoveAt(0, 1);
    pX(t[10]) = 5;
    pB(t[4]) = c7_Bytes();
  }
}

// A commit writes the changed columns and the structure that refers to them, nothing
// else: after one cell of a multi-column table changes, the write log holds that column
// (once, in pieces of at most 4096 bytes), the table's subview column, the root
// structure and the marks; every other column keeps its stored copy.  The change itself
// made one segment of the mapped column private.
TEST(Commit, OneChangedCellWritesOnlyItsColumn) {
  const c7_DoubleProp pD("d");
  const int rows = 3000;
  Bytes file;
  {
    MemStrategy strategy;
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[x:I,s:S,d:D,b:B]");
    t.SetSize(rows);
    for (int r = 0; r < rows; ++r) {
      pX(t[r]) = r * 1000;  // 32 bits per entry: 12000 bytes, three segments
      pS(t[r]) = ("s" + std::to_string(r)).c_str();
      pD(t[r]) = r / 4.0;
      Bytes blob = Blob(1 + r % 7, r);
      pB(t[r]) = c7_Bytes(blob.data(), (int)blob.size());
    }
    ASSERT_TRUE(storage.Commit());
    file = strategy.File();
  }

  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    MemStrategy strategy(file.data(), (int)file.size());
    c7_Storage storage(strategy, false, mode);
    c7_View t = storage.View("t");
    ASSERT_EQ(t.GetSize(), rows);
    // Every stored column of t, by handler, with its position before the commit.
    std::vector<c7_Column*> columns;
    for (int i = 0; i < t.NumProperties(); ++i) {
      c7_Handler& h = t._seq->NthHandler(i);
      if (c7_FormatX* x = dynamic_cast<c7_FormatX*>(&h)) columns.push_back(&x->Data());
      if (c7_FormatB* b = dynamic_cast<c7_FormatB*>(&h)) {
        columns.push_back(&b->DataColumn());
        columns.push_back(&b->SizeColumn());
      }
    }
    ASSERT_EQ(columns.size(), 6u);  // x, s data and sizes, d, b data and sizes
    std::vector<int> before;
    for (c7_Column* c : columns) before.push_back(c->Position());

    pX(t[1500]) = -1;
    c7_Column& x = *columns[0];
    int privateSegments = 0;
    for (int i = 0; i < x.NumSegments(); ++i)
      if (x.Segment(i) != nullptr && !x.UsesMap(x.Segment(i))) ++privateSegments;
    EXPECT_EQ(privateSegments, 1);
    EXPECT_EQ(x.ColSize(), rows * 4);

    strategy.ClearLog();
    ASSERT_TRUE(storage.Commit());
    int marks = 0, xBytes = 0, other = 0, otherWrites = 0;
    for (const MemStrategy::Op& op : strategy.Log()) {
      if (op.kind != MemStrategy::Op::kWrite) continue;
      EXPECT_LE(op.bytes.size(), 4096u);
      if (op.bytes.size() == 8 && (op.position == 0 || op.position >= (int)file.size())) {
        ++marks;
      } else if (op.position >= x.Position() && op.position < x.Position() + x.ColSize()) {
        xBytes += (int)op.bytes.size();
      } else {
        other += (int)op.bytes.size();
        ++otherWrites;
      }
    }
    EXPECT_EQ(xBytes, rows * 4);  // the changed column, once
    EXPECT_EQ(otherWrites, 2);    // t's subview column and the root structure
    EXPECT_LT(other, 64);
    EXPECT_EQ(marks, mode == 1 ? 4 : 3);  // skip tail, segment mark, commit tail, (header)
    EXPECT_NE(x.Position(), before[0]);
    for (size_t i = 1; i < columns.size(); ++i) EXPECT_EQ(columns[i]->Position(), before[i]);
    EXPECT_EQ((int)pX(t[1500]), -1);
    EXPECT_EQ((int)pX(t[1499]), 1499000);
  }
}

// Random edits of a table with every kind of column (subviews, memo items among the
// byte values), interleaved with commits, reopens and rollbacks, against a plain model:
// after every step the storage shows the model, and after every commit the file alone
// does too.  Read-write commits reuse the space earlier commits freed, so a column that
// keeps a stored copy the file no longer holds shows up here as a damaged file.
TEST(Commit, RandomEditsCommitsAndReopensAgreeWithAModel) {
  struct Row {
    int x;
    std::string s;
    Bytes b;
    std::vector<int> sub;
  };
  typedef std::vector<Row> Model;
  // The layout gains and loses a column now and then; a column a restructure dropped
  // stays readable through the views until a read-write commit discards it.
  const char* layouts[2] = {"t[x:I,s:S,b:B,sub[k:I]]", "t[x:I,d:D,s:S,b:B,sub[k:I]]"};
  // A byte value as its size and a hash of its bytes (memo items are large).
  auto digest = [](const t7_byte* p, size_t n) {
    unsigned hash = 2166136261u;
    for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 16777619u;
    return std::to_string(n) + "#" + std::to_string(hash);
  };
  auto dumpModel = [&](const Model& model) {
    std::string out;
    for (const Row& r : model) {
      out += std::to_string(r.x) + " '" + r.s + "' " + digest(r.b.data(), r.b.size()) + " [";
      for (int k : r.sub) out += std::to_string(k) + ",";
      out += "]\n";
    }
    return out;
  };
  auto dumpView = [&](c7_View t) {
    std::string out;
    for (int i = 0; i < t.GetSize(); ++i) {
      c7_Bytes b = pB(t[i]);
      out += std::to_string((int)pX(t[i])) + " '" + (const char*)pS(t[i]) + "' " +
             digest(b.Contents(), (size_t)b.Size()) + " [";
      c7_View sub = pSub(t[i]);
      for (int k = 0; k < sub.GetSize(); ++k) out += std::to_string((int)pK(sub[k])) + ",";
      out += "]\n";
    }
    return out;
  };
  auto fileShows = [&](const Bytes& file, int mode) {
    MemStrategy copy(file.data(), (int)file.size());
    c7_Storage storage(copy, false, mode == 1 ? 0 : mode);
    return dumpView(storage.View("t"));
  };

  for (int seed = 1; seed <= 60; ++seed) {
    const int mode = 1 + seed % 2;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", mode " + std::to_string(mode));
    std::mt19937 random((unsigned)seed);
    auto pick = [&](int n) { return (int)(random() % (unsigned)n); };
    Model model, committed;
    const char* layout = layouts[0];
    std::unique_ptr<MemStrategy> strategy(new MemStrategy);
    std::unique_ptr<c7_Storage> storage(new c7_Storage(*strategy, false, mode));
    storage->GetAs(layout);
    for (int step = 0; step < 400; ++step) {
      c7_View t = storage->View("t");
      int rows = (int)model.size();
      int op = pick(14);
      if (op <= 1) {
        int at = pick(rows + 1);
        Row r{pick(200000) - 1000, "s" + std::to_string(pick(1000)), Bytes(), {}};
        t.InsertAt(at, pX[r.x] + pS[r.s.c_str()]);
        model.insert(model.begin() + at, r);
      } else if (op == 2 && rows > 0) {
        // Now and then the table is emptied: a table committed without rows stores no
        // column references at all.
        int at = pick(4) == 0 ? 0 : pick(rows);
        int count = at == 0 && pick(4) == 0 ? rows : 1 + pick(std::min(3, rows - at));
        t.RemoveAt(at, count);
        model.erase(model.begin() + at, model.begin() + at + count);
      } else if (op == 3 && rows > 0) {
        int at = pick(rows);
        model[(size_t)at].x = (int)random();
        pX(t[at]) = model[(size_t)at].x;
      } else if (op == 4 && rows > 0) {
        int at = pick(rows);
        model[(size_t)at].s =
            std::string((size_t)(pick(3) == 0 ? pick(300) : pick(10)), (char)('a' + pick(26)));
        pS(t[at]) = model[(size_t)at].s.c_str();
      } else if (op == 5 && rows > 0) {
        int at = pick(rows);
        Bytes value = Blob(pick(4) == 0 ? 10001 + pick(20000) : pick(200), pick(256));
        pB(t[at]) = c7_Bytes(value.data(), (int)value.size());
        model[(size_t)at].b = value;
      } else if (op == 6 && rows > 0) {
        int at = pick(rows);
        c7_View sub = pSub(t[at]);
        std::vector<int>& kids = model[(size_t)at].sub;
        int where = pick((int)kids.size() + 1);
        int k = pick(1000);
        sub.InsertAt(where, pK[k]);
        kids.insert(kids.begin() + where, k);
      } else if (op == 7 && rows > 0) {
        int at = pick(rows);
        c7_View sub = pSub(t[at]);
        std::vector<int>& kids = model[(size_t)at].sub;
        if (!kids.empty()) {
          int where = pick((int)kids.size());
          sub.RemoveAt(where);
          kids.erase(kids.begin() + where);
        }
      } else if (op == 11 && rows > 0) {
        // A partial write: part of the value is overwritten, and the value may shrink.
        int at = pick(rows);
        Bytes& old = model[(size_t)at].b;
        int size = (int)old.size();
        int offset = pick(size + 1);
        Bytes data = Blob(pick(50), pick(256));
        int n = (int)data.size();
        int diff = std::max(-pick(size - offset + 1), offset + n - size);
        if (diff > n) diff = n;  // no bytes of unspecified content
        ASSERT_TRUE(pB(t[at]).Modify(c7_Bytes(data.data(), n), offset, diff));
        Bytes value(old.begin(), old.begin() + offset);
        value.insert(value.end(), data.begin(), data.end());
        if (offset + n - diff < size)
          value.insert(value.end(), old.begin() + (offset + n - diff), old.end());
        old = value;
      } else if (op == 12 && rows > 0) {
        // A partial read.
        int at = pick(rows);
        const Bytes& value = model[(size_t)at].b;
        int offset = pick((int)value.size() + 1);
        int length = pick((int)value.size() - offset + 1);
        c7_Bytes got = pB(t[at]).Access(offset, length);
        int expect = length > 0 ? length : (int)value.size() - offset;
        ASSERT_EQ(Bytes(got.Contents(), got.Contents() + got.Size()),
                  Bytes(value.begin() + offset, value.begin() + offset + expect));
      } else if (op == 13) {
        layout = layouts[pick(2)];
        storage->GetAs(layout);
      } else if (op == 8) {
        ASSERT_TRUE(storage->Rollback());
        storage->GetAs(layout);  // the layout may not have been committed yet
        model = committed;
      } else if (op <= 10) {
        // A table nobody holds is dropped by a commit when it has no rows; a held one
        // stays, columns and all.
        if (pick(2) == 0) t = c7_View();
        ASSERT_TRUE(storage->Commit());
        committed = model;
        ASSERT_EQ(fileShows(strategy->File(), mode), dumpModel(model)) << "step " << step;
        if (op == 10) {  // reopen
          Bytes file = strategy->File();
          storage.reset();
          strategy.reset(new MemStrategy(file.data(), (int)file.size()));
          storage.reset(new c7_Storage(*strategy, false, mode));
          storage->GetAs(layout);
        }
      }
      ASSERT_EQ(dumpView(storage->View("t")), dumpModel(model)) << "step " << step;
    }
  }
}

// Applies the first n operations of a write log to a file image.
Bytes Replay(Bytes file, const std::vector<MemStrategy::Op>& log, size_t n) {
  for (size_t i = 0; i < n && i < log.size(); ++i) {
    const MemStrategy::Op& op = log[i];
    if (op.kind != MemStrategy::Op::kWrite) continue;
    size_t end = (size_t)op.position + op.bytes.size();
    if (file.size() < end) file.resize(end, 0);
    std::copy(op.bytes.begin(), op.bytes.end(), file.begin() + op.position);
  }
  return file;
}

// A commit that fails at its k-th write or flush, for every k: the commit reports false,
// the file still shows the previous commit (or, once the commit tail went out, possibly
// the new one), every view keeps its values, and the next commit succeeds.  That next
// commit runs over the leftovers of the failed one: a crash at any point of it must also
// leave a readable file, which it does only when it keeps the live tails and does not
// rewrite tails in place behind leftover bytes.
TEST(Commit, FailedCommitsLeaveFileAndViewsIntact) {
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // files[i] and dumps[i]: the datafile and its contents after step i (0: none yet).
    Bytes files[2];
    std::string dumps[4];
    {
      MemStrategy strategy;
      c7_Storage storage(strategy, false, mode);
      dumps[0] = DumpFile(Bytes(), mode);
      for (int step = 1; step <= 3; ++step) {
        Step(storage, step);
        dumps[step] = DumpStorage(storage);
        if (step == 1) {
          ASSERT_TRUE(storage.Commit());
          files[1] = strategy.File();
        }
      }
    }
    ASSERT_EQ(DumpFile(files[1], mode), dumps[1]);

    // Fail the first commit of a new file, then the second commit.
    for (int from = 0; from <= 1; ++from) {
      int operations;
      {
        FailingStrategy strategy(files[from]);
        c7_Storage storage(strategy, false, mode);
        Step(storage, from + 1);
        strategy.FailFrom(0);
        ASSERT_TRUE(storage.Commit());
        operations = strategy.Ops();
      }
      int failures = 0;
      for (int k = 1;; ++k) {
        SCOPED_TRACE("after step " + std::to_string(from) + ", failing from operation " +
                     std::to_string(k));
        FailingStrategy strategy(files[from]);
        c7_Storage storage(strategy, false, mode);
        Step(storage, from + 1);
        strategy.FailFrom(k);
        bool ok = storage.Commit();
        if (strategy.Ops() < k) {
          EXPECT_TRUE(ok);  // the commit needed fewer operations: all cases are done
          EXPECT_EQ(DumpFile(strategy.File(), mode), dumps[from + 1]);
          break;
        }
        ++failures;
        EXPECT_FALSE(ok);
        Bytes failed = strategy.File();
        std::string onDisk = DumpFile(failed, mode);
        EXPECT_TRUE(onDisk == dumps[from] || onDisk == dumps[from + 1])
            << onDisk.substr(0, 200);
        EXPECT_EQ(DumpStorage(storage), dumps[from + 1]);

        strategy.FailFrom(0);
        strategy.ClearLog();
        ASSERT_TRUE(storage.Commit());
        EXPECT_EQ(DumpFile(strategy.File(), mode), dumps[from + 1]);
        // The leftovers that matter are those of failures around the marks: right after
        // the first skip tail and the segment mark, and around the commit tail.
        std::vector<MemStrategy::Op> log = strategy.Log();
        bool replay = k <= 4 || k >= operations - 6;
        for (size_t n = 0; replay && n <= log.size(); ++n) {
          std::string crashed = DumpFile(Replay(failed, log, n), mode);
          EXPECT_TRUE(crashed == onDisk || crashed == dumps[from + 1])
              << "crash after " << n << ": " << crashed.substr(0, 100) << "\n"
              << LogText(strategy);
        }

        Step(storage, from + 2);
        ASSERT_TRUE(storage.Commit());
        EXPECT_EQ(DumpFile(strategy.File(), mode), dumps[from + 2]);
        if (HasFailure()) return;
      }
      EXPECT_EQ(failures, operations);
    }
  }
}

// What a commit of a new process does over the leftovers of one that died.  Read-write:
// the second commit died with its commit tail on disk but before its header rewrite; the
// next commit first makes the header name the live commit (so that the space the stale
// header names is no longer needed), then fits in place.  Extend: the third commit died
// right after its first skip tail; the next one puts its segment mark at the live end,
// where the chain from the header stops, and not at the end of the file.  A commit after
// that one, dying at any point, leaves the file showing it or its successor.
TEST(Commit, ACommitAfterADeadOneMendsHeaderAndChain) {
  struct Case {
    int mode;
    int commits;       // complete commits before the one that dies
    size_t reached;    // operations of the dying commit that reached the disk
    const char* next;  // the log of the next commit, made by a new process
  } cases[] = {
      {1, 1, 9,
       "W0: 4A 4C 1A 00 00 00 00 51\nC0\n"
       "W8: 66 00\nW10: 80 81 82 88\nW14: 80 86 74 5B 78 3A 49 5D 81 84 8A\nC0\n"
       "W73: 80 00 00 0B 00 00 00 0E\nC81\n"},
      // The dead commit's skip tail ends the file at 113; the live tails end at 80.
      {2, 2, 2,
       "W124: 80 00 00 00 00 00 00 7C\nC0\n"
       "W80: 4A 4C 0A 00 00 00 00 3C\n"
       "W88: 66\nW89: 80 81 81 D8\nW113: 80 86 74 5B 78 3A 49 5D 81 84 D9\nC0\n"
       "W132: 80 00 00 0B 00 00 00 71\nC140\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    MemStrategy strategy;
    Bytes before;
    {
      c7_Storage storage(strategy, false, c.mode);
      c7_View t = storage.GetAs("t[x:I]");
      t.SetSize(1);
      for (int n = 0; n < c.commits; ++n) {
        pX(t[0]) = 100 + n;
        ASSERT_TRUE(storage.Commit());
      }
      before = strategy.File();
      pX(t[0]) = 200;
      strategy.ClearLog();
      ASSERT_TRUE(storage.Commit());
    }
    const std::string live = DumpFile(before, c.mode);
    Bytes dead = Replay(before, strategy.Log(), c.reached);
    EXPECT_TRUE(c.mode == 1 ? DumpFile(dead, 1) == "t[x:I] [t=[x=200]]"
                            : DumpFile(dead, 2) == live);

    MemStrategy again(dead.data(), (int)dead.size());
    c7_Storage storage(again, false, c.mode);
    pX(c7_View(storage.View("t"))[0]) = 102;
    const std::string next = DumpStorage(storage);
    ASSERT_TRUE(storage.Commit());
    EXPECT_EQ(LogText(again), c.next);

    const Bytes mended = again.File();
    c7_View u = storage.GetAs("u[x:I]");
    u.SetSize(40);
    const std::string after = DumpStorage(storage);
    again.ClearLog();
    ASSERT_TRUE(storage.Commit());
    for (size_t n = 0; n <= again.Log().size(); ++n) {
      std::string seen = DumpFile(Replay(mended, again.Log(), n), c.mode);
      EXPECT_TRUE(seen == next || seen == after) << "crash after " << n << ": " << seen;
    }
  }
}

// A commit that changes nothing leaves the allocator exactly as it was: its free space
// never reaches past the end of the file, and a later real commit writes the same bytes
// as it would have without the empty commits before it.
TEST(Commit, EmptyCommitsLeaveTheAllocatorAsItWas) {
  auto run = [](int emptyCommits, c7_DWordArray* bounds) {
    MemStrategy strategy;
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[x:I,s:S]");
    t.SetSize(1000);
    for (int r = 0; r < 1000; ++r) {
      pX(t[r]) = r;
      pS(t[r]) = ("s" + std::to_string(r)).c_str();
    }
    EXPECT_TRUE(storage.Commit());
    const Bytes committed = strategy.File();
    c7_DWordArray first;
    EXPECT_TRUE(storage.FreeBounds(first));
    for (int n = 0; n < emptyCommits; ++n) {
      EXPECT_TRUE(storage.Commit());
      c7_DWordArray now;
      EXPECT_TRUE(storage.FreeBounds(now));
      EXPECT_EQ(now.GetSize(), first.GetSize());
      for (int i = 0; i < now.GetSize() && i < first.GetSize(); ++i)
        EXPECT_EQ(now.GetAt(i), first.GetAt(i)) << "entry " << i << " after " << n + 1;
      EXPECT_LE(now.GetAt(now.GetSize() - 1),
                (int)strategy.File().size());  // the end of the used space
    }
    EXPECT_EQ(strategy.File(), committed);
    pX(t[500]) = -1;
    EXPECT_TRUE(storage.Commit());
    storage.FreeBounds(*bounds);
    EXPECT_EQ(bounds->GetAt(bounds->GetSize() - 1), (int)strategy.File().size());
    return strategy.File();
  };
  c7_DWordArray direct, afterEmpty;
  const Bytes expected = run(0, &direct);
  for (int empty : {1, 3, 200}) {
    SCOPED_TRACE(std::to_string(empty) + " empty commits");
    EXPECT_EQ(run(empty, &afterEmpty), expected);
  }
}

TEST(Commit, RollbackAfterAFailedCommit) {
  Bytes file1;
  {
    MemStrategy strategy;
    c7_Storage storage(strategy, false, 1);
    Step(storage, 1);
    ASSERT_TRUE(storage.Commit());
    file1 = strategy.File();
  }
  MemStrategy strategy(file1.data(), (int)file1.size());
  c7_Storage storage(strategy, false, 1);
  std::string dump1 = DumpStorage(storage);
  Step(storage, 2);
  strategy.FailFlushes(true);
  EXPECT_FALSE(storage.Commit());
  strategy.FailFlushes(false);
  EXPECT_TRUE(storage.Rollback());
  EXPECT_EQ(DumpStorage(storage), dump1);
  // And the storage keeps working.
  Step(storage, 2);
  std::string dump2 = DumpStorage(storage);
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(DumpFile(strategy.File()), dump2);
}

// The commit tail holds the root structure's length in 24 bits: a longer structure is
// refused with a failure, and neither the file nor a stream receives anything.
TEST(Commit, RootStructureBeyond24BitsIsRefused) {
  MemStrategy strategy;
  c7_Storage storage(strategy, false, 1);
  c7_View t = storage.GetAs("t[x:I]");
  t.SetSize(1);
  pX(t[0]) = 1;
  ASSERT_TRUE(storage.Commit());
  Bytes file = strategy.File();

  std::string name(0xFFFFFF, 'n');
  c7_View huge = storage.GetAs(("h[" + name + ":I]").c_str());
  huge.SetSize(1);
  strategy.ClearLog();
  EXPECT_FALSE(storage.Commit());
  EXPECT_TRUE(strategy.Log().empty());
  EXPECT_EQ(strategy.File(), file);
  MemoryStream out;
  storage.SaveTo(out);
  EXPECT_TRUE(out.Data().empty());

  // Without the long item the next commit goes through.
  storage.GetAs("h:I");
  pX(t[0]) = 2;
  ASSERT_TRUE(storage.Commit());
  EXPECT_EQ(DumpFile(strategy.File()), "t[x:I] [t=[x=2]]");
}

/////////////////////////////////////////////////////////////////////////////
// Damaged and hostile datafiles

Bytes SmallFile() {
  MemStrategy strategy;
  c7_Storage storage(strategy, false, 1);
  c7_View t = storage.GetAs("t[x:I,s:S]");
  t.SetSize(3);
  for (int r = 0; r < 3; ++r) {
    pX(t[r]) = r + 1;
    pS(t[r]) = "abc";
  }
  EXPECT_TRUE(storage.Commit());
  return strategy.File();
}

// A datafile whose latest commit is damaged opens as an empty storage, keeps every byte
// (closing it writes nothing, even with auto-commit on), and a later commit appends.
TEST(Damaged, DamagedStructureOpensEmptyAndKeepsTheFile) {
  const Bytes good = SmallFile();
  const size_t n = good.size();
  const int rootLen = good[n - 5];
  const int rootPos = good[n - 1];
  ASSERT_EQ(good[n - 8], 0x80);
  struct Case {
    const char* what;
    size_t at;
    std::vector<t7_byte> bytes;
  } cases[] = {
      {"root length one short", n - 5, {(t7_byte)(rootLen - 1)}},
      {"root length past the tails", n - 5, {(t7_byte)(rootLen + 40)}},
      {"root length 2^24 - 1", n - 7, {0xFF, 0xFF, 0xFF}},
      {"root inside the header", n - 4, {0, 0, 0, 2}},
      {"root past the end", n - 4, {0x7F, 0xFF, 0xFF, 0x00}},
      {"description longer than the root", (size_t)rootPos + 1, {0x07, 0x7F}},
      {"row count cut off", (size_t)rootPos + rootLen - 1, {0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.at);
    MemStrategy strategy(bad.data(), (int)bad.size());
    {
      c7_Storage storage(strategy, false, 1);
      storage.AutoCommit(true);
      EXPECT_STREQ(storage.Description(), "");
      EXPECT_EQ(storage.GetSize(), 1);
    }
    EXPECT_EQ(strategy.File(), bad);
    {
      c7_Storage storage(strategy, false, 1);
      c7_View u = storage.GetAs("u[y:I]");
      u.SetSize(1);
      ASSERT_TRUE(storage.Commit());
    }
    // Every byte but the header (which read-write commits rewrite) is still there.
    EXPECT_TRUE(std::equal(bad.begin() + 8, bad.end(), strategy.File().begin() + 8));
    EXPECT_EQ(DumpFile(strategy.File()), "u[y:I] [u=[y=0]]");
  }
}

/////////////////////////////////////////////////////////////////////////////
// Streams

TEST(Stream, LoadRefusesShortAndLyingStreams) {
  MemStrategy strategy;
  c7_Storage storage(strategy, false, 1);
  Step(storage, 1);
  MemoryStream out;
  storage.SaveTo(out);
  const Bytes data = out.Data();
  ASSERT_GT(data.size(), 100u);
  const std::string dump = DumpStorage(storage);

  c7_Storage target;
  c7_View keep = target.GetAs("keep[y:I]");
  keep.SetSize(2);
  const std::string before = DumpStorage(target);
  // A stream that ends early: at a few cut points and at every point near either end.
  for (size_t cut = 0; cut < data.size();
       cut += (cut < 64 || cut + 64 > data.size()) ? 1 : 997) {
    MemoryStream in(Bytes(data.begin(), data.begin() + cut));
    EXPECT_FALSE(target.LoadFrom(in)) << cut;
  }
  // A header that claims far more than the stream holds.
  Bytes lying = data;
  lying[4] = 0x7F;
  {
    MemoryStream in(lying);
    EXPECT_FALSE(target.LoadFrom(in));
  }
  // Damaged tails.
  Bytes tails = data;
  tails[tails.size() - 9] ^= 0x40;
  {
    MemoryStream in(tails);
    EXPECT_FALSE(target.LoadFrom(in));
  }
  EXPECT_EQ(DumpStorage(target), before);

  MemoryStream in(data);
  ASSERT_TRUE(target.LoadFrom(in));
  EXPECT_EQ(DumpStorage(target), dump);
  // Serializing re-pointed nothing: the source still commits and reads as before.
  EXPECT_TRUE(storage.Commit());
  EXPECT_EQ(DumpStorage(storage), dump);
  EXPECT_EQ(DumpFile(strategy.File()), dump);

  // Nor did it change what the source has committed: once the columns lie elsewhere in
  // the file than in a stream, saving and then committing with no change in between
  // writes nothing.
  Step(storage, 2);
  Bytes memo = Blob(20000, 3);  // a memo item, whose position the memo list records
  pB(c7_View(storage.View("t"))[3]) = c7_Bytes(memo.data(), (int)memo.size());
  ASSERT_TRUE(storage.Commit());
  const std::string changed = DumpStorage(storage);
  strategy.ClearLog();
  MemoryStream second;
  storage.SaveTo(second);
  EXPECT_TRUE(storage.Commit());
  EXPECT_EQ(LogText(strategy), "");
  MemoryStream back(second.Data());
  ASSERT_TRUE(target.LoadFrom(back));
  EXPECT_EQ(DumpStorage(target), changed);
  EXPECT_EQ(DumpFile(strategy.File()), changed);
}

/////////////////////////////////////////////////////////////////////////////
// Old format

void Push(Bytes& out, int value) {
  t7_byte buf[10];
  t7_byte* p = buf;
  c7_Column::PushValue(p, value);
  out.insert(out.end(), buf, p);
}

// An old-format file: header with the little-endian root position, column bytes from 8
// on, then the structure stream.  Top-level integer columns: zeros of size 0, then count
// columns of one byte each (column i holds i & 0x7F).
Bytes OldFile(int zeros, int count) {
  Bytes file = FromHex("4A 4C 1A 80 00 00 00 00");
  for (int i = 0; i < count; ++i) file.push_back((t7_byte)(i & 0x7F));
  int root = (int)file.size();
  std::string description;
  for (int i = 0; i < zeros; ++i) description += "z" + std::to_string(i) + ":I,";
  for (int i = 0; i < count; ++i) description += "c" + std::to_string(i) + ":I,";
  description.pop_back();
  Push(file, 0);
  Push(file, (int)description.size());
  file.insert(file.end(), description.begin(), description.end());
  for (int i = 0; i < zeros; ++i) Push(file, 0);
  for (int i = 0; i < count; ++i) {
    Push(file, 1);
    Push(file, 8 + i);
  }
  file[4] = (t7_byte)root;
  file[5] = (t7_byte)(root >> 8);
  return file;
}

TEST(OldFormat, ReadThenRewrittenInTheCurrentFormat) {
  // t[x:I] holding 100: one ignored value, the description, t's one row holding 1 row,
  // then x's location (1 byte at 8).
  Bytes file = FromHex("4A 4C 1A 80 09 00 00 00 64 80 86 74 5B 78 3A 49 5D 81 81 88");
  EXPECT_EQ(DumpFile(file), "t[x:I] [t=[x=100]]");

  MemStrategy strategy(file.data(), (int)file.size());
  {
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.View("t");
    pX(t[0]) = 5;
    ASSERT_TRUE(storage.Commit());
  }
  const Bytes& now = strategy.File();
  EXPECT_EQ(Hex(Bytes(now.begin(), now.begin() + 4)), "4A 4C 1A 00");
  EXPECT_TRUE(std::equal(file.begin() + 8, file.end(), now.begin() + 8));  // old data kept
  EXPECT_EQ(DumpFile(now), "t[x:I] [t=[x=5]]");

  // Values that straddle the reader's 500-byte buffer are read whole.
  for (int zeros = 0; zeros < 3; ++zeros) {
    SCOPED_TRACE(zeros);
    Bytes old = OldFile(zeros, 300);
    MemStrategy s(old.data(), (int)old.size());
    c7_Storage storage(s, false, 0);
    ASSERT_EQ(storage.NumProperties(), zeros + 300);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ((int)c7_IntProp(("c" + std::to_string(i)).c_str())(storage[0]), i & 0x7F) << i;
  }

  // A structure stream cut short, or locations outside the file, load nothing.
  Bytes old = OldFile(0, 300);
  for (size_t cut : {old.size() - 1, old.size() - 200, old.size() - 600}) {
    Bytes shorter(old.begin(), old.begin() + cut);
    EXPECT_EQ(DumpFile(shorter), " []") << cut;
  }
}

/////////////////////////////////////////////////////////////////////////////
// Column references that share their bytes

// The column of a subview column whose count rows each hold fanout rows of
// "[x:I,a[^]]", nested below more levels under them (the last level's a cells empty).
// Laid out as a commit lays it out, every row has columns of its own; shared, all rows
// of one level name the same x column and the same column of the next level's
// subviews, so that a file of a few hundred bytes describes fanout^below rows.
ColumnRef NestedLevel(FileBuilder& fb, int count, int fanout, int below, bool shared) {
  Bytes column;
  ColumnRef x = {0, 0}, a = {0, 0};
  for (int i = 0; i < count; ++i) {
    if (below == 0) {
      PushValue(column, 0);  // an empty subview: 0, then no rows
      PushValue(column, 0);
      continue;
    }
    if (i == 0 || !shared) {
      x = {fanout, fb.Column(Bytes(fanout, (t7_byte)(below * 16 + i)))};
      a = NestedLevel(fb, fanout, fanout, below - 1, shared);
    }
    Bytes one = Sequence(nullptr, fanout, {x, a});
    column.insert(column.end(), one.begin(), one.end());
  }
  return {(int)column.size(), fb.Column(column)};
}

Bytes NestedFile(int fanout, int levels, bool shared) {
  FileBuilder fb;
  ColumnRef t = NestedLevel(fb, 1, fanout, levels, shared);
  return fb.Finish(Sequence("t[x:I,a[^]]", 1, {t}), 'J', 'L');
}

// The rows of view and of every subview below it; stops counting past limit, so that a
// tree that loads far more than it should fails the test instead of exhausting memory.
long long CountRows(const c7_View& view, long long limit) {
  long long rows = view.GetSize();
  for (int c = 0; c < view.NumProperties() && rows <= limit; ++c) {
    const c7_Property& prop = view.NthProperty(c);
    if (prop.Type() != 'V') continue;
    for (int r = 0; r < view.GetSize() && rows <= limit; ++r)
      rows += CountRows(c7_ViewProp(prop)(view[r]), limit - rows);
  }
  return rows;
}

TEST(SharedBytes, ATreeLoadsNoMoreThanItsFileHolds) {
  const long long kLimit = 1000000;
  struct Case {
    const char* what;
    int fanout, levels;
    bool shared;
    long long expandedRows;  // rows of the tree the references describe
  } cases[] = {
      {"laid out as written", 3, 4, false, 3 + 9 + 27 + 81},
      {"laid out as written, wide", 40, 2, false, 40 + 1600},
      {"shared, 3 x 4", 3, 4, true, 3 + 9 + 27 + 81},
      {"shared, 8 x 8", 8, 8, true, 19173960},
      {"shared, 2 x 40", 2, 40, true, kLimit * 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = NestedFile(c.fanout, c.levels, c.shared);
    MemStrategy strategy(file.data(), (int)file.size());
    c7_Storage storage(strategy, false, 1);
    c7_View t = c7_ViewProp("t")(storage[0]);
    ASSERT_EQ(t.GetSize(), c.fanout);
    long long rows = CountRows(storage, kLimit);
    if (!c.shared) {
      EXPECT_EQ(rows, 1 + c.expandedRows);  // the root's one row as well
    } else {
      // Every subview that loads with rows took bytes of the file no other one took.
      ASSERT_LT(rows, (long long)file.size() * c.fanout);
      EXPECT_LT(rows, c.expandedRows);
    }
    const std::string shown = DumpStorage(storage);

    // A save writes what the load shows, and no more bytes than the file holds: its
    // copy, in which nothing is shared, loads whole.
    MemoryStream out;
    storage.SaveTo(out);
    EXPECT_LE(out.Data().size(), file.size());
    MemoryStream in(out.Data());
    c7_View saved(&in);
    c7_Storage copy;
    copy.SetStructure(storage.Description());
    c7_ViewProp("t")(copy[0]) = c7_ViewProp("t")(saved[0]);
    EXPECT_TRUE(SameContents(DumpStorage(copy), shown));

    // So do a commit, which writes the tree again, and the file read back after it.
    ASSERT_TRUE(storage.Commit());
    EXPECT_LE(strategy.File().size(), 2 * file.size());
    EXPECT_TRUE(SameContents(DumpFile(strategy.File()), shown));
  }
}

// Top-level views and old-format columns: a load that finds more bytes claimed than the
// file holds shows an empty storage, as for any other damaged structure, and keeps the
// file.  A sharing that stays within the file's size costs no more than the file, and
// loads.
TEST(SharedBytes, ClaimsPastTheFileLoadAsDamage) {
  // Top-level views t0.. all naming one subview column of size bytes: its one row, a
  // subview of one row holding 7, then bytes no row uses.
  auto topLevel = [](int views, int size) {
    FileBuilder fb;
    int x = fb.Column({7});
    Bytes column = Sequence(nullptr, 1, {{1, x}});
    column.resize(size, 0);
    ColumnRef ref = {(int)column.size(), fb.Column(column)};
    std::string description;
    for (int v = 0; v < views; ++v) description += "t" + std::to_string(v) + "[x:I],";
    description.pop_back();
    Bytes root;
    PushValue(root, 0);
    PushText(root, description.c_str());
    PushValue(root, 1);
    for (int v = 0; v < views; ++v) PushRef(root, ref.size, ref.position);
    return fb.Finish(root, 'J', 'L');
  };
  // Old format "t[a[x:B]]": t has rows rows, each holding one row whose x data names the
  // same 1000 bytes (sizes: one byte, 1000 at width 16 takes two).
  auto oldShared = [](int rows) {
    FileBuilder fb;
    int data = fb.Column(Bytes(1000, 'd'));
    int sizes = fb.Column({0xE8, 0x03});
    Bytes stream;
    PushValue(stream, 0);
    PushText(stream, "t[a[x:B]]");
    PushValue(stream, rows);
    for (int r = 0; r < rows; ++r) {
      PushValue(stream, 1);
      PushRef(stream, 1000, data);
      PushRef(stream, 2, sizes);
    }
    return fb.FinishOld(stream);
  };
  // Old format "t[a[x:I]]" whose t claims rows rows: a row count each for a, which a
  // file shorter than rows bytes cannot list.
  auto oldRows = [](int rows) {
    FileBuilder fb;
    Bytes stream;
    PushValue(stream, 0);
    PushText(stream, "t[a[x:I]]");
    PushValue(stream, rows);
    for (int r = 0; r < 20 && r < rows; ++r) PushValue(stream, 0);
    return fb.FinishOld(stream);
  };
  const std::string oneX = "[a=[x=<" + Hex(Bytes(1000, 'd')) + ">]]";
  struct Case {
    const char* what;
    Bytes file;
    std::string dump;
  } cases[] = {
      {"one top-level view", topLevel(1, 1000), "t0[x:I] [t0=[x=7]]"},
      {"two views share less than the file", topLevel(2, 20),
       "t0[x:I],t1[x:I] [t0=[x=7] t1=[x=7]]"},
      {"two views claim more than the file", topLevel(2, 1000), " []"},
      {"old format, one column", oldShared(1), "t[a[x:B]] [t=" + oneX + "]"},
      {"old format, 3 columns share 1000 bytes", oldShared(3), " []"},
      {"old format, 20 rows", oldRows(20),
       "t[a[x:I]] [t=[a=[]; a=[]; a=[]; a=[]; a=[]; a=[]; "
       "a=[]; a=[]; a=[]; a=[]; a=[]; a=[]; a=[]; a=[]; "
       "a=[]; a=[]; a=[]; a=[]; a=[]; a=[]]]"},
      {"old format, more rows than bytes", oldRows(1 << 30), " []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemStrategy strategy(c.file.data(), (int)c.file.size());
    {
      c7_Storage storage(strategy, false, 1);
      EXPECT_TRUE(SameContents(DumpStorage(storage), c.dump));
      MemoryStream out;
      storage.SaveTo(out);
      EXPECT_LE(out.Data().size(), c.file.size() + 40);
    }
    EXPECT_EQ(strategy.File(), c.file);
  }
}

/////////////////////////////////////////////////////////////////////////////
// Aside commits

TEST(Aside, ChangesOfAReadOnlyFileGoAside) {
  Bytes file;
  {
    MemStrategy strategy;
    c7_Storage storage(strategy, false, 1);
    c7_View t = storage.GetAs("t[x:I]");
    t.SetSize(1);
    pX(t[0]) = 100;
    ASSERT_TRUE(storage.Commit());
    file = strategy.File();
  }
  MemStrategy asideStrategy;
  Bytes asideFile;
  {
    c7_Storage aside(asideStrategy, false, 1);
    MemStrategy strategy(file.data(), (int)file.size());
    c7_Storage storage(strategy, false, 0);
    ASSERT_TRUE(storage.SetAside(aside));
    EXPECT_EQ(storage.GetAside() != 0, true);
    pX(c7_View(storage.View("t"))[0]) = 101;
    ASSERT_TRUE(storage.Commit(false));
    EXPECT_EQ(strategy.File(), file);  // the datafile itself is untouched
    EXPECT_TRUE(strategy.Log().empty());

    // One diff for x's column (based on its old position 8), one for t's subview
    // column, and last the root structure, whose t reference is a negative position.
    c7_View diffs = aside.View("_C");
    ASSERT_EQ(diffs.GetSize(), 3);
    EXPECT_EQ((int)c7_IntProp("_O")(diffs[0]), 8);
    c7_View rootDiff = c7_ViewProp("_D")(diffs[2]);
    ASSERT_EQ(rootDiff.GetSize(), 1);
    c7_Bytes root = c7_BytesProp("_B")(rootDiff[0]);
    Bytes rootBytes(root.Contents(), root.Contents() + root.Size());
    EXPECT_EQ((int)c7_IntProp("_O")(diffs[1]), 0);  // rebuilt: no stored copy
    EXPECT_EQ(Hex(rootBytes), "80 86 74 5B 78 3A 49 5D 81 85 00 81");
    ASSERT_TRUE(aside.Commit());
    asideFile = asideStrategy.File();
  }
  // Reopening the read-only file with the committed aside shows the change.
  MemStrategy asideAgain(asideFile.data(), (int)asideFile.size());
  c7_Storage aside(asideAgain, false, 1);
  MemStrategy strategy(file.data(), (int)file.size());
  c7_Storage storage(strategy, false, 0);
  EXPECT_EQ(DumpStorage(storage), "t[x:I] [t=[x=100]]");
  storage.SetAside(aside);
  EXPECT_EQ(DumpStorage(storage), "t[x:I] [t=[x=101]]");
  EXPECT_TRUE(storage.Rollback(true));  // a full rollback drops the aside
  EXPECT_EQ(storage.GetAside(), (c7_Storage*)0);
  EXPECT_EQ(DumpStorage(storage), "t[x:I] [t=[x=100]]");

  // A full commit of a read-write storage copies columns that live in the aside into the
  // file, so that the file no longer needs the aside.
  MemStrategy writable(file.data(), (int)file.size());
  {
    c7_Storage main(writable, false, 1);
    main.SetAside(aside);
    ASSERT_TRUE(main.Commit(true));
  }
  EXPECT_EQ(DumpFile(writable.File()), "t[x:I] [t=[x=101]]");
}

}  // namespace

// Crash safety and I/O failures of commits.
//
// A recording strategy captures every write and flush of each commit in a scripted
// sequence.  A crash after any prefix of them leaves on disk everything before the last
// flush of the prefix and any subset of the writes after it; every such image must open
// showing exactly the previous or the new committed contents.  A strategy that fails its
// k-th write or flush must make the commit report false, leave the file at the previous
// commit and the views in memory unchanged, and let a later commit succeed.

#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "storage_util.h"

using namespace dv7test;

namespace {

struct Op {
  bool flush;
  long long at;  // physical position of a write
  Bytes bytes;
};

// Records writes and flushes while armed; fails the failAt-th of them (counting both
// kinds from 0) by setting the failure indicator instead of doing it.
class RecordingStrategy : public c7_FileStrategy {
 public:
  void DataWrite(int position, const void* buffer, int length) override {
    if (armed) {
      if (seen++ == failAt) {
        SetFailure(5);
        return;
      }
      const t7_byte* p = (const t7_byte*)buffer;
      ops.push_back({false, (long long)_baseOffset + position, Bytes(p, p + length)});
    }
    c7_FileStrategy::DataWrite(position, buffer, length);
  }
  void DataCommit(int limit) override {
    if (armed) {
      if (seen++ == failAt) {
        SetFailure(5);
        return;
      }
      ops.push_back({true, 0, Bytes()});
    }
    c7_FileStrategy::DataCommit(limit);
  }

  bool armed = false;
  int failAt = -1;
  int seen = 0;
  std::vector<Op> ops;
};

// The contents a reader finds in a file image.
std::string DumpImage(const Bytes& image) {
  c7_StreamStrategy* strategy = new c7_StreamStrategy((int)image.size());
  if (!image.empty()) strategy->DataWrite(0, image.data(), (int)image.size());
  c7_Storage storage(*strategy, true, 0);
  return DumpStorage(storage);
}

void Apply(Bytes& image, const Op& op) {
  size_t end = (size_t)op.at + op.bytes.size();
  if (image.size() < end) image.resize(end, 0);
  std::copy(op.bytes.begin(), op.bytes.end(), image.begin() + op.at);
}

/////////////////////////////////////////////////////////////////////////////
// The scripted sequence of commits

const c7_IntProp pI("i"), pN("n"), pK("k");
const c7_StringProp pS("s"), pW("w"), pV("v");
const c7_BytesProp pB("b");
const c7_DoubleProp pD("d");
const c7_ViewProp pSub("sub");

std::string Repeat(char c, int n) { return std::string((size_t)n, c); }

typedef std::function<void(c7_Storage&)> Step;

// Small tables with strings, blobs and subviews; a multi-segment integer column; memo
// items (strings far above the inline threshold) that grow, move inline and go away.
std::vector<Step> Script() {
  std::vector<Step> steps;
  steps.push_back([](c7_Storage& s) {
    c7_View t = s.GetAs("t[i:I,s:S,b:B,sub[k:I,v:S]]");
    t.SetSize(6);
    for (int r = 0; r < 6; ++r) {
      pI(t[r]) = r * 100;
      pS(t[r]) = (r == 2 ? Repeat('m', 12000) : "row" + std::to_string(r)).c_str();
      t7_byte blob[3] = {(t7_byte)r, 1, 2};
      pB(t[r]) = c7_Bytes(blob, r % 4);
      c7_View sub = pSub(t[r]);
      sub.SetSize(r % 3);
      for (int k = 0; k < r % 3; ++k) {
        pK(sub[k]) = k;
        pV(sub[k]) = "sub";
      }
    }
    c7_View big = s.GetAs("big[n:I,w:S]");
    big.SetSize(1200);  // 4800 bytes of 32-bit entries: two segments
    for (int r = 0; r < 1200; ++r) {
      pN(big[r]) = r * 70001;
      if (r % 300 == 0) pW(big[r]) = Repeat('w', 1000).c_str();  // memo at 1200 rows
    }
  });
  steps.push_back([](c7_Storage& s) {
    c7_View big = s.View("big");
    pN(big[1100]) = -5;  // one cell in the second segment
  });
  steps.push_back([](c7_Storage& s) {
    c7_View t = s.View("t");
    pS(t[2]) = Repeat('M', 15000).c_str();  // the memo item grows
    t.SetSize(9);
    pS(t[8]) = "appended";
    c7_View sub = pSub(t[1]);
    sub.SetSize(4);
    pV(sub[3]) = "more";
  });
  steps.push_back([](c7_Storage& s) {
    c7_View t = s.GetAs("t[i:I,s:S,b:B,sub[k:I,v:S],d:D]");  // a new column
    t.RemoveAt(0, 2);
    for (int r = 0; r < t.GetSize(); ++r) pD(t[r]) = r * 1.25;
    c7_View big = s.View("big");
    big.RemoveAt(10, 300);
  });
  steps.push_back([](c7_Storage& s) {
    c7_View t = s.View("t");
    pS(t[0]) = "short again";  // the memo item moves back inline
    s.GetAs("big");            // a whole view dropped
  });
  steps.push_back([](c7_Storage& s) {
    c7_View u = s.GetAs("u[w:S,n:I]");
    u.SetSize(300);
    for (int r = 0; r < 300; ++r) {
      pW(u[r]) = (r % 50 == 7 ? Repeat('u', 5000) : "u" + std::to_string(r)).c_str();
      pN(u[r]) = r;
    }
    pI(s.View("t").operator c7_View()[1]) = 99;
  });
  return steps;
}

// Subsets of the writes after the last flush that a crash may have left on disk: all of
// them when few, else none, all, each one alone and all but each one.
std::vector<std::vector<bool>> Survivors(int count) {
  std::vector<std::vector<bool>> out;
  if (count <= 8) {
    for (int mask = 0; mask < (1 << count); ++mask) {
      std::vector<bool> keep((size_t)count);
      for (int i = 0; i < count; ++i) keep[(size_t)i] = (mask >> i) & 1;
      out.push_back(keep);
    }
    return out;
  }
  out.push_back(std::vector<bool>((size_t)count, false));
  out.push_back(std::vector<bool>((size_t)count, true));
  for (int i = 0; i < count; ++i) {
    std::vector<bool> one((size_t)count, false), allBut((size_t)count, true);
    one[(size_t)i] = true;
    allBut[(size_t)i] = false;
    out.push_back(one);
    out.push_back(allBut);
  }
  return out;
}

// A disk writes whole sectors atomically, and nothing larger: a write that crosses a
// sector boundary may reach it in part.
const long long kSector = 512;

// The two parts of a write split at the first sector boundary it crosses; false when it
// lies in one sector.
bool TornHalves(const Op& op, Op& before, Op& after) {
  long long boundary = (op.at / kSector + 1) * kSector;
  if (op.flush || boundary >= op.at + (long long)op.bytes.size()) return false;
  size_t cut = (size_t)(boundary - op.at);
  before = {false, op.at, Bytes(op.bytes.begin(), op.bytes.begin() + (long)cut)};
  after = {false, boundary, Bytes(op.bytes.begin() + (long)cut, op.bytes.end())};
  return true;
}

// What a crash during ops may leave of the file that held before.
struct CrashImage {
  size_t prefix;     // operations issued before the crash
  std::string what;  // which of the writes after the last flush survive, and how
  Bytes bytes;
};

// Every crash point of one commit.  A crash after a prefix of the operations leaves
// everything before the last flush of the prefix and a subset of the writes after it
// (all subsets, or only none and all when sampled); each of those writes that crosses a
// sector boundary may also have reached the disk in part, alone or after all the others.
// Identical images are listed once.
std::vector<CrashImage> CrashImages(const Bytes& before, const std::vector<Op>& ops,
                                    bool sampled) {
  std::vector<CrashImage> out;
  std::set<Bytes> seen;
  auto add = [&](size_t prefix, std::string what, Bytes bytes) {
    if (seen.insert(bytes).second) out.push_back({prefix, std::move(what), std::move(bytes)});
  };
  for (size_t prefix = 0; prefix <= ops.size(); ++prefix) {
    Bytes durable = before;
    size_t lastFlush = 0;  // ops before this index are on disk for sure
    for (size_t i = 0; i < prefix; ++i) {
      if (ops[i].flush) lastFlush = i + 1;
    }
    for (size_t i = 0; i < lastFlush; ++i) {
      if (!ops[i].flush) Apply(durable, ops[i]);
    }
    std::vector<size_t> pending;
    for (size_t i = lastFlush; i < prefix; ++i) pending.push_back(i);
    int count = (int)pending.size();
    std::vector<std::vector<bool>> subsets;
    if (sampled) {
      subsets.push_back(std::vector<bool>((size_t)count, false));
      subsets.push_back(std::vector<bool>((size_t)count, true));
    } else {
      subsets = Survivors(count);
    }
    for (const std::vector<bool>& keep : subsets) {
      Bytes image = durable;
      std::string what;
      for (size_t j = 0; j < pending.size(); ++j) {
        if (keep[j]) Apply(image, ops[pending[j]]);
        what += keep[j] ? '1' : '0';
      }
      add(prefix, "pending " + what, image);
    }
    for (size_t j = 0; j < pending.size(); ++j) {
      Op halves[2];
      if (!TornHalves(ops[pending[j]], halves[0], halves[1])) continue;
      for (int half = 0; half < 2; ++half) {
        for (int others = 0; others < 2; ++others) {
          Bytes image = durable;
          for (size_t i = 0; others && i < pending.size(); ++i) {
            if (i != j) Apply(image, ops[pending[i]]);
          }
          Apply(image, halves[half]);
          add(prefix,
              std::string("write ") + std::to_string(pending[j]) +
                  (half ? " torn, its end" : " torn, its start") +
                  (others ? " after the others" : " alone"),
              image);
        }
      }
    }
  }
  return out;
}

// Counts of what the crash checks looked at.
struct Tally {
  int points = 0;  // crash points (prefixes of a commit's operations)
  int images = 0;  // distinct file images checked
  int torn = 0;    // images holding part of a write
};

// Checks that every crash point of one commit shows the previous or the new contents;
// false after the first that does not.
bool CheckCrashPoints(const Bytes& before, const std::vector<Op>& ops, const std::string& prev,
                      const std::string& next, Tally* tally) {
  tally->points += (int)ops.size() + 1;
  for (const CrashImage& image : CrashImages(before, ops, false)) {
    std::string seen = DumpImage(image.bytes);
    ++tally->images;
    if (image.what.find("torn") != std::string::npos) ++tally->torn;
    if (seen != prev && seen != next) {
      ADD_FAILURE() << "crash after " << image.prefix << " of " << ops.size() << " operations ("
                    << image.what << ") shows neither state:\n  seen " << seen.substr(0, 300)
                    << "\n  prev " << prev.substr(0, 300) << "\n  next " << next.substr(0, 300);
      return false;
    }
  }
  return true;
}

struct Recorded {
  Bytes before;  // the file before the commit
  std::string prev;
  std::string next;  // contents after the commit
  std::vector<Op> ops;
  int tail;  // index of the write of the new commit tail
};

bool IsCommitTail(const Op& op) {
  return !op.flush && op.bytes.size() == 8 && op.bytes[0] == 0x80 &&
         (op.bytes[1] | op.bytes[2] | op.bytes[3]) != 0;
}

// Opens the file as a new process would, applies step and records the commit's writes
// and flushes; checks that the commit succeeds and that the writes make up the new file.
Recorded RecordCommit(const std::string& name, int mode, const Step& step) {
  Recorded rec;
  rec.before = ReadFile(name);
  RecordingStrategy strategy;
  strategy.DataOpen(name.c_str(), mode);
  {
    c7_Storage storage(strategy, false, mode);
    rec.prev = DumpStorage(storage);
    step(storage);
    rec.next = DumpStorage(storage);
    strategy.armed = true;
    EXPECT_TRUE(storage.Commit());
    strategy.armed = false;
    EXPECT_TRUE(SameContents(DumpStorage(storage), rec.next));
  }
  rec.ops = strategy.ops;
  rec.tail = -1;
  for (size_t i = 0; i < rec.ops.size(); ++i) {
    if (IsCommitTail(rec.ops[i])) rec.tail = (int)i;
  }
  EXPECT_GE(rec.tail, 0) << "no commit tail written";
  Bytes after = ReadFile(name);
  Bytes replayed = rec.before;
  for (const Op& op : rec.ops) {
    if (!op.flush) Apply(replayed, op);
  }
  EXPECT_EQ(replayed, after) << "the recorded writes do not make up the file";
  EXPECT_TRUE(SameContents(DumpImage(after), rec.next));
  EXPECT_FALSE(rec.ops.empty());
  EXPECT_TRUE(!rec.ops.empty() && rec.ops.back().flush) << "a commit must end with a flush";
  return rec;
}

// Runs the script with a recording strategy and checks every crash point of every commit.
std::vector<Recorded> RunScript(const std::string& name, int mode, Tally* tally) {
  std::vector<Recorded> out;
  std::vector<Step> steps = Script();
  for (size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE("commit " + std::to_string(n));
    std::string expected = DumpImage(ReadFile(name));
    Recorded rec = RecordCommit(name, mode, steps[n]);
    EXPECT_TRUE(SameContents(rec.prev, expected));
    CheckCrashPoints(rec.before, rec.ops, rec.prev, rec.next, tally);
    out.push_back(rec);
    if (::testing::Test::HasFailure()) break;
  }
  return out;
}

void Report(const char* what, const Tally& tally) {
  printf("[ crash    ] %s: %d crash points, %d images (%d with a torn write)\n", what,
         tally.points, tally.images, tally.torn);
}

TEST(CrashSafety, EveryCrashPointShowsTheOldOrTheNewCommit) {
  Tally total;
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir dir;
    Tally tally;
    RunScript(dir.File("crash.dat"), mode, &tally);
    Report(mode == 1 ? "read-write" : "extend", tally);
    total.points += tally.points;
    total.images += tally.images;
    total.torn += tally.torn;
  }
  Report("single crashes", total);
  EXPECT_GT(total.torn, 0);
}

/////////////////////////////////////////////////////////////////////////////
// Crashes after an earlier crash

const c7_IntProp pX("x");

// Steps that apply to whatever a crash left: a table that grows, cells that change in
// place, views that come and go.
Step SequenceStep(int n) {
  switch (n) {
    case 0:
      return [](c7_Storage& s) {
        c7_View t = s.GetAs("t[i:I,s:S]");
        t.SetSize(3);
        for (int r = 0; r < 3; ++r) {
          pI(t[r]) = r;
          pS(t[r]) = ("r" + std::to_string(r)).c_str();
        }
      };
    case 1:
      return [](c7_Storage& s) {
        c7_View t = s.GetAs("t[i:I,s:S]");
        int from = t.GetSize();
        t.SetSize(from + 197);
        for (int r = from; r < from + 197; ++r) {
          pI(t[r]) = r;
          pS(t[r]) = ("row " + std::to_string(r)).c_str();
        }
      };
    default:
      return [n](c7_Storage& s) {
        c7_View t = s.GetAs("t[i:I,s:S]");
        if (t.GetSize() > 0) pI(t[0]) = 1000 + n;  // the same column, again and again
        if (n % 2 == 0) {
          c7_View v = s.GetAs(("v" + std::to_string(n) + "[x:I]").c_str());
          // In read-write mode the new columns fill the space the first commit left
          // free, its tails and the segment mark after them included.
          v.SetSize(36);
          for (int r = 0; r < 36; ++r) pX(v[r]) = r + n;
        }
        if (n % 3 == 0) s.GetAs(("v" + std::to_string(n - 1) + "[x:I]").c_str());
      };
  }
}

// Commits with no crash, each from a new process; false on a failure.
bool CommitSteps(const std::string& name, int mode, int from, int count) {
  for (int n = from; n < from + count; ++n) {
    std::string expected;
    {
      c7_Storage storage(name.c_str(), mode);
      SequenceStep(n)(storage);
      expected = DumpStorage(storage);
      if (!storage.Commit()) return false;
    }
    c7_Storage reader(name.c_str(), 0);
    if (!SameContents(DumpStorage(reader), expected)) return false;
  }
  return true;
}

// A crash at every point of one commit; then, from each file it may leave, commits in a
// new process (none, one or two, in the same mode or the other) and a crash at every
// point of the commit after those: the file must show the last complete commit or the
// new one, however many dead commits lie in it.  The first crashes are sampled (all or
// none of the writes since the last flush, and torn writes); the second ones are not.
TEST(CrashSafety, CrashesAfterAnEarlierCrashShowTheLastCompleteCommit) {
  Tally first, second;
  for (int kFirst = 1; kFirst <= 2; ++kFirst) {  // the commit that crashes first
    for (int mode1 = 1; mode1 <= 2; ++mode1) {
      for (int mode2 = 1; mode2 <= 2; ++mode2) {
        SCOPED_TRACE("first crash in commit " + std::to_string(kFirst) + ", modes " +
                     std::to_string(mode1) + " then " + std::to_string(mode2));
        TempDir dir;
        std::string name = dir.File("seq.dat");
        ASSERT_TRUE(CommitSteps(name, mode1, 0, kFirst));
        Recorded crashed = RecordCommit(name, mode1, SequenceStep(kFirst));
        std::vector<CrashImage> images = CrashImages(crashed.before, crashed.ops, true);
        first.points += (int)crashed.ops.size() + 1;
        bool failed = false;  // one failure per combination of modes tells enough
        for (const CrashImage& image : images) {
          if (failed) break;
          std::string left = DumpImage(image.bytes);
          ++first.images;
          if (image.what.find("torn") != std::string::npos) ++first.torn;
          ASSERT_TRUE(left == crashed.prev || left == crashed.next)
              << "first crash after " << image.prefix << " (" << image.what << ")";
          for (int between = 0; between <= 2 && !failed; ++between) {
            SCOPED_TRACE("first crash after " + std::to_string(image.prefix) + " (" +
                         image.what + "), then " + std::to_string(between) + " commits");
            ASSERT_TRUE(WriteFile(name, image.bytes));
            ASSERT_TRUE(CommitSteps(name, mode2, kFirst + 1, between));
            Recorded rec = RecordCommit(name, mode2, SequenceStep(kFirst + 1 + between));
            failed = !CheckCrashPoints(rec.before, rec.ops, rec.prev, rec.next, &second);
          }
        }
      }
    }
  }
  Report("first crashes", first);
  Report("second crashes", second);
  EXPECT_GT(first.torn, 0);
}

// A commit tail that crosses a sector boundary can reach the disk half old, half new.
// Datafiles behind foreign bytes put the live tails of a file whose next commit would
// rewrite them in place across a boundary, at every offset into the tail; every crash
// point of that commit, torn writes included, must show the old or the new contents.
TEST(CrashSafety, ATornCommitTailNeverNamesAnotherRoot) {
  TempDir dir;
  std::string name = dir.File("torn.dat");
  const c7_IntProp pX("x");
  const c7_StringProp pW("w");
  // Two commits; the third one fits into the space the first one left free.  The root
  // structures of the two lie far apart, so the two tails differ in several bytes.
  auto fill = [&](c7_Storage& s, int value) {
    c7_View t = s.GetAs("t[x:I,w:S]");
    t.SetSize(40);
    for (int r = 0; r < 40; ++r) pX(t[r]) = value * 1000 + r;
    pW(t[0]) = Repeat('w', 300).c_str();
  };
  Bytes datafile;
  {
    c7_Storage s(name.c_str(), 1);
    fill(s, 1);
    ASSERT_TRUE(s.Commit());
    fill(s, 2);
    ASSERT_TRUE(s.Commit());
  }
  datafile = ReadFile(name);
  const long long end = (long long)datafile.size();
  Tally tally;
  for (int into = 1; into < 8; ++into) {
    SCOPED_TRACE("the sector boundary " + std::to_string(into) + " bytes into the tail");
    long long foreign = (2 * kSector - (end - 8 + into) % kSector) % kSector;
    Bytes file((size_t)foreign, 'x');
    file.insert(file.end(), datafile.begin(), datafile.end());
    ASSERT_EQ((foreign + end - 8 + into) % kSector, 0);
    ASSERT_TRUE(WriteFile(name, file));
    Recorded rec = RecordCommit(name, 1, [&](c7_Storage& s) { fill(s, 3); });
    CheckCrashPoints(rec.before, rec.ops, rec.prev, rec.next, &tally);
    for (const Op& op : rec.ops) {
      Op halves[2];
      EXPECT_FALSE(IsCommitTail(op) && TornHalves(op, halves[0], halves[1]))
          << "a commit tail written across a sector boundary at " << op.at;
    }
  }
  Report("tails across a sector boundary", tally);
}

// For every commit of the script and every k: fail the k-th write or flush.
TEST(CrashSafety, FailedWritesAndFlushesLeaveThePreviousCommit) {
  int total = 0;
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir dir;
    Tally ignored;
    std::string scratch = dir.File("record.dat");
    std::vector<Recorded> recorded = RunScript(scratch, mode, &ignored);
    std::vector<Step> steps = Script();
    std::string name = dir.File("fail.dat");
    for (size_t n = 0; n < recorded.size(); ++n) {
      for (int k = 0; k < (int)recorded[n].ops.size(); ++k) {
        SCOPED_TRACE("commit " + std::to_string(n) + ", failing operation " +
                     std::to_string(k));
        ASSERT_TRUE(WriteFile(name, recorded[n].before));
        RecordingStrategy strategy;
        strategy.DataOpen(name.c_str(), mode);
        {
          c7_Storage storage(strategy, false, mode);
          steps[n](storage);
          strategy.armed = true;
          strategy.failAt = k;
          EXPECT_FALSE(storage.Commit());
          strategy.armed = false;
          // The views keep their values, the file its previous commit.  Once the new
          // commit tail has been written a failing flush cannot take it back: the commit
          // is then reported as failed (it may not be durable), and a reader may find
          // either commit, but never anything else.
          EXPECT_TRUE(SameContents(DumpStorage(storage), recorded[n].next));
          {
            c7_Storage reader(name.c_str(), 0);
            std::string seen = DumpStorage(reader);
            if (k <= recorded[n].tail || seen != recorded[n].next) {
              EXPECT_TRUE(SameContents(seen, recorded[n].prev));
            }
          }
          // A later commit succeeds, and so does the one after it.
          EXPECT_TRUE(storage.Commit());
          EXPECT_TRUE(SameContents(DumpImage(ReadFile(name)), recorded[n].next));
          if (n + 1 < steps.size()) {
            steps[n + 1](storage);
            std::string further = DumpStorage(storage);
            EXPECT_TRUE(storage.Commit());
            EXPECT_TRUE(SameContents(DumpImage(ReadFile(name)), further));
          }
        }
        ++total;
        if (HasFailure()) return;
      }
    }
  }
  printf("[ failures ] %d failing writes and flushes checked\n", total);
  EXPECT_GT(total, 0);
}

}  // namespace

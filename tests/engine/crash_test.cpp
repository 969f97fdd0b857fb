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

// Replays every crash point of one commit; returns how many images were checked.
int CheckCrashPoints(const Bytes& before, const std::vector<Op>& ops, const std::string& prev,
                     const std::string& next) {
  int checked = 0;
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
    for (const std::vector<bool>& keep : Survivors((int)pending.size())) {
      Bytes image = durable;
      for (size_t j = 0; j < pending.size(); ++j) {
        if (keep[j]) Apply(image, ops[pending[j]]);
      }
      std::string seen = DumpImage(image);
      ++checked;
      if (seen != prev && seen != next) {
        ADD_FAILURE() << "crash after " << prefix << " of " << ops.size()
                      << " operations shows neither state:\n  seen " << seen.substr(0, 300)
                      << "\n  prev " << prev.substr(0, 300) << "\n  next "
                      << next.substr(0, 300);
        return checked;
      }
    }
  }
  return checked;
}

struct Recorded {
  Bytes before;  // the file before the commit
  std::string prev;
  std::string next;  // contents after the commit
  int ops;
  int tail;  // index of the write of the new commit tail
};

bool IsCommitTail(const Op& op) {
  return !op.flush && op.bytes.size() == 8 && op.bytes[0] == 0x80 &&
         (op.bytes[1] | op.bytes[2] | op.bytes[3]) != 0;
}

// Runs the script with a recording strategy and checks every crash point of every commit.
std::vector<Recorded> RunScript(const std::string& name, int mode, int* crashPoints) {
  std::vector<Recorded> out;
  std::vector<Step> steps = Script();
  for (size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE("commit " + std::to_string(n));
    Recorded rec;
    rec.before = ReadFile(name);
    rec.prev = DumpImage(rec.before);
    RecordingStrategy strategy;
    strategy.DataOpen(name.c_str(), mode);
    {
      c7_Storage storage(strategy, false, mode);
      EXPECT_TRUE(SameContents(DumpStorage(storage), rec.prev));
      steps[n](storage);
      rec.next = DumpStorage(storage);
      strategy.armed = true;
      EXPECT_TRUE(storage.Commit());
      strategy.armed = false;
      EXPECT_TRUE(SameContents(DumpStorage(storage), rec.next));
    }
    rec.ops = (int)strategy.ops.size();
    rec.tail = -1;
    for (int i = 0; i < rec.ops; ++i) {
      if (IsCommitTail(strategy.ops[(size_t)i])) rec.tail = i;
    }
    EXPECT_GE(rec.tail, 0) << "no commit tail written";
    Bytes after = ReadFile(name);
    Bytes replayed = rec.before;
    for (const Op& op : strategy.ops) {
      if (!op.flush) Apply(replayed, op);
    }
    EXPECT_EQ(replayed, after) << "the recorded writes do not make up the file";
    EXPECT_TRUE(SameContents(DumpImage(after), rec.next));
    EXPECT_FALSE(strategy.ops.empty());
    EXPECT_TRUE(strategy.ops.back().flush) << "a commit must end with a flush";
    *crashPoints += CheckCrashPoints(rec.before, strategy.ops, rec.prev, rec.next);
    out.push_back(rec);
    if (::testing::Test::HasFailure()) break;
  }
  return out;
}

TEST(CrashSafety, EveryCrashPointShowsTheOldOrTheNewCommit) {
  int total = 0;
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir dir;
    int points = 0;
    RunScript(dir.File("crash.dat"), mode, &points);
    printf("[ crash    ] mode %d: %d crash points checked\n", mode, points);
    total += points;
  }
  printf("[ crash    ] %d crash points checked in all\n", total);
  EXPECT_GT(total, 0);
}

// For every commit of the script and every k: fail the k-th write or flush.
TEST(CrashSafety, FailedWritesAndFlushesLeaveThePreviousCommit) {
  int total = 0;
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir dir;
    int ignored = 0;
    std::string scratch = dir.File("record.dat");
    std::vector<Recorded> recorded = RunScript(scratch, mode, &ignored);
    std::vector<Step> steps = Script();
    std::string name = dir.File("fail.dat");
    for (size_t n = 0; n < recorded.size(); ++n) {
      for (int k = 0; k < recorded[n].ops; ++k) {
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

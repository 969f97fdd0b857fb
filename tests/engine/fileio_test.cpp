// Tests of the strategies' byte access: the base strategy's failure counting, the file
// strategy's open/read/write/flush/mapping, the datafile search over hand-built marks, and
// the file stream.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dv7.h"
#include "gtest/gtest.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace {

using namespace dv7test;

// Marks as the commit engine writes them.
Bytes Header(int length, bool littleEndianData = true, t7_byte kind = 0x1A, t7_byte b3 = 0) {
  return HeaderMark(littleEndianData ? 'J' : 'L', littleEndianData ? 'L' : 'J', kind, b3,
                    length);
}
Bytes Skip(int offset) { return TailMark(offset, 0); }
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
Bytes Filler(int n, t7_byte value = 0x55) { return Bytes((size_t)n, value); }

// A minimal complete datafile of total length 8 + body + 16: header, body, skip tail, commit
// tail pointing at the first rootLen bytes of the body.
Bytes Datafile(int body, int rootLen = 3, bool littleEndianData = true) {
  int end = 8 + body + 16;
  Bytes out = Header(end, littleEndianData);
  Append(out, Filler(body));
  Append(out, Skip(8 + body));
  Append(out, TailMark(8, rootLen));
  return out;
}

// A strategy over an in-memory byte vector: exercises EndOfData without files.
class VectorStrategy : public c7_Strategy {
 public:
  explicit VectorStrategy(const Bytes& data) : data_(data) {}
  bool IsValid() const override { return true; }
  int DataRead(int position, void* buffer, int length) override {
    long long at = (long long)_baseOffset + position;
    ++reads;
    if (at < 0 || at > (long long)data_.size()) return -1;
    int n = (int)std::min<long long>(length, (long long)data_.size() - at);
    if (n > 0) memcpy(buffer, data_.data() + at, (size_t)n);
    return n;
  }
  int FileSize() override { return (int)data_.size(); }
  int reads = 0;

 private:
  Bytes data_;
};

// A file strategy whose file a test can inspect, and take back before closing it itself.
class OpenFileStrategy : public c7_FileStrategy {
 public:
  explicit OpenFileStrategy(FILE* file = nullptr) : c7_FileStrategy(file) {}
  int Descriptor() const { return fileno(_file); }
  void Detach() { _file = nullptr; }
};

/////////////////////////////////////////////////////////////////////////////

TEST(BaseStrategy, StoresNothingAndCountsEveryAccess) {
  c7_Strategy s;
  EXPECT_FALSE(s.IsValid());
  EXPECT_EQ(s.Failure(), 0);
  EXPECT_EQ(s.RootPosition(), -1);
  EXPECT_EQ(s.RootLength(), -1);
  char buf[8];
  EXPECT_EQ(s.DataRead(0, buf, 8), -1);
  s.DataWrite(0, buf, 8);
  EXPECT_EQ(s.Failure(), 2);
  s.DataCommit(100);
  s.ResetFileMapping();
  EXPECT_EQ(s.Failure(), 2);
  EXPECT_EQ(s.FileSize(), 0);
  EXPECT_EQ(s.FreshGeneration(), 1);
  // With no bytes there is no datafile.
  EXPECT_EQ(s.EndOfData(0), -1);
}

TEST(BaseStrategy, SetBaseMovesTheWindowOnly) {
  static const t7_byte image[32] = {0};
  // The base class with a mapping published, as a subclass publishes one.
  struct Mapped : c7_Strategy {
    explicit Mapped(const t7_byte* start) {
      _mapStart = start;
      _dataSize = 32;
    }
  } s(image);
  s.SetBase(10);
  EXPECT_EQ(s.BaseOffset(), 10);
  EXPECT_EQ(s.MapStart(), image + 10);
  EXPECT_EQ(s.MappedLength(), 22);
  s.SetBase(4);
  EXPECT_EQ(s.MapStart(), image + 4);
  EXPECT_EQ(s.MappedLength(), 28);
}

/////////////////////////////////////////////////////////////////////////////
// EndOfData over hand-built files

struct EndCase {
  const char* name;
  Bytes file;
  int end;  // argument; -2 means "the file's size"
  int result;
  int base;
  int rootPos;
  int rootLen;
  bool flipped;
};

std::vector<EndCase> EndCases() {
  std::vector<EndCase> cases;
  const int body = 40;
  Bytes plain = Datafile(body, 5);
  int size = (int)plain.size();
  cases.push_back({"plain", plain, -2, size, 0, 8, 5, false});

  Bytes embedded = Filler(1000, 0x4A);  // many J bytes: the forward search must skip them
  Append(embedded, plain);
  cases.push_back({"after 1000 foreign bytes", embedded, -2, 1000 + size, 1000, 8, 5, false});

  Bytes trailing = plain;
  Append(trailing, Filler(24));
  Append(trailing, Skip(24));
  cases.push_back({"foreign bytes closed by a skip tail", trailing, -2, size, 0, 8, 5, false});

  // Header's length leads to the tails although the file does not end in them.
  Bytes noTails = plain;
  Append(noTails, Filler(13, 0x01));
  cases.push_back({"no tails at the end", noTails, -2, size, 0, 8, 5, false});

  // An unfinished commit: a lone skip tail at the end reaching back to position 0.
  Bytes unfinished = plain;
  Append(unfinished, Filler(32, 0));
  Append(unfinished, Skip(size + 32));
  cases.push_back({"unfinished commit", unfinished, -2, size, 0, 8, 5, false});

  Bytes flipped = Datafile(body, 5, false);
  cases.push_back({"big-endian data", flipped, -2, size, 0, 8, 5, true});

  cases.push_back({"end -1 examines without adopting", plain, -1, size, 0, -1, -1, false});

  // Skip tails whose first byte is 0x90..0x9F are accepted.
  Bytes skip9 = plain;
  Append(skip9, Filler(8));
  Bytes s9 = Skip(8);
  s9[0] = 0x9C;
  Append(skip9, s9);
  cases.push_back({"skip tail 0x9C", skip9, -2, size, 0, 8, 5, false});

  // Old format: header byte 3 = 0x80, root position little-endian in bytes 4..7.
  Bytes old = Header(0, true, 0x1A, 0x80);
  old[4] = 0x34;
  old[5] = 0x12;
  old[6] = 0;
  old[7] = 0;
  Append(old, Filler(100, 0));
  cases.push_back({"old format", old, -2, 108, 0, 0x1234, -1, false});

  // A segment mark (byte 2 = 0x0A) is no header.
  Bytes segment = Header(100, true, 0x0A);
  Append(segment, Filler(100, 0));
  cases.push_back({"segment mark only", segment, -2, -1, 0, -1, -1, false});

  Bytes noSkip = Header(8 + 16 + 16);
  Append(noSkip, Filler(16));
  Append(noSkip, Filler(8, 0x11));
  Append(noSkip, TailMark(8, 3));
  cases.push_back({"commit tail without skip tail", noSkip, -2, -1, 0, -1, -1, false});

  // Header byte 3 with bit 6 set is no header.
  Bytes bit6 = Datafile(body, 5);
  bit6[3] = 0x40;
  cases.push_back({"header with bit 6", bit6, -2, -1, 0, -1, -1, false});

  cases.push_back({"empty", Bytes(), -2, -1, 0, -1, -1, false});
  cases.push_back({"seven bytes", Filler(7), -2, -1, 0, -1, -1, false});
  return cases;
}

TEST(EndOfData, FindsTheDatafileInHandBuiltFiles) {
  for (const EndCase& c : EndCases()) {
    SCOPED_TRACE(c.name);
    VectorStrategy s(c.file);
    int end = c.end == -2 ? (int)c.file.size() : c.end;
    EXPECT_EQ(s.EndOfData(end), c.result);
    EXPECT_EQ(s.BaseOffset(), c.base);
    EXPECT_EQ(s.RootPosition(), c.rootPos);
    EXPECT_EQ(s.RootLength(), c.rootLen);
    EXPECT_EQ(s.BytesFlipped(), c.flipped);
  }
}

TEST(EndOfData, EmbeddedDatafileReadsItsHeaderAtZero) {
  Bytes file = Filler(1000, 0);
  Append(file, Datafile(40, 5));
  VectorStrategy s(file);
  ASSERT_EQ(s.EndOfData((int)file.size()), (int)file.size());
  t7_byte mark[8];
  ASSERT_EQ(s.DataRead(0, mark, 8), 8);
  EXPECT_EQ(mark[0], 'J');
  EXPECT_EQ(mark[2], 0x1A);
}

// Extend-mode commits leave the header recording the first commit; each later commit is a
// segment (mark at the old end, data, tails).  When the last one is unfinished, the search
// must still find the newest complete commit, not fall back to the first.
TEST(EndOfData, UnfinishedCommitFallsBackToTheNewestCompleteSegment) {
  Bytes file = Datafile(40, 5);  // first commit: ends at 64
  int end1 = (int)file.size();
  // Second commit, complete: segment [64, 64+8+24+16).
  int seg2Len = 8 + 24 + 16;
  Append(file, Header(seg2Len, true, 0x0A));
  Append(file, Filler(24));
  Append(file, Skip(end1 + 8 + 24));
  Append(file, TailMark(end1 + 8, 7));
  int end2 = (int)file.size();
  // Third commit, unfinished: its segment mark, part of its data, the skip tail at its
  // planned tail position, but no commit tail.
  Append(file, Header(8 + 16 + 16, true, 0x0A));
  Append(file, Filler(16));
  Append(file, Skip(end2 + 8 + 16));

  VectorStrategy s(file);
  EXPECT_EQ(s.EndOfData((int)file.size()), end2);
  EXPECT_EQ(s.RootPosition(), end1 + 8);
  EXPECT_EQ(s.RootLength(), 7);

  // A fourth commit after the dead third one starts where the third one's file ended.
  int seg4Len = 8 + 8 + 16;
  int at4 = (int)file.size();
  Append(file, Header(seg4Len, true, 0x0A));
  Append(file, Filler(8));
  Append(file, Skip(at4 + 16));
  Append(file, TailMark(at4 + 8, 2));
  int end4 = (int)file.size();
  // ... and a fifth that died, too.
  Append(file, Header(8 + 8 + 16, true, 0x0A));
  Append(file, Filler(8));
  Append(file, Skip(end4 + 16));
  VectorStrategy s2(file);
  EXPECT_EQ(s2.EndOfData((int)file.size()), end4);
  EXPECT_EQ(s2.RootPosition(), at4 + 8);
  EXPECT_EQ(s2.RootLength(), 2);
}

// Hostile marks must neither loop nor read outside the file.
TEST(EndOfData, HostileMarksTerminate) {
  std::vector<Bytes> files;
  // A header whose length leads to a skip tail reaching back before the start.
  Bytes loop = Header(32);
  Append(loop, Filler(16));
  Append(loop, Skip(0x7FFFFFF0));
  files.push_back(loop);
  // A header whose length leads to non-tail bytes: the search restarts forward.
  Bytes restart = Header(24);
  Append(restart, Filler(40, 0x4A));
  files.push_back(restart);
  // A header whose length points far beyond the file.
  Bytes far = Header(0x7FFFFFFF);
  Append(far, Filler(40));
  files.push_back(far);
  // A commit tail whose skip tail sends the search beyond the end.
  Bytes beyond = Header(40);
  Append(beyond, Filler(8));
  Bytes neg = Skip(1);
  neg[4] = 0x80;  // offset negative: not a skip tail
  Append(beyond, neg);
  Append(beyond, Skip(2000));
  Append(beyond, TailMark(8, 3));
  files.push_back(beyond);
  // Many chained segment marks of minimal length.
  Bytes chain = Datafile(0, 1);
  for (int i = 0; i < 50; ++i) Append(chain, Header(8, true, 0x0A));
  Append(chain, Skip((int)chain.size()));
  files.push_back(chain);

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    VectorStrategy s(files[i]);
    s.EndOfData((int)files[i].size());
    EXPECT_LT(s.reads, 10000);
    VectorStrategy t(files[i]);
    t.EndOfData(-1);
  }
}

/////////////////////////////////////////////////////////////////////////////
// c7_FileStrategy

TEST(FileStrategy, OpenModes) {
  TempDir dir;
  std::string missing = dir.File("missing.dat");
  {
    c7_FileStrategy s;
    EXPECT_FALSE(s.IsValid());
    EXPECT_FALSE(s.DataOpen(missing.c_str(), 0));
    EXPECT_FALSE(s.IsValid());
    EXPECT_EQ(access(missing.c_str(), F_OK), -1);
  }
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE(mode);
    std::string name = dir.File(mode == 1 ? "rw.dat" : "ext.dat");
    OpenFileStrategy s;
    EXPECT_FALSE(s.DataOpen(name.c_str(), mode));
    EXPECT_TRUE(s.IsValid());
    EXPECT_EQ(s.FileSize(), 0);
    EXPECT_EQ(s.EndOfData(0), -1);
    EXPECT_EQ(s.MapStart(), nullptr);  // an empty file is not mapped
    EXPECT_EQ(s.MappedLength(), 0);
    int flags = fcntl(s.Descriptor(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
  // Existing files open in both modes and are mapped whole.
  std::string name = dir.File("data.dat");
  Bytes data = Datafile(100);
  ASSERT_TRUE(WriteFile(name, data));
  for (int mode = 0; mode <= 1; ++mode) {
    SCOPED_TRACE(mode);
    OpenFileStrategy s;
    EXPECT_TRUE(s.DataOpen(name.c_str(), mode));
    EXPECT_TRUE(s.IsValid());
    EXPECT_TRUE(fcntl(s.Descriptor(), F_GETFD) & FD_CLOEXEC);
    ASSERT_NE(s.MapStart(), nullptr);
    EXPECT_EQ(s.MappedLength(), (int)data.size());
    EXPECT_EQ(memcmp(s.MapStart(), data.data(), data.size()), 0);
    EXPECT_EQ(s.EndOfData(s.FileSize()), (int)data.size());
    EXPECT_EQ(s.RootPosition(), 8);
  }
}

// A file open for writing (read-write or extend) is refused to every other writer, in
// another process as in this one, until it is closed; readers are never refused.
TEST(FileStrategy, OneWriterAtATime) {
  TempDir dir;
  std::string name = dir.File("locked.dat");
  ASSERT_TRUE(WriteFile(name, Datafile(100)));
  // Which modes a second open may use, as a child process sees it: bit m set when mode
  // m opened.
  auto childOpens = [&]() {
    pid_t pid = fork();
    if (pid == 0) {
      int opened = 0;
      for (int mode = 0; mode <= 2; ++mode) {
        c7_FileStrategy s;
        s.DataOpen(name.c_str(), mode);
        if (s.IsValid()) opened |= 1 << mode;
      }
      _exit(opened);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(childOpens(), 7);  // nobody writes: all three modes open
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE("the first writer in mode " + std::to_string(mode));
    {
      c7_FileStrategy writer;
      ASSERT_TRUE(writer.DataOpen(name.c_str(), mode));
      EXPECT_EQ(childOpens(), 1);  // read-only only
      for (int other = 0; other <= 2; ++other) {
        c7_FileStrategy s;
        EXPECT_EQ(s.DataOpen(name.c_str(), other), other == 0);
        EXPECT_EQ(s.IsValid(), other == 0);
      }
      c7_Storage refused(name.c_str(), 1);
      EXPECT_FALSE(refused.Strategy()->IsValid());
    }
    EXPECT_EQ(childOpens(), 7);  // closing the writer released the file
  }
  // A file created by a writer is locked as well.
  std::string created = dir.File("created.dat");
  c7_FileStrategy creator;
  EXPECT_FALSE(creator.DataOpen(created.c_str(), 1));
  ASSERT_TRUE(creator.IsValid());
  c7_FileStrategy second;
  second.DataOpen(created.c_str(), 2);
  EXPECT_FALSE(second.IsValid());
}

TEST(FileStrategy, EmbeddedDatafileShiftsTheMappingWindow) {
  TempDir dir;
  std::string name = dir.File("exe.dat");
  Bytes file = Filler(1000, 0x4A);
  Bytes data = Datafile(64, 9);
  Append(file, data);
  ASSERT_TRUE(WriteFile(name, file));
  c7_FileStrategy s;
  ASSERT_TRUE(s.DataOpen(name.c_str(), 0));
  EXPECT_EQ(s.EndOfData(s.FileSize()), (int)file.size());
  EXPECT_EQ(s.BaseOffset(), 1000);
  ASSERT_NE(s.MapStart(), nullptr);
  EXPECT_EQ(s.MappedLength(), (int)data.size());
  EXPECT_EQ(memcmp(s.MapStart(), data.data(), data.size()), 0);
  t7_byte mark[8];
  ASSERT_EQ(s.DataRead(0, mark, 8), 8);
  EXPECT_EQ(memcmp(mark, data.data(), 8), 0);
  // The mapping rebuilt after growth keeps the window at the base offset.
  s.ResetFileMapping();
  EXPECT_EQ(memcmp(s.MapStart(), data.data(), data.size()), 0);
}

TEST(FileStrategy, ReadWriteAnyLength) {
  TempDir dir;
  std::string name = dir.File("rw.dat");
  c7_FileStrategy s;
  s.DataOpen(name.c_str(), 1);
  // Lengths around the 4096-byte staging buffer, written at an unaligned position.
  for (int length : {1, 4095, 4096, 4097, 10000, 3 * 4096 + 5}) {
    SCOPED_TRACE(length);
    Bytes data((size_t)length);
    for (int i = 0; i < length; ++i) data[(size_t)i] = (t7_byte)(i * 7 + length);
    s.DataWrite(13, data.data(), length);
    EXPECT_EQ(s.Failure(), 0);
    s.DataCommit(0);
    Bytes back((size_t)length + 10);
    EXPECT_EQ(s.DataRead(13, back.data(), length + 10),
              std::min(length + 10, s.FileSize() - 13));
    EXPECT_EQ(memcmp(back.data(), data.data(), (size_t)length), 0);
  }
  // Reading at or past the end gives a short count, without touching the indicator.
  t7_byte buf[8];
  EXPECT_EQ(s.DataRead(s.FileSize(), buf, 8), 0);
  EXPECT_EQ(s.DataRead(-100, buf, 8), -1);
  EXPECT_EQ(s.Failure(), 0);
}

// Writes that continue where the last one ended go out without a seek, through a large
// buffer; every other order of reads, size queries and writes must still land each byte
// where it was asked to go.
TEST(FileStrategy, WritesInAnyOrderLandWhereAsked) {
  TempDir dir;
  std::string name = dir.File("order.dat");
  ASSERT_TRUE(WriteFile(name, Filler(30000, 0x11)));
  c7_FileStrategy s;
  ASSERT_TRUE(s.DataOpen(name.c_str(), 1));
  Bytes model = Filler(30000, 0x11);
  int step = 0;
  auto write = [&](int position, int length) {
    Bytes data((size_t)length);
    for (int i = 0; i < length; ++i) data[(size_t)i] = (t7_byte)(++step * 31 + i);
    s.DataWrite(position, data.data(), length);
    if (model.size() < (size_t)(position + length)) model.resize((size_t)(position + length));
    std::copy(data.begin(), data.end(), model.begin() + position);
  };
  write(100, 4096);  // then pieces that continue it
  write(4196, 4096);
  write(8292, 70000);  // past the old end and past the buffer's size
  t7_byte probe[16];
  EXPECT_EQ(s.DataRead(50, probe, 16), 16);  // a read in between
  write(78292, 500);                         // continues the last write, after the read
  write(200, 10);                            // back inside earlier data
  write(210, 10);
  EXPECT_EQ(s.FileSize(), 78792);  // a size query in between
  write(220, 3);
  s.DataCommit(0);
  EXPECT_EQ(s.Failure(), 0);
  EXPECT_EQ(ReadFile(name), model);
  write(78792, 8);  // after the commit, still without a seek
  s.DataCommit(1);
  EXPECT_EQ(ReadFile(name), model);
  ASSERT_EQ(s.MappedLength(), (int)model.size());
  EXPECT_EQ(memcmp(s.MapStart(), model.data(), model.size()), 0);
}

TEST(FileStrategy, CommitFlushesAndRemapsOnlyWithALimit) {
  TempDir dir;
  std::string name = dir.File("c.dat");
  ASSERT_TRUE(WriteFile(name, Filler(100)));
  c7_FileStrategy s;
  ASSERT_TRUE(s.DataOpen(name.c_str(), 1));
  ASSERT_EQ(s.MappedLength(), 100);
  Bytes more = Filler(50, 0x77);
  s.DataWrite(100, more.data(), 50);
  s.DataCommit(0);
  EXPECT_EQ(s.Failure(), 0);
  EXPECT_EQ(ReadFile(name).size(), 150u);  // flushed ...
  EXPECT_EQ(s.MappedLength(), 100);        // ... but not remapped
  s.DataCommit(1);
  EXPECT_EQ(s.MappedLength(), 150);
  ASSERT_NE(s.MapStart(), nullptr);
  EXPECT_EQ(s.MapStart()[149], 0x77);
}

TEST(FileStrategy, FailuresSetTheIndicator) {
  TempDir dir;
  std::string name = dir.File("ro.dat");
  ASSERT_TRUE(WriteFile(name, Filler(100)));
  {
    // A write into a file opened read-only fails.
    c7_FileStrategy s;
    ASSERT_TRUE(s.DataOpen(name.c_str(), 0));
    t7_byte b[8] = {1};
    s.DataWrite(0, b, 8);
    EXPECT_NE(s.Failure(), 0);
    // A negative position cannot be sought: also a failure, even though ferror is clear.
    c7_FileStrategy t;
    ASSERT_TRUE(t.DataOpen(name.c_str(), 1));
    t.DataWrite(-50, b, 8);
    EXPECT_NE(t.Failure(), 0);
  }
  {
    // A device that refuses writes (ENOSPC), for a caller's file and for one the
    // strategy opened, whose writes wait in its buffer: the failure shows by the flush.
    FILE* full = fopen("/dev/full", "r+b");
    if (full != nullptr) {
      OpenFileStrategy s(full);
      t7_byte b[8] = {1};
      s.SetFailure(0);
      s.DataWrite(0, b, 8);
      s.DataCommit(0);
      EXPECT_NE(s.Failure(), 0);
      s.Detach();
      fclose(full);
      c7_FileStrategy own;
      own.DataOpen("/dev/full", 1);
      own.SetFailure(0);
      own.DataWrite(0, b, 8);
      EXPECT_EQ(own.Failure(), 0);
      own.DataCommit(0);
      EXPECT_NE(own.Failure(), 0);
    }
  }
  {
    // The flush succeeds but the sync cannot be done (a pipe): the commit must not be
    // believed durable.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* w = fdopen(fds[1], "w");
    OpenFileStrategy s(w);
    t7_byte b[4] = {1, 2, 3, 4};
    // fseek on a pipe fails, so write straight through stdio and only test the flush.
    fwrite(b, 1, 4, w);
    s.SetFailure(0);  // the size query at construction already failed on the pipe
    s.DataCommit(0);
    EXPECT_NE(s.Failure(), 0);
    s.Detach();
    fclose(w);
    close(fds[0]);
  }
  {
    // A closed strategy never crashes.
    c7_FileStrategy s;
    t7_byte b[8];
    EXPECT_EQ(s.DataRead(0, b, 8), -1);
    s.DataWrite(0, b, 8);
    EXPECT_NE(s.Failure(), 0);
    EXPECT_EQ(s.FileSize(), -1);
    s.DataCommit(10);
  }
}

TEST(FileStrategy, CallersFileIsNotClosed) {
  TempDir dir;
  std::string name = dir.File("own.dat");
  ASSERT_TRUE(WriteFile(name, Datafile(10)));
  FILE* f = fopen(name.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  {
    c7_FileStrategy s(f);
    EXPECT_TRUE(s.IsValid());
    ASSERT_NE(s.MapStart(), nullptr);
    EXPECT_EQ(s.MapStart()[0], 'J');
    EXPECT_EQ(s.FreshGeneration(), 0);
  }
  // Still open: a read works.
  EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
  EXPECT_EQ(fgetc(f), 'J');
  fclose(f);
}

TEST(FileStream, ReadsAndWrites) {
  TempDir dir;
  std::string name = dir.File("stream.bin");
  {
    c7_FileStream out(fopen(name.c_str(), "wb"), true);
    EXPECT_TRUE(out.Write("hello", 5));
    EXPECT_TRUE(out.Write("", 0));
  }
  EXPECT_EQ(ReadFile(name).size(), 5u);
  FILE* f = fopen(name.c_str(), "rb");
  {
    c7_FileStream in(f, false);
    char buf[16];
    EXPECT_EQ(in.Read(buf, 16), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(in.Read(buf, 16), 0);
  }
  EXPECT_EQ(fgetc(f), EOF);  // not closed by the stream
  fclose(f);
  // Writing to a stream that cannot take the bytes reports false.
  FILE* ro = fopen(name.c_str(), "rb");
  c7_FileStream bad(ro, true);
  EXPECT_FALSE(bad.Write("x", 1));
}

}  // namespace

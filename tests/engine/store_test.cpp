// End-to-end tests of storages: structure, commit, reopen and rollback in every mode,
// streams, aside commits, datafiles inside other files, the other byte order, old-format
// files and damaged files.  Where the format is fixed the tests compare bytes.

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "storage_util.h"

using namespace dv7test;

namespace {

const c7_IntProp pI("i");
const c7_LongProp pL("l");
const c7_FloatProp pF("f");
const c7_DoubleProp pD("d");
const c7_StringProp pS("s");
const c7_BytesProp pB("b");
const c7_ViewProp pSub("sub");
const c7_IntProp pK("k");
const c7_StringProp pV("v");

const char* kPeople = "t[i:I,l:L,f:F,d:D,s:S,b:B,sub[k:I,v:S]]";

// Fills t with rows whose values depend on seed, with a few subview rows each.
void Fill(c7_View t, int rows, int seed) {
  t.SetSize(rows);
  for (int r = 0; r < rows; ++r) {
    pI(t[r]) = r * seed - 7;
    pL(t[r]) = (long long)r * seed * 1000000007LL;
    pF(t[r]) = r * 0.5f;
    pD(t[r]) = r / 3.0 + seed;
    std::string s = "row " + std::to_string(r) + " seed " + std::to_string(seed);
    pS(t[r]) = s.c_str();
    t7_byte blob[5] = {(t7_byte)r, 0, (t7_byte)seed, 0xFF, 1};
    pB(t[r]) = c7_Bytes(blob, r % 6);
    c7_View sub = pSub(t[r]);
    sub.SetSize(r % 3);
    for (int k = 0; k < r % 3; ++k) {
      pK(sub[k]) = k + seed;
      pV(sub[k]) = (r & 1) ? "odd" : "";
    }
  }
}

// The top-level view name of a storage.
c7_View Top(const c7_Storage& s, const char* name) { return s.View(name); }

int BigEndian32(const Bytes& b, size_t at) {
  return (int)((unsigned)b[at] << 24 | (unsigned)b[at + 1] << 16 | (unsigned)b[at + 2] << 8 |
               b[at + 3]);
}

/////////////////////////////////////////////////////////////////////////////
// c7_StreamStrategy

TEST(StreamStrategy, BufferModeStaysInsideItsBuffer) {
  c7_StreamStrategy s(10);
  EXPECT_TRUE(s.IsValid());
  ASSERT_NE(s.MapStart(), nullptr);
  EXPECT_EQ(s.MappedLength(), 10);
  EXPECT_EQ(s.FileSize(), 0);
  const t7_byte four[4] = {1, 2, 3, 4};
  s.DataWrite(8, four, 4);  // 2 bytes fit, 2 are dropped
  EXPECT_EQ(s.FileSize(), 12);
  EXPECT_EQ(s.MapStart()[8], 1);
  EXPECT_EQ(s.MapStart()[9], 2);
  t7_byte out[8] = {0};
  EXPECT_LE(s.DataRead(10, out, 4), 0);  // at the end: nothing copied
  EXPECT_EQ(s.DataRead(7, out, 8), 3);
  EXPECT_EQ(out[1], 1);
  // Positions outside the buffer (negative, or beyond 2^31 with the base) copy nothing.
  EXPECT_EQ(s.DataRead(-3, out, 8), -1);
  s.DataWrite(-3, four, 4);
  s.DataWrite(0x7FFFFFF0, four, 4);
  EXPECT_EQ(s.Failure(), 0);
  s.SetBase(6);
  EXPECT_EQ(s.DataRead(2, out, 2), 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(s.DataRead(0x7FFFFFFF, out, 2), -1);
  // A buffer of size 0 is still buffer mode: positions count.
  c7_StreamStrategy empty(0);
  empty.DataWrite(100, four, 4);
  EXPECT_EQ(empty.FileSize(), 104);
  EXPECT_EQ(empty.DataRead(0, out, 4), 0);
}

TEST(StreamStrategy, StreamModeIsSequential) {
  MemoryStream sink;
  c7_StreamStrategy s(&sink);
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(s.MapStart(), nullptr);
  s.DataWrite(500, "abc", 3);  // positions are ignored
  s.DataWrite(0, "de", 2);
  EXPECT_EQ(s.FileSize(), 5);
  EXPECT_EQ(std::string(sink.Data().begin(), sink.Data().end()), "abcde");

  MemoryStream source(Bytes{'x', 'y', 'z'});
  c7_StreamStrategy r(&source);
  char buf[8];
  EXPECT_EQ(r.DataRead(99, buf, 2), 2);
  EXPECT_EQ(r.DataRead(0, buf, 8), 1);
  EXPECT_EQ(r.FileSize(), 3);

  // Without a stream writes are only counted.
  c7_StreamStrategy counter;
  counter.DataWrite(0, "12345678", 8);
  counter.DataWrite(0, "1234", 4);
  EXPECT_EQ(counter.FileSize(), 12);
  EXPECT_EQ(counter.Failure(), 0);
  EXPECT_EQ(counter.DataRead(0, buf, 4), 0);

  // A failing stream raises the indicator once per failed write.
  class Refusing : public c7_Stream {
   public:
    int Read(void*, int) override { return 0; }
    bool Write(const void*, int) override { return false; }
  } refusing;
  c7_StreamStrategy f(&refusing);
  f.DataWrite(0, "ab", 2);
  f.DataWrite(0, "cd", 2);
  EXPECT_EQ(f.Failure(), 2);
  EXPECT_EQ(f.FileSize(), 4);
}

/////////////////////////////////////////////////////////////////////////////
// Exact bytes

TEST(Storage, ExactBytesOfFirstCommitAndOfAStream) {
  TempDir dir;
  std::string name = dir.File("t.dat");
  {
    // A storage that was never given anything writes nothing at all.
    c7_Storage s(name.c_str(), 1);
    EXPECT_TRUE(s.Commit());
  }
  EXPECT_EQ(ReadFile(name).size(), 0u);
  {
    c7_Storage s(name.c_str(), 1);
    c7_View t = s.GetAs("t[x:I]");
    t.SetSize(1);
    c7_IntProp("x")(t[0]) = 100;
    ASSERT_TRUE(s.Commit());
  }
  // header (length 40) | x data: 64 | t's subview column: 0, 1 row, x = (1 byte at 8) |
  // root: 0, "t[x:I]", 1 row, t = (4 bytes at 9) | skip tail (24) | commit tail (11 at 13)
  EXPECT_EQ(Hex(ReadFile(name)),
            "4A 4C 1A 00 00 00 00 28 64 80 81 81 88 80 86 74 5B 78 3A 49 5D 81 84 89 "
            "80 00 00 00 00 00 00 18 80 00 00 0B 00 00 00 0D");

  // An empty storage serializes as a header, the root 80 80 81 and the two tails.
  c7_Storage empty;
  MemoryStream out;
  empty.SaveTo(out);
  EXPECT_EQ(Hex(out.Data()),
            "4A 4C 1A 00 00 00 00 1B 80 80 81 80 00 00 00 00 00 00 0B 80 00 00 03 00 00 00 08");
}

/////////////////////////////////////////////////////////////////////////////
// Create, fill, commit, close, reopen, roll back

TEST(Storage, ModesEndToEnd) {
  for (int mode = 1; mode <= 2; ++mode) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string name = dir.File("m.dat");
    std::string first, second;
    {
      c7_Storage s(name.c_str(), mode);
      ASSERT_TRUE(s.Strategy()->IsValid());
      Fill(s.GetAs(kPeople), 40, 3);
      first = DumpStorage(s);
      ASSERT_TRUE(s.Commit());
      if (mode == 2) {
        EXPECT_EQ(s.FreeSpace(), -1);
      }
      if (mode == 1) {
        int bytes = -1;
        EXPECT_GE(s.FreeSpace(&bytes), 0);
        EXPECT_GE(bytes, 0);
      }
    }
    Bytes afterFirst = ReadFile(name);
    {
      c7_Storage s(name.c_str(), mode);
      EXPECT_TRUE(SameContents(DumpStorage(s), first));
      // Changes vanish on rollback ...
      c7_View t = s.View("t");
      pS(t[5]) = "changed";
      t.RemoveAt(0, 3);
      EXPECT_TRUE(s.Rollback());
      EXPECT_TRUE(SameContents(DumpStorage(s), first));
      // ... and stay after a commit.
      t = s.View("t");
      pS(t[5]) = "changed";
      pI(t[39]) = 123456;
      c7_View sub = pSub(t[7]);
      sub.SetSize(5);
      pV(sub[4]) = "new";
      ASSERT_TRUE(s.Commit());
      second = DumpStorage(s);
      EXPECT_NE(second, first);
      // A commit with nothing changed writes nothing.
      Bytes before = ReadFile(name);
      EXPECT_TRUE(s.Commit());
      EXPECT_EQ(ReadFile(name), before);
    }
    Bytes afterSecond = ReadFile(name);
    if (mode == 2) {
      // Extend mode appends a segment and never touches the first commit's bytes.
      ASSERT_GT(afterSecond.size(), afterFirst.size());
      EXPECT_TRUE(std::equal(afterFirst.begin(), afterFirst.end(), afterSecond.begin()));
      EXPECT_EQ(afterSecond[afterFirst.size() + 2], 0x0A);
      EXPECT_EQ(BigEndian32(afterSecond, 4), (int)afterFirst.size());
    } else {
      EXPECT_EQ(BigEndian32(afterSecond, 4), (int)afterSecond.size());
    }
    {
      c7_Storage s(name.c_str(), mode);
      EXPECT_TRUE(SameContents(DumpStorage(s), second));
    }
    {
      // Read-only: same contents; a commit is refused and the file stays as it is.
      c7_Storage s(name.c_str(), 0);
      EXPECT_TRUE(SameContents(DumpStorage(s), second));
      pI(Top(s, "t")[0]) = -1;
      EXPECT_FALSE(s.Commit());
      EXPECT_FALSE(s.Commit(true));
      EXPECT_EQ(s.FreeSpace(), -1);
      EXPECT_TRUE(s.Rollback());
      EXPECT_TRUE(SameContents(DumpStorage(s), second));
    }
    EXPECT_EQ(ReadFile(name), afterSecond);
  }
}

TEST(Storage, MissingFileAndInMemory) {
  TempDir dir;
  std::string name = dir.File("none.dat");
  c7_Storage ro(name.c_str(), 0);
  EXPECT_FALSE(ro.Strategy()->IsValid());
  EXPECT_FALSE(ro.Commit());
  EXPECT_FALSE(ro.Rollback());
  EXPECT_EQ(ro.NumProperties(), 0);

  c7_Storage mem;
  EXPECT_FALSE(mem.Strategy()->IsValid());
  Fill(mem.GetAs(kPeople), 3, 1);
  EXPECT_EQ(Top(mem, "t").GetSize(), 3);
  EXPECT_FALSE(mem.Commit());
  EXPECT_FALSE(mem.Rollback());
  EXPECT_EQ(mem.FreeSpace(), -1);
}

TEST(Storage, StructureOperations) {
  c7_Storage s;
  // GetAs creates; the same structure in another case returns the same view unchanged.
  c7_View a = s.GetAs("a[x:I]");
  a.SetSize(2);
  c7_IntProp("x")(a[1]) = 9;
  EXPECT_STREQ(s.Description(), "a[x:I]");
  c7_View again = s.GetAs("A[X:I]");
  EXPECT_EQ(again.GetSize(), 2);
  EXPECT_EQ((int)c7_IntProp("x")(again[1]), 9);
  EXPECT_STREQ(s.Description(), "a[x:I]");

  s.SetStructure("z:I,a[x:I],b[q:S]");
  struct Case {
    const char* getAs;
    const char* root;
    bool view;
  } cases[] = {
      {"a[x:I,y:S]", "z:I,a[x:I,y:S],b[q:S]", true},  // a keeps its place and its data
      {"c[k:S]", "z:I,a[x:I,y:S],b[q:S],c[k:S]", true},
      {"z:I", "a[x:I,y:S],b[q:S],c[k:S]", false},
      {"b", "a[x:I,y:S],c[k:S]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.getAs);
    c7_View v = s.GetAs(c.getAs);
    EXPECT_STREQ(s.Description(), c.root);
    EXPECT_EQ(v.NumProperties() > 0, c.view);
  }
  EXPECT_EQ((int)c7_IntProp("x")(Top(s, "a")[1]), 9);

  // A name the storage lacks describes as empty and is not added to the stored structure.
  EXPECT_STREQ(s.Description("nothing"), "");
  EXPECT_STREQ(s.Description(), "a[x:I,y:S],c[k:S]");
  EXPECT_GE(s.FindPropIndexByName("nothing"), 0);
  EXPECT_STREQ(s.Description("a"), "x:I,y:S");

  // SetStructure of the current description (same pointer or equal text) changes nothing.
  s.SetStructure(s.Description());
  EXPECT_STREQ(s.Description(), "a[x:I,y:S],c[k:S]");
  std::string copy = s.Description();
  s.SetStructure(copy.c_str());
  EXPECT_STREQ(s.Description(), "a[x:I,y:S],c[k:S]");
  EXPECT_EQ(Top(s, "a").GetSize(), 2);
}

TEST(Storage, AutoCommitOnLastRelease) {
  TempDir dir;
  std::string name = dir.File("auto.dat");
  c7_Storage* copy;
  {
    c7_Storage s(name.c_str(), 1);
    EXPECT_FALSE(s.AutoCommit(true));
    EXPECT_TRUE(s.AutoCommit(true));
    Fill(s.GetAs(kPeople), 4, 2);
    copy = new c7_Storage(s);  // the copy delays the commit until it goes too
  }
  EXPECT_EQ(ReadFile(name).size(), 0u);
  delete copy;
  EXPECT_GT(ReadFile(name).size(), 0u);
  std::string committed;
  {
    c7_Storage s(name.c_str(), 1);
    EXPECT_EQ(Top(s, "t").GetSize(), 4);
    committed = DumpStorage(s);
    pI(Top(s, "t")[0]) = 777;  // auto-commit is off again: this is lost
  }
  c7_Storage s(name.c_str(), 0);
  EXPECT_TRUE(SameContents(DumpStorage(s), committed));
}

/////////////////////////////////////////////////////////////////////////////
// Streams

TEST(Storage, SaveToAndLoadFromStreams) {
  c7_Storage src;
  Fill(src.GetAs(kPeople), 25, 5);
  src.GetAs("u[w:S]");
  c7_View u = src.View("u");
  u.SetSize(1);
  std::string big(20000, 'q');  // a memo item
  c7_StringProp("w")(u[0]) = big.c_str();
  MemoryStream out;
  src.SaveTo(out);
  const Bytes& data = out.Data();
  ASSERT_GT(data.size(), 16u);
  EXPECT_EQ(BigEndian32(data, 4), (int)data.size());  // the header gives the length

  c7_Storage dst;
  MemoryStream in(data);
  ASSERT_TRUE(dst.LoadFrom(in));
  EXPECT_TRUE(SameContents(DumpStorage(dst), DumpStorage(src)));
  // Loading replaces the stored structure of a storage that had one.
  c7_Storage other;
  other.GetAs("old[x:I]");
  MemoryStream in2(data);
  ASSERT_TRUE(other.LoadFrom(in2));
  EXPECT_STREQ(other.Description(), src.Description());
  EXPECT_TRUE(SameContents(DumpView(Top(other, "t")), DumpView(Top(src, "t"))));

  c7_View none((c7_Stream*)nullptr);  // no stream: a new empty table
  EXPECT_EQ(none.GetSize(), 0);
  EXPECT_EQ(none.NumProperties(), 0);
  MemoryStream again(data);
  c7_View loaded(&again);
  EXPECT_TRUE(SameContents(DumpView(loaded), DumpView(src)));

  // Not a datafile, or one that ends early: false, and nothing changes.
  std::string before = DumpStorage(dst);
  Bytes cut(data.begin(), data.begin() + (long)data.size() / 2);
  for (const Bytes& bad : {Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, Bytes(), cut}) {
    MemoryStream bs(bad);
    EXPECT_FALSE(dst.LoadFrom(bs));
    EXPECT_TRUE(SameContents(DumpStorage(dst), before));
    MemoryStream vs(bad);
    c7_View empty(&vs);
    EXPECT_EQ(empty.GetSize(), 0);
  }

  // Through a file stream, and committed into a file afterwards.
  TempDir dir;
  std::string name = dir.File("stream.bin");
  {
    c7_FileStream fs(fopen(name.c_str(), "wb"), true);
    src.SaveTo(fs);
  }
  EXPECT_EQ(ReadFile(name), data);
  std::string dat = dir.File("loaded.dat");
  {
    c7_Storage s(dat.c_str(), 1);
    c7_FileStream fs(fopen(name.c_str(), "rb"), true);
    ASSERT_TRUE(s.LoadFrom(fs));
    ASSERT_TRUE(s.Commit());
  }
  c7_Storage s(dat.c_str(), 0);
  EXPECT_TRUE(SameContents(DumpStorage(s), DumpStorage(src)));
}

/////////////////////////////////////////////////////////////////////////////
// Aside commits

TEST(Storage, AsideCommitsGoIntoTheSecondStorage) {
  TempDir dir;
  std::string main = dir.File("main.dat");
  std::string side = dir.File("aside.dat");
  std::string original;
  {
    c7_Storage s(main.c_str(), 1);
    Fill(s.GetAs(kPeople), 10, 4);
    ASSERT_TRUE(s.Commit());
    original = DumpStorage(s);
  }
  Bytes mainBytes = ReadFile(main);
  std::string changed;
  {
    c7_Storage s(main.c_str(), 0);
    c7_Storage aside(side.c_str(), 1);
    EXPECT_TRUE(s.SetAside(aside));
    EXPECT_NE(s.GetAside(), nullptr);
    c7_View t = s.View("t");
    pI(t[2]) = 4242;
    pS(t[3]) = "aside";
    ASSERT_TRUE(s.Commit());
    changed = DumpStorage(s);
    EXPECT_NE(changed, original);
    EXPECT_GT(Top(aside, "_C").GetSize(), 0);
    ASSERT_TRUE(aside.Commit());
  }
  EXPECT_EQ(ReadFile(main), mainBytes);
  {
    c7_Storage s(main.c_str(), 0);
    EXPECT_TRUE(SameContents(DumpStorage(s), original));
    c7_Storage aside(side.c_str(), 1);
    s.SetAside(aside);
    EXPECT_TRUE(SameContents(DumpStorage(s), changed));
    // A full rollback drops the aside: the datafile's own contents again.
    EXPECT_TRUE(s.Rollback(true));
    EXPECT_EQ(s.GetAside(), nullptr);
    EXPECT_TRUE(SameContents(DumpStorage(s), original));
  }
}

/////////////////////////////////////////////////////////////////////////////
// Datafiles inside other files

TEST(Storage, DatafileAtTheEndOfAnotherFile) {
  TempDir dir;
  std::string plain = dir.File("plain.dat");
  std::string contents;
  {
    c7_Storage s(plain.c_str(), 1);
    Fill(s.GetAs(kPeople), 30, 6);
    ASSERT_TRUE(s.Commit());
    contents = DumpStorage(s);
  }
  Bytes prefix(1000);
  for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = (t7_byte)(i * 31 + 'J');
  Bytes combined = prefix;
  Bytes data = ReadFile(plain);
  combined.insert(combined.end(), data.begin(), data.end());
  std::string exe = dir.File("exe.bin");
  ASSERT_TRUE(WriteFile(exe, combined));
  std::string later;
  {
    c7_Storage s(exe.c_str(), 1);
    EXPECT_EQ(s.Strategy()->BaseOffset(), 1000);
    EXPECT_TRUE(SameContents(DumpStorage(s), contents));
    pS(Top(s, "t")[1]) = "inside";
    ASSERT_TRUE(s.Commit());
    later = DumpStorage(s);
  }
  Bytes after = ReadFile(exe);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), after.begin()));
  {
    c7_Storage s(exe.c_str(), 0);
    EXPECT_TRUE(SameContents(DumpStorage(s), later));
  }

  // A file holding no datafile opens empty; the first commit appends one after its bytes.
  std::string foreign = dir.File("foreign.bin");
  ASSERT_TRUE(WriteFile(foreign, prefix));
  {
    c7_Storage s(foreign.c_str(), 1);
    EXPECT_EQ(s.NumProperties(), 0);
    Fill(s.GetAs(kPeople), 30, 6);
    ASSERT_TRUE(s.Commit());
  }
  after = ReadFile(foreign);
  ASSERT_GT(after.size(), prefix.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), after.begin()));
  EXPECT_EQ(after[1000], 'J');
  c7_Storage s(foreign.c_str(), 0);
  EXPECT_TRUE(SameContents(DumpStorage(s), contents));
}

/////////////////////////////////////////////////////////////////////////////
// Hand-built files: the other byte order and the old format

TEST(Storage, FileInTheOtherByteOrder) {
  // t[x:I,z:I,y:L] with two rows, written most significant byte first (header L, J):
  // x at 16 bits, z at 32 bits, y at 64 bits.
  FileBuilder fb;
  int x = fb.Column({0x03, 0xE8, 0xFF, 0xFE});
  int z = fb.Column({0x00, 0x01, 0x86, 0xA0, 0xFF, 0xFE, 0x79, 0x60});
  int y = fb.Column({0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
  Bytes sub = Sequence(nullptr, 2, {{4, x}, {8, z}, {16, y}});
  int subPos = fb.Column(sub);
  Bytes root = Sequence("t[x:I,z:I,y:L]", 1, {{(int)sub.size(), subPos}});
  Bytes file = fb.Finish(root, 'L', 'J');

  TempDir dir;
  std::string name = dir.File("be.dat");
  ASSERT_TRUE(WriteFile(name, file));
  const c7_IntProp px("x"), pz("z");
  const c7_LongProp py("y");
  {
    c7_Storage s(name.c_str(), 1);
    EXPECT_TRUE(s.Strategy()->BytesFlipped());
    c7_View t = s.View("t");
    ASSERT_EQ(t.GetSize(), 2);
    EXPECT_EQ((int)px(t[0]), 1000);
    EXPECT_EQ((int)px(t[1]), -2);
    EXPECT_EQ((int)pz(t[0]), 100000);
    EXPECT_EQ((int)pz(t[1]), -100000);
    EXPECT_EQ((long long)py(t[0]), 1);
    EXPECT_EQ((long long)py(t[1]), -2);
    // Written back in the file's own order.
    px(t[0]) = 5;
    pz(t[1]) = 70000;
    t.SetSize(3);
    py(t[2]) = 1LL << 40;
    ASSERT_TRUE(s.Commit());
  }
  Bytes after = ReadFile(name);
  EXPECT_EQ(after[0], 'L');
  EXPECT_EQ(after[1], 'J');
  c7_Storage s(name.c_str(), 0);
  c7_View t = s.View("t");
  ASSERT_EQ(t.GetSize(), 3);
  EXPECT_EQ((int)px(t[0]), 5);
  EXPECT_EQ((int)px(t[1]), -2);
  EXPECT_EQ((int)pz(t[1]), 70000);
  EXPECT_EQ((long long)py(t[2]), 1LL << 40);
  // A stream of a flipped storage keeps the flipped order.
  MemoryStream out;
  s.SaveTo(out);
  ASSERT_GT(out.Data().size(), 2u);
  EXPECT_EQ(out.Data()[0], 'L');
  MemoryStream in(out.Data());
  c7_Storage copy;
  ASSERT_TRUE(copy.LoadFrom(in));
  EXPECT_TRUE(SameContents(DumpStorage(copy), DumpStorage(s)));
}

TEST(Storage, OldFormatFiles) {
  // t[i:I,s:S,b:B,c:B,m:M] with two rows, in the old layouts: S zero-terminated without
  // sizes, B data then sizes, c the older B layout (sizes first), M one column per item
  // with integer columns of sizes and positions.
  FileBuilder fb;
  int i = fb.Column({0xE8, 0x03, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF});
  int s = fb.Column({'a', 'b', 0, 0});
  int bData = fb.Column({'X', 'Y', 'Z', 'Q'});
  int bSizes = fb.Column({3, 1});
  int cSizes = fb.Column({2, 2});
  int cData = fb.Column({'K', 'L', 'M', 'N'});
  int hello = fb.Column({'h', 'e', 'l', 'l', 'o'});
  int mSizes = fb.Column({5, 0});
  int mPos = fb.Column({(t7_byte)hello, 0});
  // 2: t's row count in the root's single row.
  Bytes stream = Sequence("t[i:I,s:S,b:B,c:B,m:M]", 2,
                          {{8, i},
                           {4, s},
                           {4, bData},
                           {2, bSizes},
                           {2, cSizes},
                           {4, cData},
                           {2, mSizes},
                           {2, mPos}});
  Bytes file = fb.FinishOld(stream);

  TempDir dir;
  std::string name = dir.File("old.dat");
  ASSERT_TRUE(WriteFile(name, file));
  const char* expected =
      "t[i:I,s:S,b:B,c:B,m:B] [t=[i=1000 s='ab' b=<58 59 5A> c=<4B 4C> m=<68 65 6C 6C 6F>; "
      "i=-2 s='' b=<51> c=<4D 4E> m=<>]]";
  {
    c7_Storage st(name.c_str(), 1);
    EXPECT_TRUE(SameContents(DumpStorage(st), expected));
    // The first commit rewrites the file in the current format, keeping every value.
    c7_View t = st.View("t");
    pS(t[0]) = "x";
    ASSERT_TRUE(st.Commit());
  }
  Bytes after = ReadFile(name);
  EXPECT_EQ(after[3], 0);
  c7_Storage st(name.c_str(), 0);
  std::string dump = DumpStorage(st);
  EXPECT_NE(dump.find("b=<58 59 5A>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("m=<68 65 6C 6C 6F>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("c=<4D 4E>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("i=-2"), std::string::npos) << dump;
}

/////////////////////////////////////////////////////////////////////////////
// Damaged files

// Every damaged variant of a valid file opens without crashing and can be read cell by
// cell; a commit afterwards either succeeds or reports failure, and never crashes either.
TEST(Storage, DamagedFilesNeverCrash) {
  TempDir dir;
  std::string good = dir.File("good.dat");
  {
    c7_Storage s(good.c_str(), 1);
    Fill(s.GetAs(kPeople), 12, 7);
    ASSERT_TRUE(s.Commit());
  }
  Bytes data = ReadFile(good);
  std::vector<std::pair<std::string, Bytes>> variants;
  for (size_t cut : {data.size() - 1, data.size() - 9, data.size() / 2, (size_t)9}) {
    variants.push_back(
        {"cut at " + std::to_string(cut), Bytes(data.begin(), data.begin() + cut)});
  }
  // Every single byte of the file set to 0xFF, then to 0x00 (bounded: the file is small).
  for (size_t at = 0; at < data.size(); ++at) {
    for (t7_byte v : {(t7_byte)0xFF, (t7_byte)0x00, (t7_byte)(data[at] ^ 0x01)}) {
      Bytes bad = data;
      bad[at] = v;
      variants.push_back({"byte " + std::to_string(at) + "=" + std::to_string(v), bad});
    }
  }
  std::string name = dir.File("bad.dat");
  for (const auto& v : variants) {
    SCOPED_TRACE(v.first);
    ASSERT_TRUE(WriteFile(name, v.second));
    c7_Storage s(name.c_str(), 1);
    DumpStorage(s);
    s.Commit();
  }
}

}  // namespace

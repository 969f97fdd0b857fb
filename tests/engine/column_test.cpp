// column_test.cpp -- the column byte store (segments, gap, copy-on-write over the file
// mapping, variable-length integers, column references) and packed integer columns.

#include "engine/column.h"
#include "engine/persist.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "support/mem_strategy.h"

using dv7test::MemStrategy;

namespace {

typedef std::vector<t7_byte> Bytes;

const int kSeg = c7_Column::kSegMax;

// Deterministic, position-dependent bytes, so that a byte in the wrong place shows.
Bytes Pattern(int size, int seed = 1) {
  Bytes out((size_t)size);
  for (int i = 0; i < size; ++i)
    out[(size_t)i] =
        (t7_byte)(((unsigned)i * 131u + (unsigned)seed * 17u + ((unsigned)i >> 8)) & 0xFF);
  return out;
}

Bytes Contents(c7_Column& column) {
  c7_Bytes buffer;
  const t7_byte* p = column.FetchBytes(0, column.ColSize(), buffer, true);
  return Bytes(p, p + column.ColSize());
}

// The shape every operation keeps: slack below one segment, the segments covering the
// physical range exactly, and a null entry only at the end, exactly on a boundary.
void ExpectShape(const c7_Column& column) {
  ASSERT_GE(column.Slack(), 0);
  ASSERT_LT(column.Slack(), kSeg);
  ASSERT_GE(column.GapStart(), 0);
  ASSERT_LE(column.GapStart(), column.ColSize());
  if (column.NumSegments() == 0) return;
  int physical = column.ColSize() + column.Slack();
  ASSERT_EQ(c7_Column::fSegIndex(physical) + 1, column.NumSegments());
  for (int i = 0; i + 1 < column.NumSegments(); ++i)
    ASSERT_NE(nullptr, column.Segment(i)) << "segment " << i;
  ASSERT_EQ(c7_Column::fSegRest(physical) == 0,
            column.Segment(column.NumSegments() - 1) == nullptr);
}

// A datafile held in memory and mapped, with a persistence manager on it.  The column
// under test is placed at the very end of the file, so that any read past the column's
// bytes leaves the image (and the address sanitizer reports it).
struct MappedFile {
  explicit MappedFile(const Bytes& file, int mode = 0)
      : strategy(file.data(), (int)file.size(), true), persist(strategy, false, mode) {}

  const t7_byte* Image(int position) const { return strategy.Image().data() + position; }

  MemStrategy strategy;
  c7_Persist persist;
};

// A file of an 8-byte stand-in header followed by data; the data's position is 8.
Bytes FileWith(const Bytes& data) {
  Bytes file(8, 0xAA);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// Applies one random edit to both the column and its model.
void RandomEdit(std::mt19937& rng, c7_Column& column, Bytes& model) {
  int size = (int)model.size();
  int kind = (int)(rng() % 10);
  // Mostly small counts, sometimes larger than a segment.
  int count = rng() % 8 == 0 ? (int)(rng() % 9000) + 1 : (int)(rng() % 300) + 1;
  int offset = (int)(rng() % (unsigned)(size + 1));
  if (kind < 4) {
    bool clear = rng() % 2 == 0;
    column.InsertData(offset, count, clear);
    Bytes fill((size_t)count, 0);
    if (!clear) {
      fill = Pattern(count, (int)rng());
      column.StoreBytes(offset, c7_Bytes(fill.data(), count));
    }
    model.insert(model.begin() + offset, fill.begin(), fill.end());
  } else if (kind < 8) {
    if (size == 0) return;
    if (offset == size) offset = size - 1;
    if (count > size - offset) count = size - offset;
    column.RemoveData(offset, count);
    model.erase(model.begin() + offset, model.begin() + offset + count);
  } else {
    if (size == 0) return;
    if (offset == size) offset = size - 1;
    if (count > size - offset) count = size - offset;
    Bytes fill = Pattern(count, (int)rng());
    column.StoreBytes(offset, c7_Bytes(fill.data(), count));
    std::copy(fill.begin(), fill.end(), model.begin() + offset);
  }
}

/////////////////////////////////////////////////////////////////////////////
// Variable-length integers

struct VarIntCase {
  int value;
  Bytes bytes;
};

const VarIntCase kVarInts[] = {
    {0, {0x80}},
    {1, {0x81}},
    {127, {0xFF}},
    {128, {0x01, 0x80}},
    {300, {0x02, 0xAC}},
    {16384, {0x01, 0x00, 0x80}},
    {-1, {0x00, 0x80}},
    {-129, {0x00, 0x01, 0x80}},
    {INT_MAX, {0x07, 0x7F, 0x7F, 0x7F, 0xFF}},
    {INT_MIN, {0x00, 0x07, 0x7F, 0x7F, 0x7F, 0xFF}},
};

TEST(VarInt, EncodesAndDecodesTheFixedExamples) {
  for (const VarIntCase& c : kVarInts) {
    SCOPED_TRACE(c.value);
    t7_byte buffer[10];
    t7_byte* out = buffer;
    c7_Column::PushValue(out, c.value);
    EXPECT_EQ(Bytes(buffer, out), c.bytes);

    // Decoding stops right after the byte with bit 7 set, whatever follows it.
    Bytes stream = c.bytes;
    stream.push_back(0x81);
    const t7_byte* in = stream.data();
    EXPECT_EQ(c.value, c7_Column::PullValue(in));
    EXPECT_EQ(stream.data() + c.bytes.size(), in);

    // The bounded form reads exactly up to its limit, and refuses a cut-off value
    // without moving.
    Bytes exact = c.bytes;  // heap block of exactly the encoding
    in = exact.data();
    int value = 12345;
    ASSERT_TRUE(c7_Column::PullValue(in, exact.data() + exact.size(), value));
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(exact.data() + exact.size(), in);
    in = exact.data();
    EXPECT_FALSE(c7_Column::PullValue(in, exact.data() + exact.size() - 1, value));
    EXPECT_EQ(exact.data(), in);
  }
}

TEST(VarInt, LengthsChangeAtEverySevenBits) {
  struct {
    int value;
    int length;
  } cases[] = {
      {(1 << 7) - 1, 1},  {1 << 7, 2},        {(1 << 14) - 1, 2}, {1 << 14, 3},
      {(1 << 21) - 1, 3}, {1 << 21, 4},       {(1 << 28) - 1, 4}, {1 << 28, 5},
      {-(1 << 7), 2},     {-(1 << 7) - 1, 3},  // the complement decides: 127 vs 128
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    t7_byte buffer[10];
    t7_byte* out = buffer;
    c7_Column::PushValue(out, c.value);
    EXPECT_EQ(c.length, out - buffer);
    const t7_byte* in = buffer;
    EXPECT_EQ(c.value, c7_Column::PullValue(in));
    EXPECT_EQ(out, in);
  }
}

TEST(VarInt, BoundedDecodeOfUnterminatedBytesFails) {
  Bytes noStop(6, 0x01);
  const t7_byte* in = noStop.data();
  int value = 7;
  EXPECT_FALSE(c7_Column::PullValue(in, noStop.data() + noStop.size(), value));
  EXPECT_EQ(noStop.data(), in);
  EXPECT_EQ(7, value);
  EXPECT_FALSE(c7_Column::PullValue(in, in, value));  // empty range
}

/////////////////////////////////////////////////////////////////////////////
// In-memory columns

TEST(Column, NewAndBufferColumns) {
  c7_Column empty(nullptr);
  EXPECT_EQ(0, empty.ColSize());
  EXPECT_EQ(0, empty.Position());
  EXPECT_FALSE(empty.IsDirty());
  EXPECT_EQ(0, empty.NumSegments());

  // Left to the implementer: bytes of a buffer nobody wrote yet read as zero.
  c7_Column column(nullptr);
  column.SetBuffer(2 * kSeg + 10);
  EXPECT_TRUE(column.IsDirty());
  EXPECT_EQ(0, column.Position());
  EXPECT_EQ(Bytes(2 * kSeg + 10, 0), Contents(column));
  EXPECT_EQ(3, column.NumSegments());
  ExpectShape(column);

  c7_Column whole(nullptr);
  whole.SetBuffer(kSeg);
  whole.LoadNow(0);
  EXPECT_EQ(2, whole.NumSegments());
  EXPECT_EQ(nullptr, whole.Segment(1));
  EXPECT_EQ(nullptr, whole.LoadNow(kSeg));
}

TEST(Column, SetLocationMakesDirtyExactlyWithoutStoredCopy) {
  c7_Column column(nullptr);
  column.SetLocation(100, 5);
  EXPECT_FALSE(column.IsDirty());
  column.SetLocation(0, 5);
  EXPECT_TRUE(column.IsDirty());
  column.ReleaseAllSegments();
  EXPECT_FALSE(column.IsDirty());
  column.SetLocation(100, 0);
  column.ReleaseAllSegments();
  EXPECT_EQ(0, column.Position());  // an empty column keeps no position
}

TEST(Column, EditsFollowAModel) {
  for (int seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng((unsigned)seed);
    c7_Column column(nullptr);
    Bytes model;
    if (seed % 2 == 0) {
      model = Pattern(3 * kSeg + 700, seed);
      column.SetBuffer((int)model.size());
      column.StoreBytes(0, c7_Bytes(model.data(), (int)model.size()));
    }
    for (int step = 0; step < 400; ++step) {
      RandomEdit(rng, column, model);
      ASSERT_EQ((int)model.size(), column.ColSize());
      ASSERT_NO_FATAL_FAILURE(ExpectShape(column));
      if (step % 10 == 0) {
        ASSERT_EQ(model, Contents(column)) << "step " << step;
      }
    }
    EXPECT_EQ(model, Contents(column));
  }
}

TEST(Column, SecondInsertBehindTheFirstMovesNothing) {
  Bytes model = Pattern(3 * kSeg);
  c7_Column column(nullptr);
  column.SetBuffer((int)model.size());
  column.StoreBytes(0, c7_Bytes(model.data(), (int)model.size()));

  column.InsertData(5000, 10, true);
  EXPECT_EQ(5010, column.GapStart());
  int slack = column.Slack();
  std::vector<const t7_byte*> before;
  for (int i = 0; i < column.NumSegments(); ++i) before.push_back(column.Segment(i));
  // Whatever sits behind the gap stays where it is: the second room is taken from the
  // gap, so no segment changes and no byte behind the gap moves.
  const t7_byte* behind = column.LoadNow(5010);

  column.InsertData(5010, 10, true);
  EXPECT_EQ(5020, column.GapStart());
  EXPECT_EQ(slack - 10, column.Slack());
  for (int i = 0; i < column.NumSegments(); ++i)
    EXPECT_EQ(before[(size_t)i], column.Segment(i));
  EXPECT_EQ(behind, column.LoadNow(5020));

  model.insert(model.begin() + 5000, 20, 0);
  EXPECT_EQ(model, Contents(column));
}

TEST(Column, RemovalSpanningWholeSegmentsReleasesThem) {
  Bytes model = Pattern(6 * kSeg + 100);
  c7_Column column(nullptr);
  column.SetBuffer((int)model.size());
  column.StoreBytes(0, c7_Bytes(model.data(), (int)model.size()));
  EXPECT_EQ(7, column.NumSegments());

  column.RemoveData(1000, 4 * kSeg + 50);
  model.erase(model.begin() + 1000, model.begin() + 1000 + 4 * kSeg + 50);
  EXPECT_LE(column.NumSegments(), 3);
  ExpectShape(column);
  EXPECT_EQ(model, Contents(column));

  column.RemoveData(0, column.ColSize());
  EXPECT_EQ(0, column.ColSize());
  ExpectShape(column);
  column.InsertData(0, 3, true);
  EXPECT_EQ(Bytes(3, 0), Contents(column));
}

TEST(Column, FetchBytesHandsOutPointersOnlyForOnePiece) {
  Bytes model = Pattern(2 * kSeg);
  c7_Column column(nullptr);
  column.SetBuffer((int)model.size());
  column.StoreBytes(0, c7_Bytes(model.data(), (int)model.size()));

  c7_Bytes buffer;
  const t7_byte* inside = column.FetchBytes(100, 200, buffer, false);
  EXPECT_EQ(column.LoadNow(100), inside);
  EXPECT_EQ(0, buffer.Size());  // untouched

  const t7_byte* copied = column.FetchBytes(kSeg - 50, 100, buffer, false);
  EXPECT_EQ(buffer.Contents(), copied);
  EXPECT_EQ(Bytes(model.begin() + kSeg - 50, model.begin() + kSeg + 50),
            Bytes(copied, copied + 100));

  const t7_byte* forced = column.FetchBytes(100, 10, buffer, true);
  EXPECT_EQ(buffer.Contents(), forced);
  EXPECT_EQ(0, memcmp(forced, model.data() + 100, 10));
}

TEST(Column, SaveNowWritesPiecesOfOneSegmentAtMost) {
  Bytes model = Pattern(2 * kSeg + 300);
  c7_Column column(nullptr);
  column.SetBuffer((int)model.size());
  column.StoreBytes(0, c7_Bytes(model.data(), (int)model.size()));
  column.InsertData(kSeg + 7, 33, true);  // leaves a gap inside the data
  model.insert(model.begin() + kSeg + 7, 33, 0);

  MemStrategy strategy;
  column.SaveNow(strategy, 100);
  EXPECT_EQ(0, strategy.Failure());
  Bytes written;
  int next = 100;
  for (const MemStrategy::Op& op : strategy.Log()) {
    ASSERT_EQ(MemStrategy::Op::kWrite, op.kind);
    EXPECT_EQ(next, op.position);
    EXPECT_LE(op.bytes.size(), (size_t)kSeg);
    next += (int)op.bytes.size();
    written.insert(written.end(), op.bytes.begin(), op.bytes.end());
  }
  EXPECT_EQ(model, written);
  EXPECT_TRUE(column.IsDirty());  // the commit engine re-points the column, not SaveNow
  EXPECT_EQ(0, column.Position());

  MemStrategy failing;
  failing.FailWritesAfter(1);
  column.SaveNow(failing, 100);
  EXPECT_NE(0, failing.Failure());
  EXPECT_EQ(2, failing.WriteCount());  // the failing piece is the last one tried
}

/////////////////////////////////////////////////////////////////////////////
// Columns over the file mapping

TEST(MappedColumn, WholeSegmentsEndInANullEntryThatIsNeverTouched) {
  Bytes data = Pattern(2 * kSeg);
  MappedFile file(FileWith(data));
  c7_Column column(&file.persist);
  column.SetLocation(8, 2 * kSeg);
  EXPECT_TRUE(column.IsMapped());

  EXPECT_EQ(data.back(), *column.LoadNow(2 * kSeg - 1));
  EXPECT_EQ(file.Image(8 + 2 * kSeg - 1), column.LoadNow(2 * kSeg - 1));
  ASSERT_EQ(3, column.NumSegments());
  EXPECT_EQ(file.Image(8), column.Segment(0));
  EXPECT_EQ(file.Image(8 + kSeg), column.Segment(1));
  EXPECT_EQ(nullptr, column.Segment(2));
  EXPECT_EQ(nullptr, column.LoadNow(2 * kSeg));

  // Consecutive mapped segments join into one piece.
  c7_ColIter joined(column, 0, 2 * kSeg);
  ASSERT_TRUE(joined.Next());
  EXPECT_EQ(file.Image(8), joined.BufLoad());
  EXPECT_EQ(2 * kSeg, joined.BufLen());
  EXPECT_FALSE(joined.Next());

  c7_ColIter pieces(column, 0, 2 * kSeg);
  int count = 0;
  while (pieces.Next(kSeg)) {
    EXPECT_EQ(kSeg, pieces.BufLen());
    ++count;
  }
  EXPECT_EQ(2, count);

  c7_Bytes buffer;
  EXPECT_EQ(file.Image(8 + kSeg - 50), column.FetchBytes(kSeg - 50, 100, buffer, false));
  EXPECT_EQ(0, buffer.Size());
  EXPECT_FALSE(column.IsDirty());
}

TEST(MappedColumn, WritingOneByteCopiesOnlyItsSegment) {
  Bytes data = Pattern(2 * kSeg + 1000);
  Bytes fileBytes = FileWith(data);
  MappedFile file(fileBytes);
  c7_Column column(&file.persist);
  column.SetLocation(8, (int)data.size());
  column.LoadNow(0);

  t7_byte one = 0xEE;
  column.StoreBytes(kSeg + 5, c7_Bytes(&one, 1));
  EXPECT_TRUE(column.IsDirty());
  EXPECT_EQ(file.Image(8), column.Segment(0));
  EXPECT_EQ(file.Image(8 + 2 * kSeg), column.Segment(2));
  EXPECT_FALSE(column.UsesMap(column.Segment(1)));
  EXPECT_EQ(0xEE, *column.LoadNow(kSeg + 5));

  // The short last segment is copied at its own length.
  column.StoreBytes((int)data.size() - 1, c7_Bytes(&one, 1));
  EXPECT_FALSE(column.UsesMap(column.Segment(2)));

  data[(size_t)kSeg + 5] = 0xEE;
  data.back() = 0xEE;
  EXPECT_EQ(data, Contents(column));
  // Neither the mapped bytes nor the file changed.
  EXPECT_EQ(fileBytes, file.strategy.Image());
  EXPECT_EQ(fileBytes, file.strategy.File());

  // Dropping the segments returns the column to its stored bytes.
  column.ReleaseAllSegments();
  EXPECT_EQ(Bytes(fileBytes.begin() + 8, fileBytes.end()), Contents(column));
}

TEST(MappedColumn, EditsFollowAModelAndLeaveTheMappingAlone) {
  for (int seed = 11; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    Bytes data = Pattern(3 * kSeg + 123 * seed, seed);
    Bytes fileBytes = FileWith(data);
    MappedFile file(fileBytes);
    c7_Column column(&file.persist);
    column.SetLocation(8, (int)data.size());
    std::mt19937 rng((unsigned)seed);
    Bytes model = data;
    for (int step = 0; step < 300; ++step) {
      RandomEdit(rng, column, model);
      ASSERT_NO_FATAL_FAILURE(ExpectShape(column));
      if (step % 10 == 0) {
        ASSERT_EQ(model, Contents(column)) << "step " << step;
      }
    }
    EXPECT_EQ(model, Contents(column));
    EXPECT_EQ(fileBytes, file.strategy.Image());
  }
}

TEST(MappedColumn, RangesBeyondTheMappingAreReadThroughDataRead) {
  Bytes fileBytes = Pattern(300);
  MappedFile file(fileBytes);

  // Position + size past the mapped length: never read through the mapping; the part
  // that lies in the file is read, the rest is zero.
  c7_Column past(&file.persist);
  past.SetLocation(200, 150);
  EXPECT_FALSE(past.IsMapped());
  Bytes expected(fileBytes.begin() + 200, fileBytes.end());
  expected.resize(150, 0);
  EXPECT_EQ(expected, Contents(past));
  EXPECT_FALSE(past.UsesMap(past.Segment(0)));

  c7_Column inside(&file.persist);
  inside.SetLocation(200, 100);
  EXPECT_TRUE(inside.IsMapped());
  EXPECT_EQ(file.Image(200), inside.LoadNow(0));
}

TEST(MappedColumn, WithoutAMappingBytesAreReadAndShortReadsZeroed) {
  Bytes data = Pattern(2 * kSeg + 500);
  Bytes fileBytes = FileWith(data);
  MemStrategy strategy(fileBytes.data(), (int)fileBytes.size(), false);
  c7_Persist persist(strategy, false, 0);

  c7_Column column(&persist);
  column.SetLocation(8, (int)data.size());
  EXPECT_FALSE(column.IsMapped());
  EXPECT_EQ(data, Contents(column));
  EXPECT_EQ(3, strategy.ReadCount());  // one read per segment

  // A read that comes back short leaves zeros, and nothing after it is asked for.
  strategy.FailReadsFrom(8 + kSeg + 100);
  c7_Column cut(&persist);
  cut.SetLocation(8, (int)data.size());
  Bytes expected = data;
  std::fill(expected.begin() + kSeg + 100, expected.end(), 0);
  EXPECT_EQ(expected, Contents(cut));
  EXPECT_EQ(3 + 2, strategy.ReadCount());

  // A strategy that stores nothing (every read fails) gives zeros.
  c7_Strategy nothing;
  c7_Persist none(nothing, false, 0);
  c7_Column blank(&none);
  blank.SetLocation(8, 100);
  EXPECT_EQ(Bytes(100, 0), Contents(blank));
}

TEST(MappedColumn, InsertWithClearAndZeroCounts) {
  Bytes data = Pattern(kSeg + 100);
  MappedFile file(FileWith(data));
  c7_Column column(&file.persist);
  column.SetLocation(8, (int)data.size());

  column.InsertData(10, 0, true);
  column.RemoveData(10, 0);
  column.StoreBytes(10, c7_Bytes());
  EXPECT_FALSE(column.IsDirty());
  EXPECT_EQ(data, Contents(column));

  column.InsertData(kSeg - 3, 50, true);
  data.insert(data.begin() + kSeg - 3, 50, 0);
  EXPECT_TRUE(column.IsDirty());
  EXPECT_EQ(data, Contents(column));
}

/////////////////////////////////////////////////////////////////////////////
// Column references

// Bytes of a column reference.
Bytes Reference(int size, int position) {
  t7_byte buffer[12];
  t7_byte* out = buffer;
  c7_Column::PushValue(out, size);
  if (size != 0) c7_Column::PushValue(out, position);
  return Bytes(buffer, out);
}

int FreeRanges(c7_Persist& persist) {
  int bytes = 0;
  int ranges = persist.FreeBytes(&bytes);
  return ranges * 1000003 + bytes;  // changes whenever either does
}

TEST(PullLocation, ReadsSizeAndPositionAndRegistersTheRange) {
  for (int bounded = 0; bounded < 2; ++bounded) {
    SCOPED_TRACE(bounded);
    MappedFile file(Pattern(200), 1);
    c7_Column column(&file.persist);
    Bytes ref = Reference(5, 100);
    ref.push_back(0x99);
    const t7_byte* ptr = ref.data();
    int before = FreeRanges(file.persist);
    if (bounded)
      ASSERT_TRUE(column.PullLocation(ptr, ref.data() + ref.size()));
    else
      column.PullLocation(ptr);
    EXPECT_EQ(ref.data() + 2, ptr);
    EXPECT_EQ(5, column.ColSize());
    EXPECT_EQ(100, column.Position());
    EXPECT_FALSE(column.IsDirty());
    EXPECT_EQ(0, column.NumSegments());  // nothing loaded yet
    EXPECT_NE(before, FreeRanges(file.persist));
    EXPECT_EQ(Bytes(file.strategy.File().begin() + 100, file.strategy.File().begin() + 105),
              Contents(column));

    // Size 0: one value only, no position, no space.
    Bytes empty = {0x80, 0xE4};
    ptr = empty.data();
    before = FreeRanges(file.persist);
    if (bounded)
      ASSERT_TRUE(column.PullLocation(ptr, empty.data() + empty.size()));
    else
      column.PullLocation(ptr);
    EXPECT_EQ(empty.data() + 1, ptr);
    EXPECT_EQ(0, column.ColSize());
    EXPECT_EQ(0, column.Position());
    EXPECT_EQ(before, FreeRanges(file.persist));
  }
}

TEST(PullLocation, BoundedFormRefusesReferencesOutsideTheFile) {
  struct Case {
    const char* what;
    Bytes bytes;
    int limit;    // bytes readable; -1: all
    int advance;  // expected pointer advance when refused
  };
  const Case cases[] = {
      {"size cut off", {0x01}, -1, 0},
      {"position cut off", {0x85, 0x01}, -1, 0},
      {"limit inside the position", Reference(5, 100), 1, 0},
      {"negative size", Reference(-1, 0), -1, 2},
      {"bytes without a position", Reference(5, 0), -1, 2},
      {"past the end", Reference(7, 195), -1, 3},
      {"position past the end", Reference(1, 5000), -1, 3},
      {"overflowing range", Reference(INT_MAX, INT_MAX - 10), -1, 10},
  };
  MappedFile file(Pattern(201), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c7_Column column(&file.persist);
    column.SetBuffer(10);  // a refused reference leaves nothing of this behind
    column.LoadNow(0);
    Bytes bytes = c.bytes;  // heap block of exactly the reference
    int limit = c.limit < 0 ? (int)bytes.size() : c.limit;
    const t7_byte* ptr = bytes.data();
    int before = FreeRanges(file.persist);
    EXPECT_FALSE(column.PullLocation(ptr, bytes.data() + limit));
    EXPECT_EQ(c.advance, ptr - bytes.data());
    EXPECT_EQ(0, column.ColSize());
    EXPECT_EQ(0, column.Position());
    EXPECT_FALSE(column.IsDirty());
    EXPECT_EQ(0, column.NumSegments());
    EXPECT_EQ(before, FreeRanges(file.persist));
    EXPECT_EQ(Bytes(), Contents(column));
  }

  // The last byte of the file is still inside it.
  const Bytes accepted[] = {Reference(6, 195)};
  for (const Bytes& ref : accepted) {
    c7_Column column(&file.persist);
    const t7_byte* ptr = ref.data();
    EXPECT_TRUE(column.PullLocation(ptr, ref.data() + ref.size()));
    EXPECT_EQ(ref.data() + ref.size(), ptr);
  }

  // An aside position needs no range, but an aside store to resolve it: this file has
  // none, and the size such a reference claims would be backed by no byte at all.
  {
    c7_Column column(&file.persist);
    const Bytes ref = Reference(1343913999, -53);
    const t7_byte* ptr = ref.data();
    EXPECT_FALSE(column.PullLocation(ptr, ref.data() + ref.size()));
    EXPECT_EQ(0, column.ColSize());
  }

  // Without a persistence manager there is no file and no aside store to refer to.
  for (const Bytes& ref : accepted) {
    c7_Column column(nullptr);
    const t7_byte* ptr = ref.data();
    EXPECT_FALSE(column.PullLocation(ptr, ref.data() + ref.size()));
  }
}

TEST(PullLocation, WithoutAMappingTheFileSizeBoundsTheRange) {
  Bytes fileBytes = Pattern(300);
  MemStrategy strategy(fileBytes.data(), (int)fileBytes.size(), false);
  c7_Persist persist(strategy, false, 0);
  c7_Column column(&persist);
  Bytes inside = Reference(100, 200);
  const t7_byte* ptr = inside.data();
  EXPECT_TRUE(column.PullLocation(ptr, inside.data() + inside.size()));
  EXPECT_EQ(Bytes(fileBytes.begin() + 200, fileBytes.end()), Contents(column));
  Bytes past = Reference(101, 200);
  ptr = past.data();
  EXPECT_FALSE(column.PullLocation(ptr, past.data() + past.size()));
}

// A column whose position is negative lives in the aside store: its base bytes come from
// the position the difference names, and the difference is laid over them before any
// byte is returned.
TEST(AsideColumn, LoadsTheBaseThenAppliesTheDifference) {
  Bytes base = Pattern(kSeg + 500, 3);
  Bytes fileBytes = FileWith(base);
  MemStrategy strategy(fileBytes.data(), (int)fileBytes.size(), true);
  c7_Storage aside;
  c7_Storage storage(strategy, false, 0);
  ASSERT_TRUE(storage.SetAside(aside));
  // The file holds no datafile, so loading moved the base offset to its end; the
  // columns here address the raw bytes.
  strategy.SetBase(0);
  c7_Persist* persist = storage.Persist();
  ASSERT_NE(nullptr, persist);
  c7_Differ* differ = persist->GetAside();
  ASSERT_NE(nullptr, differ);

  // New contents, longer than the base, for the column stored at 8.
  Bytes changed = base;
  changed[10] ^= 0xFF;
  changed.insert(changed.end(), 300, 0x5A);
  {
    c7_Column source(persist);
    source.SetLocation(8, (int)base.size());
    t7_byte flipped = changed[10];
    source.StoreBytes(10, c7_Bytes(&flipped, 1));
    source.InsertData((int)base.size(), 300, false);
    source.StoreBytes((int)base.size(), c7_Bytes(changed.data() + base.size(), 300));
    ASSERT_EQ(changed, Contents(source));
    ASSERT_EQ(8, source.Position());
    int id = differ->NewDiffID();
    differ->CreateDiff(id, source);

    c7_Column column(persist);
    Bytes ref = Reference((int)changed.size(), ~id);
    const t7_byte* ptr = ref.data();
    ASSERT_TRUE(column.PullLocation(ptr, ref.data() + ref.size()));
    EXPECT_EQ(~id, column.Position());
    EXPECT_EQ(changed, Contents(column));
    EXPECT_EQ(8, column.Position());  // now the base it was loaded from
    EXPECT_TRUE(column.IsDirty());    // its bytes are not the ones stored there
    EXPECT_EQ(fileBytes, strategy.Image());
  }

  // A difference over a column that had no stored copy.
  {
    Bytes fresh = Pattern(50, 9);
    c7_Column source(persist);
    source.SetBuffer(50);
    source.StoreBytes(0, c7_Bytes(fresh.data(), 50));
    int id = differ->NewDiffID();
    differ->CreateDiff(id, source);
    c7_Column column(persist);
    column.SetLocation(~id, 50);
    EXPECT_FALSE(column.IsDirty());
    EXPECT_EQ(fresh, Contents(column));
    EXPECT_EQ(0, column.Position());
  }

  // An identifier the aside store does not hold gives a column of zeros.
  c7_Column unknown(persist);
  unknown.SetLocation(~99, 20);
  EXPECT_EQ(Bytes(20, 0), Contents(unknown));
}

/////////////////////////////////////////////////////////////////////////////
// Packed integer columns

// Raw bytes of a packed column.
Bytes Raw(c7_ColOfInts& column) { return Contents(column); }

std::vector<int> Values(c7_ColOfInts& column) {
  std::vector<int> out;
  for (int i = 0; i < column.RowCount(); ++i) out.push_back(column.GetInt(i));
  return out;
}

c7_Bytes IntBytes(const int& value) { return c7_Bytes(&value, 4); }

// A column of the given values, built by inserting them one by one.
void Fill(c7_ColOfInts& column, const std::vector<int>& values) {
  for (int v : values) column.Insert(column.RowCount(), IntBytes(v), 1);
}

TEST(ColOfInts, WidensOnlyAsFarAsTheValuesNeed) {
  c7_ColOfInts column(nullptr);
  int zero = 0;
  column.Insert(0, IntBytes(zero), 3);
  EXPECT_EQ(0, column.AccessWidth());
  EXPECT_EQ(0, column.ColSize());

  column.SetInt(1, 0);
  EXPECT_EQ(0, column.AccessWidth());
  EXPECT_EQ(0, column.ColSize());

  column.SetInt(1, 1);
  EXPECT_EQ(1, column.AccessWidth());
  EXPECT_EQ(1, column.ColSize());

  column.SetInt(2, 200);
  EXPECT_EQ(16, column.AccessWidth());
  EXPECT_EQ(6, column.ColSize());
  EXPECT_EQ((std::vector<int>{0, 1, 200}), Values(column));

  c7_ColOfInts bits(nullptr);
  Fill(bits, {1, 0, 1});
  EXPECT_EQ(1, bits.AccessWidth());
  bits.SetInt(1, -1);
  EXPECT_EQ(8, bits.AccessWidth());
  EXPECT_EQ((std::vector<int>{1, -1, 1}), Values(bits));

  struct {
    int value;
    int width;
  } steps[] = {
      {15, 4}, {-128, 8}, {127, 8}, {-129, 16}, {32767, 16}, {32768, 32}, {INT_MIN, 32},
  };
  c7_ColOfInts wide(nullptr);
  Fill(wide, {0, 0});
  for (const auto& s : steps) {
    wide.SetInt(0, s.value);
    EXPECT_EQ(s.width, wide.AccessWidth()) << s.value;
    EXPECT_EQ(s.value, wide.GetInt(0));
    EXPECT_EQ(0, wide.GetInt(1));
  }
}

TEST(ColOfInts, CalcAccessWidthReadsWidthsFromSizes) {
  struct {
    int rows, size, width;
  } cases[] = {
      {9, 2, 1},        {1, 6, 4},   {2, 5, 2},   {3, 4, 1},
      {4, 1, 2},        {4, 2, 4},   {1, 1, 8},   {1, 2, 16},
      {1, 4, 32},       {1, 8, 64},  {7, 4, 4},   {3, 6, 16},
      {100, 0, 0},      {2, 6, 0},   {8, 1, 1},   {8, 4, 4},
      {1000, 8000, 64}, {3, 10, -1},  // 26 bits
      {1, 16, -1},                    // 128 bits: no such width
      {0, 0, 0},        {0, 5, -1},  {-3, 4, -1}, {5, -1, -1},
      {1, INT_MAX, -1},  // no overflow on the way
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.width, c7_ColOfInts::CalcAccessWidth(c.rows, c.size))
        << c.rows << " rows, " << c.size << " bytes";
}

TEST(ColOfInts, FakeSizesRoundTripThroughTheFile) {
  struct {
    std::vector<int> values;
    int width;
    int committed;
  } cases[] = {
      {{9}, 4, 6},          {{3, 1}, 2, 5},
      {{1, 0, 1}, 1, 4},    {{1, 1, 0, 1}, 1, 5},
      {{2, 3, 1}, 2, 1},    {{1}, 1, 3},
      {{5, 6, 7, 8}, 4, 2}, {{1, 0, 1, 1, 0, 1, 1, 1, 1}, 1, 2},
      {{100, -3}, 8, 2},    {{1000, 2, 3}, 16, 6},
      {{1 << 20}, 32, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.committed);
    c7_ColOfInts column(nullptr);
    Fill(column, c.values);
    EXPECT_EQ(c.width, column.AccessWidth());
    column.FixSize(true);
    Bytes stored = Raw(column);
    ASSERT_EQ(c.committed, (int)stored.size());
    EXPECT_EQ(c.width, c7_ColOfInts::CalcAccessWidth((int)c.values.size(), c.committed));

    MappedFile file(FileWith(stored));
    c7_ColOfInts loaded(&file.persist);
    loaded.SetLocation(8, (int)stored.size());
    loaded.SetRowCount((int)c.values.size());
    EXPECT_FALSE(loaded.IsDamaged());
    EXPECT_EQ(c.width, loaded.AccessWidth());
    EXPECT_EQ(c.values, Values(loaded));
    EXPECT_FALSE(loaded.IsDirty());  // reading mapped entries copies nothing
    EXPECT_TRUE(loaded.UsesMap(loaded.Segment(0)));

    column.FixSize(false);
    EXPECT_EQ(((int)c.values.size() * c.width + 7) / 8, column.ColSize());
  }
}

TEST(ColOfInts, InsertingIntoSubByteColumnsKeepsNeighbours) {
  for (int width : {1, 2, 4}) {
    SCOPED_TRACE(width);
    int top = (1 << width) - 1;
    std::vector<int> model;
    for (int i = 0; i < 11; ++i) model.push_back((i * 7 + 1) % (top + 1));
    model[0] = top;  // make sure the width is reached
    c7_ColOfInts column(nullptr);
    Fill(column, model);
    ASSERT_EQ(width, column.AccessWidth());

    int three = top;
    column.Insert(5, IntBytes(three), 3);
    model.insert(model.begin() + 5, 3, top);
    EXPECT_EQ(model, Values(column));
    int zero = 0;
    column.Insert(1, IntBytes(zero), 6);
    model.insert(model.begin() + 1, 6, 0);
    EXPECT_EQ(model, Values(column));
    column.Remove(2, 5);
    model.erase(model.begin() + 2, model.begin() + 7);
    EXPECT_EQ(model, Values(column));
    EXPECT_EQ(width, column.AccessWidth());
    EXPECT_EQ(((int)model.size() * width + 7) / 8, column.ColSize());
  }
}

TEST(ColOfInts, OperationsFollowAModel) {
  const int classes[][2] = {{0, 1},      {0, 3},          {0, 15},
                            {-128, 127}, {-32768, 32767}, {INT_MIN, INT_MAX}};
  for (int seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng((unsigned)seed);
    // Each seed stays long in narrow value classes before it may widen.
    int reach = 0;
    c7_ColOfInts column(nullptr);
    std::vector<int> model;
    for (int step = 0; step < 600; ++step) {
      if (step % 100 == 99 && reach < 5) ++reach;
      const int* range = classes[rng() % (unsigned)(reach + 1)];
      int value = std::uniform_int_distribution<int>(range[0], range[1])(rng);
      if (rng() % 4 == 0) value = 0;
      int rows = (int)model.size();
      int kind = (int)(rng() % 3);
      if (kind == 0 || rows == 0) {
        int index = (int)(rng() % (unsigned)(rows + 1));
        int count = (int)(rng() % 20) + 1;
        column.Insert(index, IntBytes(value), count);
        model.insert(model.begin() + index, (size_t)count, value);
      } else if (kind == 1) {
        int index = (int)(rng() % (unsigned)rows);
        int count = (int)(rng() % 15) + 1;
        if (count > rows - index) count = rows - index;
        column.Remove(index, count);
        model.erase(model.begin() + index, model.begin() + index + count);
      } else {
        int index = (int)(rng() % (unsigned)rows);
        column.SetInt(index, value);
        model[(size_t)index] = value;
      }
      ASSERT_EQ((int)model.size(), column.RowCount());
      ASSERT_NO_FATAL_FAILURE(ExpectShape(column));
      ASSERT_GE((long long)column.ColSize() * 8,
                (long long)column.RowCount() * column.AccessWidth());
      if (step % 25 == 0) {
        ASSERT_EQ(model, Values(column)) << "step " << step;
      }
    }
    EXPECT_EQ(model, Values(column));
    column.FixSize(true);
    if (column.RowCount() > 0) {
      EXPECT_EQ(column.AccessWidth(),
                c7_ColOfInts::CalcAccessWidth(column.RowCount(), column.ColSize()));
    }
  }
}

TEST(ColOfInts, EightByteValuesAreStoredExactly) {
  const long long values[] = {1LL << 32, -1, LLONG_MIN, 0x0123456789ABCDEFLL, 7};
  // As the 64-bit formats use it (64 bits from the start), and from width 0, where the
  // low half alone would wrongly look like zero.
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed);
    c7_ColOfInts column(nullptr, 8);
    if (fixed) column.SetAccessWidth(64);
    long long zero = 0;
    column.Insert(0, c7_Bytes(&zero, 8), 3);
    for (long long v : values) {
      column.Set(1, c7_Bytes(&v, 8));
      EXPECT_EQ(64, column.AccessWidth());
      EXPECT_EQ(24, column.ColSize());
      int length = 0;
      long long got;
      memcpy(&got, column.Get(1, length), 8);
      EXPECT_EQ(8, length);
      EXPECT_EQ(v, got);
      memcpy(&got, column.Get(0, length), 8);
      EXPECT_EQ(0, got);
    }
    column.SetInt(2, -5);  // a 32-bit value given to an 8-byte column is sign-extended
    int length;
    long long got;
    memcpy(&got, column.Get(2, length), 8);
    EXPECT_EQ(-5, got);
  }
}

TEST(ColOfInts, FlippedByteOrderIsReadAndWrittenReversed) {
  Bytes data = {0x00, 0x00, 0x01, 0x02,  // 258 as a 32-bit entry
                0xFF, 0xFF, 0xFF, 0xFE};
  MappedFile file(FileWith(data));
  file.strategy.SetBytesFlipped(true);

  c7_ColOfInts column(&file.persist);
  column.SetLocation(8, 8);
  column.SetRowCount(2);
  ASSERT_EQ(32, column.AccessWidth());
  EXPECT_EQ(258, column.GetInt(0));
  EXPECT_EQ(-2, column.GetInt(1));
  column.SetInt(1, 0x01020304);
  EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04}), Raw(column));

  c7_ColOfInts halves(&file.persist);
  halves.SetLocation(8, 8);
  halves.SetRowCount(4);
  ASSERT_EQ(16, halves.AccessWidth());
  EXPECT_EQ((std::vector<int>{0, 258, -1, -2}), Values(halves));
  int bulk[4];
  halves.GetInts(0, 4, bulk);
  EXPECT_EQ((std::vector<int>{0, 258, -1, -2}), std::vector<int>(bulk, bulk + 4));

  c7_ColOfInts wide(&file.persist, 8);
  wide.SetLocation(8, 8);
  wide.SetRowCount(1);
  ASSERT_EQ(64, wide.AccessWidth());
  int length;
  long long got;
  memcpy(&got, wide.Get(0, length), 8);
  EXPECT_EQ(0x00000102FFFFFFFELL, got);

  // New columns of a flipped storage are written in its order too, also when widening
  // rewrites the entries.
  c7_ColOfInts fresh(&file.persist);
  Fill(fresh, {1, 300});
  EXPECT_EQ((Bytes{0x00, 0x01, 0x01, 0x2C}), Raw(fresh));
  fresh.SetInt(0, 70000);
  EXPECT_EQ((Bytes{0x00, 0x01, 0x11, 0x70, 0x00, 0x00, 0x01, 0x2C}), Raw(fresh));
  EXPECT_EQ((std::vector<int>{70000, 300}), Values(fresh));
  // Entries of 8 bits and less are the same either way.
  c7_ColOfInts small(&file.persist);
  Fill(small, {-3, 5});
  EXPECT_EQ((Bytes{0xFD, 0x05}), Raw(small));
}

// A string column's load sums its sizes a block at a time: the sums must be GetInt's for
// any range, at every width, inside bytes of sub-byte entries and across segments.
TEST(ColOfInts, RangeSumsAgreeWithGetInt) {
  for (int largest : {1, 3, 15, 100, 30000, 100000, -1, -200, -40000}) {
    c7_ColOfInts column(nullptr);
    const int rows = 9001;
    std::vector<int> values;
    for (int r = 0; r < rows; ++r)
      values.push_back(largest > 0 ? (r * 7) % (largest + 1)
                                   : (r % 1000 == 999 ? largest : r % 90));
    Fill(column, values);
    SCOPED_TRACE("width " + std::to_string(column.AccessWidth()));
    for (int first : {0, 1, 3, 5, 4095, 4096, 8190}) {
      for (int count : {0, 1, 2, 7, 9, 4096, rows - first}) {
        if (first + count > rows) continue;
        long long expected = 0;
        bool negative = false;
        for (int r = first; r < first + count; ++r) {
          expected += column.GetInt(r);
          negative = negative || column.GetInt(r) < 0;
        }
        long long sum = -1;
        ASSERT_EQ(!negative, column.SumInts(first, count, LLONG_MAX, &sum))
            << first << " + " << count;
        if (!negative) {
          ASSERT_EQ(expected, sum) << first << " + " << count;
        }
      }
    }
  }
}

// The bulk readers must give exactly what GetInt gives, entry by entry, for every width,
// from any first entry (sub-byte widths start inside a byte) and across the 4096-byte
// segments of an in-memory column, whose pieces they fetch as copies.
TEST(ColOfInts, BulkReadsAgreeWithGetIntAtEveryWidth) {
  struct Case {
    int largest;  // values cycle through -largest-ish .. largest, fixing the width
    int rows;
    bool wide;  // an 8-byte column
  } cases[] = {
      {0, 100, false},     {1, 40000, false},     {3, 20001, false},      {15, 10003, false},
      {-100, 9000, false}, {-30000, 5000, false}, {INT_MIN, 2100, false}, {INT_MIN, 1100, true},
  };
  for (const Case& test : cases) {
    c7_ColOfInts column(nullptr, test.wide ? 8 : 4);
    std::vector<int> values;
    for (int r = 0; r < test.rows; ++r) {
      int v = test.largest >= 0 ? (r * 7) % (test.largest + 1)
                                : (int)((long long)test.largest * ((r * 13) % 7 - 3) / 3);
      values.push_back(v);
    }
    Fill(column, values);
    SCOPED_TRACE("width " + std::to_string(column.AccessWidth()) + ", " +
                 std::to_string(test.rows) + " rows");
    for (int first : {0, 1, 3, test.rows / 3, test.rows - 5}) {
      int count = test.rows - first;
      std::vector<int> bulk(count + 1, 12345);
      column.GetInts(first, count, bulk.data());
      EXPECT_EQ(12345, bulk[count]) << "wrote past the entries asked for";
      bulk.pop_back();
      std::vector<int> single;
      for (int r = first; r < test.rows; ++r) single.push_back(column.GetInt(r));
      EXPECT_EQ(single, bulk) << "from " << first;
    }
    for (int count : {0, 1, 7, test.rows / 2, test.rows}) {
      long long expected = 0;
      bool negative = false;
      for (int r = 0; r < count; ++r) {
        expected += column.GetInt(r);
        negative = negative || column.GetInt(r) < 0;
      }
      long long sum = -1;
      EXPECT_EQ(!negative, column.SumInts(count, LLONG_MAX, &sum)) << count;
      if (!negative) {
        EXPECT_EQ(expected, sum) << count;
      }
    }
  }
  // A sum that passes the limit stops early, above the limit.
  c7_ColOfInts sizes(nullptr);
  Fill(sizes, std::vector<int>(5000, 9));
  long long sum = 0;
  EXPECT_TRUE(sizes.SumInts(5000, 100, &sum));
  EXPECT_GT(sum, 100);
}

TEST(ColOfInts, FlipBytesReversesEveryWideEntry) {
  c7_ColOfInts column(nullptr);
  std::vector<int> values;
  for (int i = 0; i < 3000; ++i)  // two segments of 16-bit entries
    values.push_back(i * 7 - 9000);
  Fill(column, values);
  ASSERT_EQ(16, column.AccessWidth());
  Bytes before = Raw(column);
  column.FlipBytes();
  Bytes after = Raw(column);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); i += 2) {
    EXPECT_EQ(before[i], after[i + 1]);
    EXPECT_EQ(before[i + 1], after[i]);
  }

  c7_ColOfInts narrow(nullptr);
  Fill(narrow, {1, 2, 3});
  Bytes bytes = Raw(narrow);
  narrow.FlipBytes();
  EXPECT_EQ(bytes, Raw(narrow));
}

// Left to the implementer: a stored size that belongs to no usable width.  The column is
// emptied (width 0, every entry reads 0, nothing is read from the file) and says so.
TEST(ColOfInts, UnusableStoredSizesEmptyTheColumn) {
  struct {
    const char* what;
    int rows;
    int size;
    int dataWidth;
  } cases[] = {
      {"no width (26 bits)", 3, 10, 4},
      {"wider than 64 bits", 1, 16, 4},
      {"64 bits in a 4-byte column", 2, 16, 4},
      {"32 bits in an 8-byte column", 2, 8, 8},
      {"odd size for 16-bit entries", 4096, 8193, 4},
      {"negative row count", -1, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MappedFile file(FileWith(Pattern(c.size)));
    c7_ColOfInts column(&file.persist, c.dataWidth);
    column.SetLocation(8, c.size);
    column.SetRowCount(c.rows);
    EXPECT_TRUE(column.IsDamaged());
    EXPECT_EQ(0, column.AccessWidth());
    EXPECT_EQ(0, column.ColSize());
    EXPECT_FALSE(column.IsDirty());
    for (int i = 0; i < column.RowCount(); i += 97) EXPECT_EQ(0, column.GetInt(i));
    if (column.RowCount() > 0) {
      column.SetInt(0, 5);  // still usable as a column
      EXPECT_EQ(5, column.GetInt(0));
      if (column.RowCount() > 1) {
        EXPECT_EQ(0, column.GetInt(column.RowCount() - 1));
      }
    }
  }

  MappedFile file(FileWith(Pattern(4)));
  c7_ColOfInts good(&file.persist);
  good.SetLocation(8, 4);
  good.SetRowCount(4);
  EXPECT_FALSE(good.IsDamaged());
  EXPECT_EQ(8, good.AccessWidth());
}

TEST(ColOfInts, StrayBytesOfAZeroWidthColumnNeverShow) {
  // 100 rows in 5 bytes is width 0: every entry is 0, and stays 0 when another entry is
  // set, although the bytes were not zero.
  MappedFile file(FileWith(Bytes(5, 0xFF)));
  c7_ColOfInts column(&file.persist);
  column.SetLocation(8, 5);
  column.SetRowCount(100);
  EXPECT_FALSE(column.IsDamaged());
  EXPECT_EQ(0, column.AccessWidth());
  EXPECT_EQ(0, column.GetInt(3));
  column.SetInt(50, 1);
  std::vector<int> expected(100, 0);
  expected[50] = 1;
  EXPECT_EQ(expected, Values(column));
}

TEST(ColOfInts, SmallHelpers) {
  struct {
    int value, bits;
  } needs[] = {
      {0, 0},      {1, 1},       {2, 2},      {3, 2},        {4, 4},        {15, 4},
      {16, 8},     {127, 8},     {-1, 8},     {-128, 8},     {128, 16},     {-129, 16},
      {32767, 16}, {-32768, 16}, {32768, 32}, {INT_MIN, 32}, {INT_MAX, 32},
  };
  for (const auto& n : needs) EXPECT_EQ(n.bits, c7_ColOfInts::fBitsNeeded(n.value)) << n.value;

  c7_ColOfInts column(nullptr);
  struct {
    int width, itemSize;
  } sizes[] = {{0, 0}, {1, -1}, {2, -2}, {4, -4}, {8, 1}, {16, 2}, {32, 4}};
  for (const auto& s : sizes) {
    column.SetAccessWidth(s.width);
    EXPECT_EQ(s.itemSize, column.ItemSize(0)) << s.width;
  }

  int a = -5, b = 3;
  EXPECT_EQ(-1, c7_ColOfInts::DoCompare(IntBytes(a), IntBytes(b)));
  EXPECT_EQ(1, c7_ColOfInts::DoCompare(IntBytes(b), IntBytes(a)));
  EXPECT_EQ(0, c7_ColOfInts::DoCompare(IntBytes(a), IntBytes(a)));
}

}  // namespace

// column.h -- segmented byte columns over the file mapping, and packed integer columns.

#ifndef DV7_COLUMN_H
#define DV7_COLUMN_H

#include "dv7.h"

// What a column needs from the storage its bytes belong to: the strategy they are read
// and written through, and the bookkeeping of file space and aside differences.  The
// persistence manager is the one implementation; declaring the need here keeps the
// column store free of any knowledge of the layers above it.
class c7_ColumnHost {
 public:
  // The strategy of the host's datafile.  The same object for the host's whole life.
  virtual c7_Strategy& Strategy() const = 0;
  // Records that the file range [position, position + size) holds a column's bytes.
  virtual void OccupySpace(int position, int size) = 0;
  // The file position of the base bytes that aside difference id applies to.
  virtual int LookupAside(int id) = 0;
  // Edits aside difference id into the freshly loaded bytes of column.
  virtual void ApplyAside(int id, c7_Column& column) = 0;
  // Whether the host has an aside store, where columns of negative positions live.
  virtual bool HasAside() const { return true; }

  // Strategy() without the virtual call, for the per-write question of whether a segment
  // is mapped: the strategy never changes, so the first answer is kept.
  c7_Strategy& KnownStrategy() const {
    if (_knownStrategy == 0) _knownStrategy = &Strategy();
    return *_knownStrategy;
  }

 protected:
  c7_ColumnHost() : _knownStrategy(0) {}
  // Hosts are not deleted through this interface.
  ~c7_ColumnHost() {}

 private:
  mutable c7_Strategy* _knownStrategy;
};

// One growable run of bytes kept in 4096-byte segments with one movable gap.  Segments
// of a column that lies in the datafile point straight into the strategy's read-only
// mapping until a byte is changed (copy-on-write per segment).
//
// Addressing: a logical offset (0..size) lies at the same physical offset before the gap
// and at offset + slack from the gap on.  The segments cover the physical range
// 0..size+slack; all but the last hold 4096 bytes, and the last entry is null exactly
// when that range ends on a segment boundary.  After every Grow and Shrink the slack is
// below 4096.  Offsets are the caller's to keep in range: nothing here checks them.
//
// Whether a segment is mapped (never freed here) is judged against the strategy's
// current mapping, so every column must drop its segments (ReleaseAllSegments) before
// that mapping is replaced or removed, as the commit engine does before it remaps.
class c7_Column {
 public:
  enum { kSegBits = 12, kSegMax = 1 << kSegBits, kSegMask = kSegMax - 1 };
  // The most bytes a column holds.  Sizes and positions are 32-bit signed, and in memory
  // a column's segments hold its bytes plus up to one segment of slack, all addressed by
  // int offsets: one segment below 2^31 keeps every such offset in range.  A change that
  // would pass it is refused before it is made (the formats' CanSet and CanInsert).
  enum { kMaxBytes = 0x7FFFFFFF - kSegMax };

  static int fSegIndex(int offset) { return offset >> kSegBits; }
  static int fSegRest(int offset) { return offset & kSegMask; }
  static int fSegOffset(int index) { return index << kSegBits; }

  // A column of host's storage; a null host gives a pure in-memory byte buffer.
  explicit c7_Column(c7_ColumnHost* host);
  ~c7_Column();

  c7_ColumnHost* Persist() const { return _persist; }
  // The host's strategy; null for a pure in-memory column.
  c7_Strategy* Strategy() const;
  int ColSize() const { return _size; }
  int Position() const { return _position; }
  bool IsDirty() const { return _dirty; }

  // Drops all segments and points the column at a stored copy; dirty exactly when
  // position is 0.
  void SetLocation(int position, int size);
  // A dirty column of size bytes with no stored copy.  Its bytes read as zero until
  // they are written.
  void SetBuffer(int size);
  // Reads a column reference (size, then position when size > 0) from a trusted buffer
  // and advances ptr; a position > 0 registers its file range with the persist.  The
  // column is clean and unloaded afterwards.
  void PullLocation(const t7_byte*& ptr);
  // As above for untrusted bytes: never reads at or beyond limit.  Returns false and
  // leaves the column empty (size 0, position 0) when the reference is cut off (ptr is
  // then left alone) or does not describe a range of the file: a negative size, a size
  // without a position, or a range [position, position + size) past the strategy's data
  // (ptr then advances past the reference).  A negative (aside) position needs a persist.
  // A null limit trusts the bytes: the form above, and the result is true.
  bool PullLocation(const t7_byte*& ptr, const t7_byte* limit);

  // True when the column's whole stored range can be read in place from the mapping.
  bool IsMapped() const;
  // True when ptr lies inside the strategy's current mapping (a segment never freed here).
  bool UsesMap(const t7_byte* ptr) const;

  // Read-only pointer to the byte at a logical offset (builds the segments first); null
  // at the very end of a column whose physical range ends on a segment boundary.
  const t7_byte* LoadNow(int offset);
  // Writable pointer to the byte at a logical offset (offset < size); marks the column
  // dirty and replaces a mapped segment by a private copy first.
  t7_byte* CopyNow(int offset);
  // Bytes from offset that lie contiguously in one segment and on one side of the gap.
  int AvailAt(int offset) const;

  // Pointer to length contiguous bytes at offset: into the column itself when the range
  // is one piece and forceCopy is false, else a copy in buffer.  Valid until the column
  // is next changed or released.
  const t7_byte* FetchBytes(int offset, int length, c7_Bytes& buffer, bool forceCopy);
  // Overwrites bytes.Size() existing bytes at offset (copy-on-write per segment).
  void StoreBytes(int offset, const c7_Bytes& bytes);
  // Opens count bytes at offset (zeroed when clear); count <= 0 does nothing.
  void InsertData(int offset, int count, bool clear);
  // Removes count bytes at offset; count <= 0 does nothing.
  void RemoveData(int offset, int count);

  // The steps under the operations above; each keeps the invariants stated at the class.
  void Grow(int offset, int count);
  void Shrink(int offset, int count);
  void MoveGapTo(int offset);
  void MoveGapUp(int offset);
  void MoveGapDown(int offset);
  void RemoveGap();
  void FinishSlack();
  // Moves count bytes from physical offset from to physical offset to (overlap-safe; the
  // range never crosses a segment boundary on either side), after making the segment of
  // to private; returns a writable pointer to physical offset to.
  t7_byte* CopyData(int to, int from, int count);
  // Builds the segments of an unloaded column: pointers into the mapping when IsMapped(),
  // else private buffers filled by DataRead (zero where a read came back short).  A
  // negative position is first resolved through the aside store and its difference
  // applied afterwards (the column is then dirty).
  void SetupSegments();
  // Frees entry index unless it is null or mapped, and sets it to null.
  void ReleaseSegment(int index);
  // Drops every segment; a clean column with a position reloads on its next access.
  void ReleaseAllSegments();

  // Writes logical bytes 0..size at position, in pieces of at most 4096 bytes; stops at
  // the first piece after which the strategy reports a failure.
  void SaveNow(c7_Strategy& strategy, int position);

  // Variable-length integers: 7 bits per byte, most significant group first, the last
  // byte marked by bit 7; negatives are 0x00 followed by the complement.
  static void PushValue(t7_byte*& ptr, int value);
  static int PullValue(const t7_byte*& ptr);
  // Bounded decode: false when no final byte occurs before limit (ptr is left alone); a
  // null limit trusts the bytes, as the unbounded form does.
  static bool PullValue(const t7_byte*& ptr, const t7_byte* limit, int& value);

  // Introspection for tests.
  int NumSegments() const { return _segments.GetSize(); }
  const t7_byte* Segment(int index) const { return (const t7_byte*)_segments.GetAt(index); }
  int GapStart() const { return _gap; }
  int Slack() const { return _slack; }

 protected:
  c7_PtrArray _segments;
  int _position;
  int _size;
  c7_ColumnHost* _persist;
  int _gap;
  int _slack;
  bool _dirty;

 private:
  c7_Column(const c7_Column&);
  c7_Column& operator=(const c7_Column&);

  friend class c7_ColIter;
};

// Walks a logical byte range of one column in contiguous pieces.
class c7_ColIter {
 public:
  c7_ColIter(c7_Column& column, int from, int to);

  bool Next();
  bool Next(int limit);

  const t7_byte* BufLoad() const { return _ptr; }
  int BufLen() const { return _len; }
  // Writable pointer to the current piece (marks the column dirty).  Only for pieces
  // made by Next(limit): a piece joined by Next() may span several mapped segments, of
  // which only the first would be made private.
  t7_byte* BufSave();

 private:
  // Steps past the current piece and makes the next one the AvailAt run at the new
  // offset, neither joined nor clipped yet; false at the end of the range.
  bool Advance();

  c7_Column& _column;
  int _limit;
  int _pos;
  int _len;
  const t7_byte* _ptr;
};

// One fixed-size value per row, packed at 0, 1, 2, 4, 8, 16, 32 or 64 bits per entry and
// widened as larger values arrive.  The stored byte size and the row count determine the
// width; sub-byte widths with one to four rows use distinct "fake" sizes.
class c7_ColOfInts : public c7_Column {
 public:
  c7_ColOfInts(c7_ColumnHost* host, int dataWidth = 4);

  int RowCount() const { return _numRows; }
  // Sets the row count and, when rows > 0, derives the width from the stored byte size.
  // A size and row count that give no width this column can hold (CalcAccessWidth -1, a
  // width wider than the data width, an 8-byte column not at 0 or 64 bits, a size that
  // is not a whole number of multi-byte entries) leave the column empty at width 0 (every
  // entry reads 0) and IsDamaged() true.  A negative row count counts as damage too.
  void SetRowCount(int rows);
  // Whether the last SetRowCount found the stored size unusable.
  bool IsDamaged() const { return _damaged; }

  // The width of a stored column of size bytes and rows entries, or -1 when the pair
  // belongs to no width (also for widths above 64 bits and for rows <= 0 with bytes).
  static int CalcAccessWidth(int rows, int size);
  // Selects the accessors for a width of 0, 1, 2, 4, 8, 16, 32 or 64 bits (the reversed
  // ones from 16 bits up when the strategy reports flipped bytes).
  void SetAccessWidth(int bits);
  int AccessWidth() const { return _currWidth; }
  int DataWidth() const { return _dataWidth; }

  // Entry index in the item buffer (data width bytes, machine order); valid until the
  // next read.
  const void* Get(int index, int& length);
  int GetInt(int index);
  // GetInt of the entries first .. first + count - 1 into out[0, count), in one pass over
  // the packed bytes: the way to read many entries.  The entries must lie within
  // RowCount(); bytes the column lacks (a size short of the width) read as 0.
  void GetInts(int first, int count, int* out);
  // The sum of entries 0 .. count - 1 (within RowCount()) into *sum; false when an entry
  // is negative.  Stops early, with a partial sum above limit, once the sum passes limit.
  // Entries narrower than a byte are summed a byte at a time.
  bool SumInts(int count, long long limit, long long* sum);
  // As SumInts over the entries first .. first + count - 1 (within RowCount()).  Reads
  // the packed bytes in place a word at a time where the width allows; allocates nothing.
  bool SumInts(int first, int count, long long limit, long long* sum);
  // Stores a value (its first data-width bytes; shorter values are zero-padded), widening
  // the column first when it does not fit.
  void Set(int index, const c7_Bytes& bytes);
  // Set with a 32-bit value (sign-extended for an 8-byte column).
  void SetInt(int index, int value);
  // Whether Set of the value keeps the column within kMaxBytes: a value that needs a
  // wider entry widens every row.  Set drops a value for which this is false.
  bool CanSet(const c7_Bytes& bytes) const;
  // Whether Insert of count entries holding the value keeps the row count within
  // INT_MAX and the column within kMaxBytes.  Callers ask first.
  bool CanInsert(const c7_Bytes& bytes, int count) const;
  // Inserts count entries at index, each holding the value.
  void Insert(int index, const c7_Bytes& bytes, int count);
  void Remove(int index, int count);
  // Shared step of Insert (delta > 0, new entries zero when clear) and Remove (delta < 0).
  void ResizeData(int index, int delta, bool clear = false);
  // Makes the byte size what the entries need; with useFakeSize, one to four rows of
  // 1, 2 or 4 bits get the odd sizes that encode their width.
  void FixSize(bool useFakeSize);
  // Bytes per entry from 8 bits up; minus the width in bits below (0 for width 0).
  int ItemSize(int index);
  // Compares the first 4 bytes of each value as 32-bit signed integers: -1, 0 or 1.
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
  // Reverses the byte order of every entry wider than 8 bits, in place.
  void FlipBytes();

  // Bits a 32-bit value needs: 0, 1, 2, 4, 8, 16 or 32.
  static int fBitsNeeded(int value);
  // Bytes that rows entries of bits each take, in 64 bits so that no row count
  // overflows it.
  static long long fBytesFor(int rows, int bits) { return ((long long)rows * bits + 7) / 8; }

  typedef void (c7_ColOfInts::*tGetter)(int);
  typedef bool (c7_ColOfInts::*tSetter)(int, const t7_byte*);

 private:
  void Get_0b(int index);
  void Get_1b(int index);
  void Get_2b(int index);
  void Get_4b(int index);
  void Get_8i(int index);
  void Get_16i(int index);
  void Get_32i(int index);
  void Get_64i(int index);
  void Get_16r(int index);
  void Get_32r(int index);
  void Get_64r(int index);

  bool Set_0b(int index, const t7_byte* item);
  bool Set_1b(int index, const t7_byte* item);
  bool Set_2b(int index, const t7_byte* item);
  bool Set_4b(int index, const t7_byte* item);
  bool Set_8i(int index, const t7_byte* item);
  bool Set_16i(int index, const t7_byte* item);
  bool Set_32i(int index, const t7_byte* item);
  bool Set_64i(int index, const t7_byte* item);
  bool Set_16r(int index, const t7_byte* item);
  bool Set_32r(int index, const t7_byte* item);
  bool Set_64r(int index, const t7_byte* item);

  // The width the column has once value (data width bytes) is stored in it.
  int WidthFor(const t7_byte* value) const;

  tGetter _getter;
  tSetter _setter;
  union {
    t7_byte _item[8];
    double _aligner;
  };
  int _currWidth;
  int _dataWidth;
  int _numRows;
  bool _damaged;
};

#endif  // DV7_COLUMN_H

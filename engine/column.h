// column.h -- segmented byte columns over the file mapping, and packed integer columns.

#ifndef DV7_COLUMN_H
#define DV7_COLUMN_H

#include "dv7.h"

// One growable run of bytes kept in 4096-byte segments with one movable gap.  Segments
// of a column that lies in the datafile point straight into the strategy's read-only
// mapping until a byte is changed (copy-on-write per segment).
class c7_Column {
 public:
  enum { kSegBits = 12, kSegMax = 1 << kSegBits, kSegMask = kSegMax - 1 };

  static int fSegIndex(int offset) { return offset >> kSegBits; }
  static int fSegRest(int offset) { return offset & kSegMask; }
  static int fSegOffset(int index) { return index << kSegBits; }

  explicit c7_Column(c7_Persist* persist);
  ~c7_Column();

  c7_Persist* Persist() const { return _persist; }
  c7_Strategy* Strategy() const;
  int ColSize() const { return _size; }
  int Position() const { return _position; }
  bool IsDirty() const { return _dirty; }

  // Drops all segments and points the column at a stored copy; dirty exactly when
  // position is 0.
  void SetLocation(int position, int size);
  // A dirty column of size bytes with no stored copy.
  void SetBuffer(int size);
  // Reads a column reference (size, then position when size > 0) and advances ptr.
  void PullLocation(const t7_byte*& ptr);
  // As above, but never reads at or beyond limit; false (column left empty) when the
  // reference is cut off or does not describe a range of the file.
  bool PullLocation(const t7_byte*& ptr, const t7_byte* limit);

  bool IsMapped() const;
  bool UsesMap(const t7_byte* ptr) const;

  const t7_byte* LoadNow(int offset);
  t7_byte* CopyNow(int offset);
  int AvailAt(int offset) const;

  const t7_byte* FetchBytes(int offset, int length, c7_Bytes& buffer, bool forceCopy);
  void StoreBytes(int offset, const c7_Bytes& bytes);
  void InsertData(int offset, int count, bool clear);
  void RemoveData(int offset, int count);

  void Grow(int offset, int count);
  void Shrink(int offset, int count);
  void MoveGapTo(int offset);
  void MoveGapUp(int offset);
  void MoveGapDown(int offset);
  void RemoveGap();
  void FinishSlack();
  t7_byte* CopyData(int to, int from, int count);
  void SetupSegments();
  void ReleaseSegment(int index);
  void ReleaseAllSegments();

  // Writes logical bytes 0..size at position, in pieces of at most 4096 bytes; stops at
  // the first piece after which the strategy reports a failure.
  void SaveNow(c7_Strategy& strategy, int position);

  // Variable-length integers: 7 bits per byte, most significant group first, the last
  // byte marked by bit 7; negatives are 0x00 followed by the complement.
  static void PushValue(t7_byte*& ptr, int value);
  static int PullValue(const t7_byte*& ptr);
  // Bounded decode: false when no final byte occurs before limit (ptr is left alone).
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
  c7_Persist* _persist;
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
  t7_byte* BufSave();

 private:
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
  c7_ColOfInts(c7_Persist* persist, int dataWidth = 4);

  int RowCount() const { return _numRows; }
  void SetRowCount(int rows);

  // The width of a stored column of size bytes and rows entries, or -1 when the pair
  // belongs to no width.
  static int CalcAccessWidth(int rows, int size);
  void SetAccessWidth(int bits);
  int AccessWidth() const { return _currWidth; }
  int DataWidth() const { return _dataWidth; }

  const void* Get(int index, int& length);
  int GetInt(int index);
  void Set(int index, const c7_Bytes& bytes);
  void SetInt(int index, int value);
  void Insert(int index, const c7_Bytes& bytes, int count);
  void Remove(int index, int count);
  void ResizeData(int index, int delta, bool clear = false);
  void FixSize(bool useFakeSize);
  int ItemSize(int index);
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
  void FlipBytes();

  static int fBitsNeeded(int value);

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

  tGetter _getter;
  tSetter _setter;
  union {
    t7_byte _item[8];
    double _aligner;
  };
  int _currWidth;
  int _dataWidth;
  int _numRows;
};

#endif  // DV7_COLUMN_H

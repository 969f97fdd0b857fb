// format.h -- the column formats: fixed-width values, bytes and strings, subviews.

#ifndef DV7_FORMAT_H
#define DV7_FORMAT_H

#include "column.h"
#include "handler.h"

// Base of every column format: a handler that belongs to a handler sequence.
class c7_FormatHandler : public c7_Handler {
 public:
  c7_FormatHandler(const c7_Property& prop, c7_HandlerSeq& owner)
      : c7_Handler(prop), _owner(owner) {}

  bool IsPersistent() const override;
  c7_HandlerSeq& Owner() const { return _owner; }

 private:
  c7_HandlerSeq& _owner;
};

// 32-bit integers (and any type letter no other format takes), one packed column.
class c7_FormatX : public c7_FormatHandler {
 public:
  c7_FormatX(const c7_Property& prop, c7_HandlerSeq& seq, int width = 4);

  ~c7_FormatX() override;
  void Define(int rows, const t7_byte** ptr) override;
  // Reads the data column's reference; a column of 8-byte values defined without bytes
  // (ptr null) starts as rows zero entries at 64 bits.
  bool DefineFrom(int rows, const t7_byte** ptr, const t7_byte* limit) override;
  void FlipBytes() override;
  void Commit(c7_SaveContext& ctx) override;
  void OldDefine(char type, c7_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c7_Bytes& value) override;
  void Insert(int index, const c7_Bytes& value, int count) override;
  void Remove(int index, int count) override;
  // A value that needs wider entries widens every row: it fits when the column can hold
  // all its rows at that width.
  bool CanSet(int index, const c7_Bytes& value) override;
  bool CanInsert(int index, const c7_Bytes& value, int count) override;
  void Unmapped() override;

  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);

  // Gives rows index .. index + count - 1 the values of rows from .. from + count - 1
  // of source, with the outcome of Set(index + k, value read from source) for each k in
  // order (the same values and the same width), but copying the packed bytes of whole
  // runs once both columns have one width of whole bytes.  False, with nothing changed,
  // when source is this column or has another data width, or a range lies outside its
  // column: the caller then sets the rows one by one.
  bool FillRows(int index, c7_FormatX& source, int from, int count);

  c7_ColOfInts& Data() { return _data; }

 protected:
  // Leaves the column without bytes, reading 0 in each of rows rows (a damaged column).
  void LeaveZeros(int rows);

  c7_ColOfInts _data;
};

// 64-bit integers: always 64 bits per entry.
class c7_FormatL : public c7_FormatX {
 public:
  c7_FormatL(const c7_Property& prop, c7_HandlerSeq& seq);
  void Define(int rows, const t7_byte** ptr) override;
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
};

// Floats: the bit pattern packed as a 32-bit integer (a column of 0.0 takes no bytes).
class c7_FormatF : public c7_FormatX {
 public:
  c7_FormatF(const c7_Property& prop, c7_HandlerSeq& seq) : c7_FormatX(prop, seq, 4) {}
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
};

// Doubles: always 64 bits per entry.
class c7_FormatD : public c7_FormatX {
 public:
  c7_FormatD(const c7_Property& prop, c7_HandlerSeq& seq);
  void Define(int rows, const t7_byte** ptr) override;
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
};

// Variable-length byte values: small values concatenated in one data column with their
// sizes beside it; large values (memo items) each in a column of its own.
//
// Row r's value is data[Offset(r), Offset(r + 1)) unless r has a memo column, which then
// holds the whole value (the bytes may also still sit in data until the next commit).
// The offsets cover rows 0 .. _offsets.GetSize() - 2; rows beyond are empty values at
// the end of data, so a loaded column of empty values costs no per-row memory.  Memo
// columns are kept sparse, sorted by row, so their memory follows the number of items and
// never a row count read from a file.
class c7_FormatB : public c7_FormatHandler {
 public:
  // The most offsets entries (4 bytes each, in one array of at most kMaxBytes), so values
  // sit in data in rows below kMaxOffsets - 1 only.
  enum { kMaxOffsets = c7_Column::kMaxBytes / 4 };

  c7_FormatB(const c7_Property& prop, c7_HandlerSeq& seq);

  ~c7_FormatB() override;
  void Define(int rows, const t7_byte** ptr) override;
  bool DefineFrom(int rows, const t7_byte** ptr, const t7_byte* limit) override;
  void Commit(c7_SaveContext& ctx) override;
  void OldDefine(char type, c7_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c7_Bytes& value) override;
  void Insert(int index, const c7_Bytes& value, int count) override;
  void Remove(int index, int count) override;
  // The data column must stay within c7_Column::kMaxBytes and the offsets within
  // kMaxOffsets entries (they cover rows up to the last one whose value sits in data).
  // Set drops a value for which CanSet is false.
  bool CanSet(int index, const c7_Bytes& value) override;
  bool CanInsert(int index, const c7_Bytes& value, int count) override;
  // The memo column holding row index's value; with alloc, one is made for a value that
  // sits in data (referring to its stored bytes when data is clean, else a copy).  Null
  // when the value is inline and alloc is false.
  c7_Column* GetNthMemoCol(int index, bool alloc = false) override;
  void Unmapped() override;

  // Unsigned bytewise order, then shorter first; the result is the first byte difference
  // or the length difference.
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);

  // offsets[index], an index beyond the last entry taken as the last entry.
  int Offset(int index) const;
  // Length of row index's value and where it lies (a memo column at 0, or data).
  int ItemLenOffCol(int index, int& offset, c7_Column*& column);
  // Where a commit puts a value.  The data column is written whole whenever any of its
  // values changed, while a memo item is written only when its own value changes: large
  // values go to memos so that small changes do not rewrite them, small ones stay in data
  // because each memo item costs a column reference of its own.
  enum {
    // Longer values are always memo items.
    kMemoAlways = 10000,
    // Values this long or shorter always stay in data.
    kMemoNever = 100,
    // In between, a value becomes a memo item when rows + 1 values of its length would
    // pass this many bytes, so that the values in data stay below about that many.
    kMemoDataBudget = 1000000
  };
  // Whether a value of length bytes is kept as a memo item at the next commit: longer
  // than kMemoAlways, or longer than kMemoNever and than kMemoDataBudget / (rows + 1).
  bool ShouldBeMemo(int length) const;
  // Rebuilds the offsets from a size column (resized to the owner's row count); false
  // when a size is negative or the sizes do not add up to the data column's size.
  bool InitOffsets(c7_ColOfInts& sizes);
  // Stores value in row index: in its memo column, or in data when ignoreMemo is true or
  // the row has none.  Values of 1 to 4096 bytes are copied first (they may point into
  // a segment of this very column).
  void SetOne(int index, const c7_Bytes& value, bool ignoreMemo = false);
  // Gives rows index .. index + count - 1, which must hold empty values and no memo
  // items (rows just inserted do), the values of rows from .. from + count - 1 of
  // source, each stored as Set(index + k, value read from source) would store it, but
  // in one pass: one insertion into the data column and one update of the offsets,
  // where setting the rows one at a time shifts every later offset once per row.  False,
  // with nothing changed, when source is this column, the rows are not empty, or the
  // values might not fit (DataFits), or a range lies outside its column: the caller
  // then sets the rows one by one.
  bool FillRows(int index, c7_FormatB& source, int from, int count);

  // Introspection for tests.
  c7_Column& DataColumn() { return _data; }
  c7_ColOfInts& SizeColumn() { return _sizeCol; }
  c7_Column& MemoColumn() { return _memoCol; }
  int NumMemos() const { return _memoRows.GetSize(); }
  bool LayoutChanged() const { return _recalc; }
  bool OffsetsPending() const { return _pendingRows > 0; }
  // Blocks of pending offsets built so far.
  int NumBuiltBlocks() const {
    int built = 0;
    for (int b = 0; b < _blocks.GetSize(); ++b) built += _blocks.GetAt(b) != 0;
    return built;
  }

 protected:
  // Memo column of row index, or null.
  c7_Column* MemoAt(int index) const;
  // Index of the first memo entry whose row is index or later.
  int MemoSlot(int index) const;
  void AddMemo(int index, c7_Column* column);
  void DropMemo(int slot);
  void DropAllMemos();
  // Makes the offsets cover rows 0 .. index - 1 (copies of the last entry).
  void CoverRows(int index);
  // Whether changing row index's bytes in data by diff keeps data and the offsets
  // within their limits.
  bool DataFits(int index, long long diff) const;
  void ResetAll();
  // Forgets the stored size column and memo list once rows come or go: they no longer
  // describe the rows, and a commit of the table while it has no rows writes no
  // references to them, after which their space may hold other data.  The next commit
  // rebuilds both.
  void DropStoredLayout();
  bool BuildOffsets(c7_ColOfInts& sizes, int rows);
  // Whether sizes (set to rows entries) describe the data column: each size
  // non-negative and their sum its byte size.  *covered gets the rows that need offsets:
  // all of them, or when they are kMaxOffsets or more, those up to the last one with
  // bytes, which must stay below kMaxOffsets.  starts gets the offset of every
  // kBlockRows-th row up to covered and, last, the data size (ceil(covered / kBlockRows)
  // + 1 entries; none when covered is 0).  Reads the sizes once, in place; allocates
  // nothing per row.
  bool CheckSizes(c7_ColOfInts& sizes, int rows, int* covered, c7_DWordArray& starts);
  // The offsets of rows 0 .. covered - 1 from sizes that CheckSizes accepted.
  void FillOffsets(c7_ColOfInts& sizes, int covered);
  // Gives every row its offsets when a load left some pending; every use of _offsets
  // other than Offset comes after it.
  void EnsureOffsets() {
    if (_pendingRows > 0) BuildAllOffsets();
  }
  // EnsureOffsets' work: dense offsets for all pending rows, from the sizes, checked
  // again as they are summed.
  void BuildAllOffsets();
  // Offset(index) while offsets are pending: a block start, or an entry of its block,
  // which is built first when it is not yet.
  int PendingOffset(int index);
  // Builds the entries of pending block number block from the stored sizes and checks
  // them against the block starts; null, with the column left empty, when they disagree.
  const int* BuildBlock(int block);
  // Forgets the pending blocks and their starts.
  void FreeBlocks();
  // Leaves the column without bytes: every row reads the empty value (damaged sizes).
  void DropData();
  // Appends the offsets of the rows after the built ones, up to rows rows, from sizes.
  void ExtendOffsets(c7_ColOfInts& sizes, int rows);
  // Rows per block of pending offsets: a first read builds the block of its row only.
  enum { kBlockBits = 12, kBlockRows = 1 << kBlockBits };
  // Decodes the memo list into memo columns; rows bounds the item rows.
  bool LoadMemoList(int rows, bool trusted);
  void OldDefineB(c7_Persist& persist, int rows);
  void OldDefineM(c7_Persist& persist, int rows);
  void OldDefineS(c7_Persist& persist, int rows);

  c7_Column _data;
  c7_ColOfInts _sizeCol;
  c7_Column _memoCol;
  // Built from the stored sizes as the column is used, not when it is loaded.  While
  // _pendingRows > 0 the offsets are pending: the size column has been checked against
  // the data (Define refuses sizes that do not describe it), _offsets holds entry 0
  // only, and the entries 0 .. _pendingRows live in blocks of kBlockRows.  Entry
  // b * kBlockRows is _blockStarts[b] (the load's check records them, the last being
  // the data size); the other entries of block b are built from the sizes the first
  // time one is read, into _blocks[b] (kBlockRows + 1 entries from the block's start,
  // or null until then), and checked to end at the next block's start.  EnsureOffsets
  // gives all _pendingRows rows dense offsets in _offsets and drops the blocks.  Nothing
  // changes the size column before that: every edit and every commit that rebuilds it
  // asks for all offsets first.  With no offsets pending, _blocks and _blockStarts are
  // empty.
  c7_DWordArray _offsets;
  int _pendingRows;
  c7_DWordArray _blockStarts;
  c7_PtrArray _blocks;
  c7_DWordArray _memoRows;
  c7_PtrArray _memoCols;
  bool _recalc;

  // A value that does not lie in one piece of its column is handed out as a copy.  The
  // two buffers take turns, so that a copy survives the next read of this column: a
  // comparison reads two values of one column before it compares them.
  c7_Bytes& NextCopyBuffer();
  c7_Bytes _copies[2];
  int _copyTurn;
};

// Strings: stored with their terminating zero, the empty string as zero bytes; compared
// without regard to ASCII case.
class c7_FormatS : public c7_FormatB {
 public:
  c7_FormatS(const c7_Property& prop, c7_HandlerSeq& seq) : c7_FormatB(prop, seq) {}

  ~c7_FormatS() override;
  int ItemSize(int index) override;
  // As the byte format, but the empty value is the 1-byte text "" and a value without a
  // terminating zero (a damaged file) is returned with one appended (in a copy buffer).
  const void* Get(int index, int& length) override;
  void Set(int index, const c7_Bytes& value) override;
  void Insert(int index, const c7_Bytes& value, int count) override;
  bool CanSet(int index, const c7_Bytes& value) override;
  bool CanInsert(int index, const c7_Bytes& value, int count) override;

  // ASCII case-insensitive, up to the first zero byte (the end of a value counts as one).
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);
};

// Subviews: each row's value is a nested handler sequence; all of a column's subviews
// are serialized into one data column and parsed on first use.  A cell's bytes are the
// address of the subview's sequence.  Entries beyond _subSeqs' size are rows without a
// subview object, so no memory follows a row count before subviews exist.
class c7_FormatV : public c7_FormatHandler {
 public:
  c7_FormatV(const c7_Property& prop, c7_HandlerSeq& seq);

  ~c7_FormatV() override;
  void Define(int rows, const t7_byte** ptr) override;
  bool DefineFrom(int rows, const t7_byte** ptr, const t7_byte* limit) override;
  void FlipBytes() override;
  void Commit(c7_SaveContext& ctx) override;
  void OldDefine(char type, c7_Persist& persist) override;
  int ItemSize(int index) override;
  const void* Get(int index, int& length) override;
  void Set(int index, const c7_Bytes& value) override;
  void Insert(int index, const c7_Bytes& value, int count) override;
  void Remove(int index, int count) override;
  void Unmapped() override;
  bool HasSubview(int index) override;

  // Compares the two subviews as views (c7_View::Compare).
  static int DoCompare(const c7_Bytes& a, const c7_Bytes& b);

  // Row index's subview, made empty when it has none (does not set up the column).
  c7_Sequence* At(int index);
  // Parses the data column into subview objects.  A damaged row and every row after it
  // show empty subviews, and so do the rows of a column at kMaxNesting from its first
  // stored subview with rows on (the column is then cut).
  void SetupAllSubviews();
  // Makes row index's subview a private copy of seq (none when seq is null).  Below
  // kMaxNesting, where only sealed subviews exist, a copy is refused (the cell keeps its
  // empty subview), and when seq has rows the column is cut.
  void Replace(int index, c7_Sequence* seq);
  // Detaches and releases row index's subview, if any.
  void ForgetSubview(int index);
  // The subview objects, as the handler sequence walks and moves them (see c7_Handler).
  void VisitSubviews(bool setUp, c7_SubviewVisitor* visitor) override;
  bool MoveSubview(int from, int to) override;
  bool ExchangeSubview(int index, c7_Handler& other, int otherRow) override;

  // Whether the column holds less than what was stored, and so refuses to be committed:
  // its definition was cut (c7_Field::IsCut), or it lies at kMaxNesting and stored
  // subviews with rows (which would lie deeper) were not loaded, or it was copied from
  // such a column, or rows that would lie deeper were copied or moved into it.  Known
  // once the column is set up; the load keeps every level above.
  bool IsCut();
  // The existing subview object of row index, or null (does not set up the column).
  c7_HandlerSeq* Subview(int index) const;
  int NumSubviews() const { return _subSeqs.GetSize(); }
  bool IsSetUp() const { return _inited; }
  c7_Column& DataColumn() { return _data; }

 private:
  void ForgetAll();
  // Stores seq as row index's entry (rows in between get none).
  void SetEntry(int index, c7_HandlerSeq* seq);

  c7_Column _data;
  c7_PtrArray _subSeqs;
  // The number of rows the data column serializes (the row count given to Define).  The
  // parse must not follow the owner's row count: a first insertion or removal reaches the
  // column after the owner's count has changed.
  int _storedRows;
  bool _inited;
  // Stored subviews were left unloaded (or the copied source had some): see IsCut.
  bool _cut;
};

// A new handler for a column of prop's type in owner: B, D, F, I, L, S, V; any other
// letter gives an integer column whose property is an integer property of that name.
c7_Handler* f7_CreateFormat(const c7_Property& prop, c7_HandlerSeq& owner);
// Byte count of the type's empty value (that many zero bytes).
int f7_ClearFormat(char type);
// a against b in the type's order: <0, 0 or >0; unknown letters compare equal.
int f7_CompareFormat(char type, const c7_Bytes& a, const c7_Bytes& b);

// How a value's sort key (f7_SortKeyFormat) relates to its order.
enum t7_SortKeyKind {
  kNoSortKey,      // the type has no key, or this value has none
  kSortKeyPrefix,  // keys that differ order as their values do; equal keys decide nothing
  kSortKeyExact    // as a prefix key, and equal keys mean the values compare equal
};
// An 8-byte key for value whose unsigned order agrees with f7_CompareFormat(type, ...),
// so that a sort can compare most pairs without reading the values again: integers and
// floating-point values give their whole value; strings their first 8 bytes with ASCII
// case folded (exact when the string ends within them); bytes their first 8 bytes.  A NaN
// has no key (it compares above everything on both sides), nor has a subview.  Any two
// exact keys of one type that are equal belong to values that compare equal, and a key
// equal to an exact one is exact itself.
t7_SortKeyKind f7_SortKeyFormat(char type, const c7_Bytes& value, unsigned long long& key);

#endif  // DV7_FORMAT_H

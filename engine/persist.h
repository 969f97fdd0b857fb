// persist.h -- the persistence manager, the save context, the file marks, the free-space
// allocator and the aside store.
//
// Columns and formats use only the members declared in the first block of c7_Persist and
// the public members of c7_SaveContext; the storage uses the rest of c7_Persist.

#ifndef DV7_PERSIST_H
#define DV7_PERSIST_H

#include "column.h"
#include "dv7.h"

class c7_Column;
class c7_HandlerSeq;
class c7_Allocator;
class c7_Differ;

// The persistence manager of one storage.
class c7_Persist final : public c7_ColumnHost {
 public:
  c7_Persist(c7_Strategy& strategy, bool owned, int mode);
  ~c7_Persist();

  c7_Strategy& Strategy() const override { return _strategy; }
  // Registers the file range of a stored column the load just read: marks it as used
  // (only in read-write mode, which keeps an allocator) and counts it as claimed.
  void OccupySpace(int position, int size) override;
  // Whether the stored columns read since the datafile was loaded claim more bytes in
  // all than the file holds.  The columns of one commit never overlap, so this happens
  // only when column references share their bytes: a few bytes of subview data read
  // over and over could then stand for a tree far larger than the file, which every
  // walk, copy, commit and save would have to go through.  Formats that read serialized
  // subviews ask after each one and treat the one that went past as damaged.
  bool ClaimsExceedFile() const { return _claimLimit >= 0 && _claimed > _claimLimit; }
  // Aside store: the base position of difference id, and applying it to a column.
  int LookupAside(int id) override;
  void ApplyAside(int id, c7_Column& column) override;
  // Old-format reader.
  int FetchOldValue();
  // A column location; one outside the file, or one that takes the column claims past
  // what the file holds (see ClaimsExceedFile), makes the stream damaged.
  void FetchOldLocation(c7_Column& column);
  // Makes the stream damaged, as a value running past the end of the file would: the
  // old-format load then shows an empty storage.
  void SetOldDamaged() { _oldDamaged = true; }

  // --- used by the storage and the root table ---

  c7_HandlerSeq* Root() const { return _root; }
  void SetRoot(c7_HandlerSeq* root) { _root = root; }
  int Mode() const { return _mode; }

  // Turns commit-on-close on or off; returns whether it was on before.
  bool AutoCommit(bool flag);
  // When commit-on-close is on, Commit(false) and its result; otherwise false.  The root
  // calls this first thing in its destructor.
  bool DoAutoCommit();

  // Writes all changes (to the aside store when one is set and full is false, else into
  // the datafile).  False when refused or when any write failed; after a failure the
  // datafile still shows its previous commit and every view keeps its values.
  bool Commit(bool full);
  // Discards the current table tree and loads a new root from the file (full: also drops
  // the aside store).  False when the strategy reports a failure.
  bool Rollback(bool full);
  // Loads the root table from the datafile.  A file holding no readable datafile, or one
  // whose structure is damaged, loads as an empty storage.
  void LoadAll();
  // Locates the latest commit and points rootColumn at its root structure; false when
  // the file holds no (current or old format) datafile.
  bool LoadIt(c7_Column& rootColumn);

  // Reads a complete datafile from a stream into a new, independent table tree (count 0);
  // null when the stream holds no header, ends early or holds no readable data.
  static c7_HandlerSeq* Load(c7_Stream* stream);
  // Writes the tree as one complete datafile to the stream; nothing of root is changed.
  static void Save(c7_Stream* stream, c7_HandlerSeq& root);

  // Redirects non-full commits into aside (as differences) and reloads; always true.
  bool SetAside(c7_Storage& aside);
  c7_Differ* GetAside() const { return _differ; }
  bool HasAside() const override { return _differ != 0; }

  // The allocator's FreeCounts; -1 when there is none (every mode but read-write).
  int FreeBytes(int* bytes = 0);
  // The free-space allocator describing the file, or null (every mode but read-write).
  c7_Allocator* Space() const { return _space; }

  // Reads raw bytes at the old-format reader's position, leaving it after them with an
  // empty buffer; returns the count read.
  int OldRead(void* buffer, int length);

  // The last committed (or loaded) root structure bytes.
  const c7_Bytes& RootStructure() const { return _rootStructure; }

 private:
  c7_Persist(const c7_Persist&);
  c7_Persist& operator=(const c7_Persist&);

  // Reads and prepares the root structure the strategy found; false when it is damaged.
  bool LoadRoot(c7_Column& rootColumn);
  bool LoadOld();
  // Shows an empty storage after a damaged load, keeping the file's bytes untouched.
  void ShowEmpty();
  // Marks a file range as used without claiming it for a column (the header, the root
  // structure, a whole file kept as it is).
  void ReserveSpace(int position, int size);
  void FillOld(int position);

  c7_Allocator* _space;
  c7_Strategy& _strategy;
  c7_HandlerSeq* _root;
  c7_Differ* _differ;
  c7_Bytes _rootStructure;
  bool _autoCommit;
  int _mode;
  bool _owned;

  // Old-format reader: a 512-byte buffer while an old-format file loads.
  t7_byte* _oldBuffer;
  const t7_byte* _oldCurr;
  const t7_byte* _oldLimit;
  int _oldSeek;
  bool _oldDamaged;  // a value ran past the end of the file
  bool _damaged;     // LoadIt found a datafile whose latest commit it cannot use

  // The bytes the stored columns of the current load claim, and the most they can claim
  // (the size of the datafile; -1 before LoadIt found one).
  long long _claimed;
  long long _claimLimit;

  // Where the live commit's data ends (its tails end there), -1 when unknown (after a
  // commit that failed once its commit tail may have been written); where the next
  // segment mark goes, -1 for the end of the file (see c7_SaveContext::SetPlacement).
  int _liveEnd;
  int _appendAt;

  friend class c7_SaveContext;
};

// One 8-byte mark of a datafile: header, segment mark, skip tail or commit tail.  Numbers
// in marks are big-endian, except the root position of an old-format header.  This is the
// one coding of marks: the commit engine writes them and the datafile search reads them.
class c7_FileMark {
 public:
  enum {
    kSize = 8,               // every mark
    kTailsSize = 2 * kSize,  // a commit ends in a skip tail and a commit tail
    kHeaderTag = 0x1A,
    kSegmentTag = 0x0A,
    kTailTag = 0x80,
    kOldFormat = 0x80
  };

  // Zeroed bytes, to be filled by reading.
  c7_FileMark();
  // A header (segment false) or segment mark (segment true) for data of the given length;
  // flipped: the data is in the other byte order than this machine's.
  c7_FileMark(int length, bool flipped, bool segment);
  // A tail: 0x80, length in 24 bits, position in 32 bits (a skip tail has length 0).
  c7_FileMark(int position, int length);

  // Bytes 4..7, big-endian and little-endian.
  int Offset() const;
  int OldOffset() const;
  // Bytes 1..3 of a tail, big-endian (the root length of a commit tail).
  int TailLength() const;

  // J then L or L then J, and the header tag; byte 3 is not examined.
  bool IsHeader() const;
  // A header of the current format (byte 3 is 0) and of the old format (byte 3 is 0x80).
  bool IsCurrentHeader() const;
  bool IsOldHeader() const;
  // A header as the datafile search takes it: IsHeader() with bit 6 of byte 3 clear.
  bool IsSearchHeader() const;
  // A header's byte-order letters name the other byte order than this machine's.
  bool IsFlipped() const;
  bool IsSegment() const;
  // Byte 0 is 0x80 with length 0 (or 0x90..0x9F, which readers accept), offset above 0.
  bool IsSkipTail() const;
  // Byte 0 is 0x80, length and offset above 0.
  bool IsCommitTail() const;

  t7_byte* Data() { return _data; }
  const t7_byte* Data() const { return _data; }

  t7_byte _data[kSize];

 private:
  // Bytes 0 and 1 are J then L or L then J, as in headers and segment marks.
  bool HasOrderLetters() const;
};

// The free space of a datafile: pairs of boundaries [start, end) of free ranges, sorted,
// never touching.  The first pair is always [0, 0); the last is [limit, 0x7FFFFFFF).
class c7_Allocator : public c7_DWordArray {
 public:
  enum { kTop = 0x7FFFFFFF };

  c7_Allocator();

  // Everything from first on is free (first 0 means nothing is).
  void Initialize(int first);
  // First fit; 0 when nothing fits (a length that would pass the positive 32-bit range).
  int Allocate(int length);
  // Marks [position, position + length) as used / free.
  void Occupy(int position, int length);
  void Release(int position, int length);
  // The start of the last free range: the end of the used space.
  int AllocationLimit() const;
  // The number of free ranges between the sentinel and the last one, total in *bytes.
  int FreeCounts(int* bytes = 0) const;
  // Index of an entry equal to position, else of the first entry greater than it.
  int Locate(int position) const;
  // Inserts the free range [from, to) before entry index, unless to is not less than
  // that entry; compacts when the list grows past 7500 entries.
  void InsertPair(int index, int from, int to);
  // Drops small free ranges until fewer than goal entries remain; returns bytes given up.
  int ReduceFrags(int goal, int highShift, int lowShift);
  void Dump(const char* text) const;
};

// The aside store: keeps changed columns of a storage as differences in the view
// "_C[_O:I,_D[_K:I,_R:I,_B:B]]" of another storage.
class c7_Differ {
 public:
  explicit c7_Differ(c7_Storage& aside);
  ~c7_Differ();

  // Appends an empty diff row; returns its id.
  int NewDiffID();
  // Records the whole current contents of column as diff id.
  void CreateDiff(int id, c7_Column& column);
  // The base position of diff id (0 when id is not a diff).
  int BaseOfDiff(int id);
  // Lays diff id over column.
  void ApplyDiff(int id, c7_Column& column);
  // The root structure of the latest diff, when there is one.
  void GetRoot(c7_Bytes& bytes);
  // Appends one entry to the scratch view.
  void AddEntry(int keep, int resize, const c7_Bytes& data);

  c7_Storage& Storage() const { return *_storage; }

 private:
  c7_Differ(const c7_Differ&);
  c7_Differ& operator=(const c7_Differ&);

  c7_Storage* _storage;
  c7_View _diffs;
  c7_View _temp;
  c7_ViewProp _pDiff;
  c7_IntProp _pOrig;
  c7_ViewProp _pBytes;
  c7_IntProp _pKeep;
  c7_IntProp _pResize;
  c7_BytesProp _pData;
};

// The part of a serialized sequence before its column references, as the save context
// writes it: a 0, in a self-described sequence (the root) its structure description as
// a length and that many bytes, then the row count.
struct c7_SequenceHead {
  const t7_byte* description;  // the description's bytes, not terminated; null if none
  int descriptionLength;       // > 0 when description is set
  int rows;

  // Reads a head at p and advances p past it, never reading at or beyond limit (a null
  // limit trusts the bytes).  False when the head is cut off or the description's length
  // is negative or runs past limit; p then stays past the values read whole before the
  // fault, and a description read before it is still reported.
  bool Pull(const t7_byte*& p, const t7_byte* limit, bool selfDescribed);
};

// The object through which one commit or serialization writes.
class c7_SaveContext {
 public:
  c7_SaveContext(c7_Strategy& strategy, bool serializing, int mode, c7_Differ* differ,
                 c7_Allocator* space);
  ~c7_SaveContext();

  bool Serializing() const;
  // True during the allocating pass, false during the writing pass.
  bool Preflight() const { return _preflight; }
  bool IsFlipped() const;
  // Flushes staged values into the current walk buffer and switches to column.
  c7_Column* SetWalkBuffer(c7_Column* column);
  void StoreValue(int value);
  void Write(const void* bytes, int length);
  void FlushBuffer();
  // Writes a column reference (and, in the writing pass, the column's bytes when it
  // changed); returns whether the column counted as changed.
  bool CommitColumn(c7_Column& column);
  // Writes seq as a serialized sequence: 0, then (selfDescribed) the description's length
  // and bytes, the row count and, when there are rows, each column's references.
  void CommitSequence(c7_HandlerSeq& seq, bool selfDescribed);
  // Writes the serialized form of a sequence with no rows and no description.
  void CommitEmptySequence();
  // Stops the commit before anything is written (a column that cannot write all it
  // should): the commit fails as if the data did not fit.
  void Refuse();

  // One commit or serialization of the tree under root.  spaceOut, when given, receives
  // the allocator describing the file afterwards (read-write mode); rootStructure is the
  // last committed root structure, compared with the new one and then replaced.  Columns
  // are re-pointed at their new copies only once the whole commit has succeeded.
  void SaveIt(c7_HandlerSeq& root, c7_Allocator** spaceOut, c7_Bytes& rootStructure);

  // Where the live commit's tails end (-1: unknown) and where the next segment mark must
  // go (-1: at the end of the file).  The manager passes what the last commit left; after
  // SaveIt the same two tell what the next commit must use.  Tails are rewritten in place
  // only when they end the file, they are kept even when bytes of an unfinished commit
  // follow them, and after a failed commit the next segment mark goes where a reader
  // following the chain of segments from the header looks for it.
  void SetPlacement(int liveEnd, int appendAt) {
    _liveEnd = liveEnd;
    _appendAt = appendAt;
  }
  int LiveEnd() const { return _liveEnd; }
  int AppendAt() const { return _appendAt; }

 private:
  c7_SaveContext(const c7_SaveContext&);
  c7_SaveContext& operator=(const c7_SaveContext&);

  // The value buffer, and the room in it that always holds one encoded value.
  enum { kBufSize = 512, kValueRoom = 11 };

  // Where one commit puts things, decided step by step by SaveIt.
  struct Plan {
    int end;       // the end of the data before the commit (0 for a stream)
    int segAt;     // where an appending commit's segment mark (or a new file's header) goes
    int limit;     // the end of all space in use after the commit
    int pos;       // the new tails take [pos, pos + 16)
    bool inPlace;  // the new tails overwrite the live ones
    int rootPos;   // where the new root structure was written, and its length
    int rootLen;
    int headerEnd;  // the length the header on disk holds, -1 when not known
  };

  // The steps of SaveIt, in order.  Each states the rule by which a crash or failure at
  // that point leaves readers the previous commit.  A step returning false has stopped
  // the commit (the failure indicator says whether it failed or had nothing to do).

  // Finds plan.end and plan.segAt; the segment mark goes where a reader following the
  // chain of segments from the header will look for it, even after a failed commit or
  // after commits of earlier processes that died.
  bool MeasureEnd(Plan& plan);
  // Where the chain of segments that starts at the live end stops: it steps over the
  // segments of commits that died once their segment mark was written, as a reader
  // does.  The end of the file when the bytes after the live end are excluded by the
  // file's own skip tails (someone else's bytes, to be kept).
  int DeadChainEnd(int liveEnd, int end);
  // Marks the header, the live tails, the dead segments the chain steps over and the
  // segment mark's place as used (in extend mode everything before the segment mark),
  // so that no column of this commit lands on them.
  void ReserveLiveSpace(const Plan& plan);
  // First pass: chooses every changed column's position (and plan.limit) and writes
  // nothing, so a commit that cannot be placed leaves the file untouched.
  bool AllocatingPass(c7_HandlerSeq& root, c7_Column& walk, Plan& plan);
  // Replaces rootStructure by the new root structure; false when nothing changed (or the
  // storage is empty in a new file), so that such a commit writes nothing at all.
  bool RootChanged(c7_Column& walk, c7_Bytes& rootStructure, const Plan& plan);
  // Read-write mode: a header that does not name the live commit (its rewrite by an
  // earlier commit never reached the disk) still leads readers to space this commit may
  // reuse; it is rewritten and synced before anything else is written.
  bool RepairHeader(Plan& plan);
  // Decides plan.pos; when appending, a flushed skip tail at the new end first sends a
  // reader starting there back to the header, and so to the live commit.  Tails never
  // cross a sector boundary, where a crash could leave them half written: in place only
  // when the live commit tail lies in one sector, and appended ones are placed so.
  bool PlaceTails(Plan& plan);
  // Second pass: writes every changed column to its position from the first pass, all of
  // them space the live commit does not use.
  void WritingPass(c7_HandlerSeq& root, c7_Column& walk, Plan& plan);
  // A stream's tails follow all of its data, so a stream cut short holds no commit tail.
  void AppendStreamTails(const Plan& plan);
  // Flushes the data, then writes the commit tail: the one write that makes readers
  // find the new commit; a failed one puts back the bytes it may have damaged.
  bool WriteCommitTail(const Plan& plan);
  // Rewrites the header (read-write mode, or a new file) only once the commit tail is
  // flushed, so that its length never leads a reader to tails that may not exist; a
  // header that already holds the new length is neither written nor synced again.
  bool PublishHeader(const Plan& plan);
  // Re-points the columns, rebuilds the mapping and hands the new allocator over only
  // after the commit tail is out: until then every column still reads the live commit.
  void Adopt(c7_HandlerSeq& root, c7_Allocator** spaceOut, const Plan& plan);

  // The part of a serialized sequence before its column references (c7_SequenceHead).
  void StoreSequenceHead(bool selfDescribed, const char* description, int rows);
  bool Failed() const;
  void WriteMark(int position, const c7_FileMark& mark);
  // Reads 8 bytes at position (through the mapping when it holds them); false when the
  // file does not hold them.
  bool ReadMark(int position, c7_FileMark& mark);
  void OccupyBoth(int position, int length);
  void Repoint();

  c7_Strategy& _strategy;
  c7_Column* _walkBuffer;
  c7_Differ* _differ;
  c7_Allocator* _space;
  c7_Allocator* _ownSpace;
  c7_Allocator* _nextSpace;
  bool _preflight;
  bool _serializing;
  int _mode;
  c7_DWordArray _newPositions;
  int _nextPosition;
  t7_byte _buffer[kBufSize];
  t7_byte* _bufStart;
  t7_byte* _bufCurr;
  t7_byte* _bufLimit;

  // Columns written in the writing pass, with their new positions: re-pointed only after
  // the commit tail (and the header, when rewritten) went out.
  c7_PtrArray _written;
  c7_DWordArray _writtenPos;
  int _liveEnd;
  int _appendAt;
};

#endif  // DV7_PERSIST_H

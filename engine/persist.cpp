// persist.cpp -- file marks, the free-space allocator, the save context (serialization and
// the two-pass commit), the aside store and the persistence manager.
//
// Crash safety rests on one rule: nothing the live commit uses is overwritten before the
// new commit tail exists.  Changed columns go to space the live commit does not use (or
// after the end of the file), the tails of the live commit are kept, and the flushes that
// separate the steps (data, then commit tail, then header) sync to stable storage.  A
// commit that fails leaves the file at its previous commit and every column as it was:
// columns are re-pointed at their new copies only after the whole commit succeeded.

#include "persist.h"

#include <assert.h>
#include <string.h>

#include "bisect.h"
#include "column.h"
#include "field.h"
#include "handler.h"

namespace {

// Datafile positions are positive 32-bit numbers.  A commit keeps this much room below
// the limit, so that its tails and a segment mark always fit after its data.
const int kTopSlack = 64;
// The largest datafile position a commit may produce.
const int kMaxDataEnd = 0x7FFFFFFF - kTopSlack;
// The commit tail holds the root length in 24 bits.
const int kMaxRootLength = 0xFFFFFF;
// The root structure of an empty storage: 0, no description, one row, no columns.
const t7_byte kEmptyRoot[] = {0x80, 0x80, 0x81};
const int kEmptyRootSize = (int)sizeof kEmptyRoot;
// The least end of data that holds a header and a commit's tails.
const int kTailedEnd = c7_FileMark::kSize + c7_FileMark::kTailsSize;
// The first block of the old-format reader, and the bytes it reads at a time.
const int kOldBufSize = 512;
const int kOldChunk = 500;
// A stream is read in pieces of this size.
const int kStreamChunk = 4096;
// A disk writes a sector whole or not at all, but a write that spans two sectors may
// reach it in part: a mark that crosses a sector boundary could be found half old, half
// new after a crash, and pass for a mark that names something else.
const long long kSectorSize = 512;

// Whether [physical, physical + length) touches two sectors.
bool CrossesSector(long long physical, int length) {
  return physical / kSectorSize != (physical + length - 1) / kSectorSize;
}

unsigned int GetBig32(const t7_byte* p) {
  return (unsigned int)p[0] << 24 | (unsigned int)p[1] << 16 | (unsigned int)p[2] << 8 |
         (unsigned int)p[3];
}

void PutBig32(t7_byte* p, unsigned int v) {
  p[0] = (t7_byte)(v >> 24);
  p[1] = (t7_byte)(v >> 16);
  p[2] = (t7_byte)(v >> 8);
  p[3] = (t7_byte)v;
}

// Makes to hold the same entries as from.
void CopyBounds(c7_DWordArray& to, const c7_DWordArray& from) {
  to.SetSize(from.GetSize());
  for (int i = 0; i < from.GetSize(); ++i) to.SetAt(i, from.GetAt(i));
}

// A view's cells as bytes, copied so that they survive changes to the view.
c7_Bytes CopyOf(const c7_Bytes& bytes) {
  return c7_Bytes(bytes.Contents(), bytes.Size(), true);
}

}  // namespace

/////////////////////////////////////////////////////////////////////////////
// c7_FileMark

c7_FileMark::c7_FileMark() { memset(_data, 0, sizeof _data); }

c7_FileMark::c7_FileMark(int length, bool flipped, bool segment) {
  // Stored in this machine's byte order, so the first two letters describe the data:
  // J then L for little-endian data, L then J for big-endian data.
  unsigned short tag = flipped ? 0x4A4C : 0x4C4A;
  memcpy(_data, &tag, 2);
  _data[2] = segment ? kSegmentTag : kHeaderTag;
  _data[3] = 0;
  PutBig32(_data + 4, (unsigned int)length);
}

c7_FileMark::c7_FileMark(int position, int length) {
  assert(length >= 0 && length <= kMaxRootLength);
  _data[0] = kTailTag;
  _data[1] = (t7_byte)(length >> 16);
  _data[2] = (t7_byte)(length >> 8);
  _data[3] = (t7_byte)length;
  PutBig32(_data + 4, (unsigned int)position);
}

int c7_FileMark::Offset() const { return (int)GetBig32(_data + 4); }

int c7_FileMark::OldOffset() const {
  return (int)((unsigned int)_data[7] << 24 | (unsigned int)_data[6] << 16 |
               (unsigned int)_data[5] << 8 | (unsigned int)_data[4]);
}

int c7_FileMark::TailLength() const { return _data[1] << 16 | _data[2] << 8 | _data[3]; }

bool c7_FileMark::HasOrderLetters() const {
  return (_data[0] == 'J' || _data[0] == 'L') && _data[1] == (_data[0] ^ 6);
}

bool c7_FileMark::IsHeader() const { return HasOrderLetters() && _data[2] == kHeaderTag; }

bool c7_FileMark::IsCurrentHeader() const { return IsHeader() && _data[3] == 0; }

bool c7_FileMark::IsOldHeader() const { return IsHeader() && _data[3] == kOldFormat; }

bool c7_FileMark::IsSearchHeader() const { return IsHeader() && (_data[3] & 0x40) == 0; }

bool c7_FileMark::IsFlipped() const {
  unsigned short tag;
  memcpy(&tag, _data, 2);
  return tag == 0x4A4C;
}

bool c7_FileMark::IsSegment() const {
  return HasOrderLetters() && _data[2] == kSegmentTag && _data[3] == 0;
}

bool c7_FileMark::IsSkipTail() const {
  return ((_data[0] & 0xF0) == 0x90 || (_data[0] == kTailTag && TailLength() == 0)) &&
         Offset() > 0;
}

bool c7_FileMark::IsCommitTail() const {
  return _data[0] == kTailTag && TailLength() > 0 && Offset() > 0;
}

/////////////////////////////////////////////////////////////////////////////
// c7_Allocator
//
// Entries 2k and 2k + 1 are the start and end of the k-th free range.  Entry 0 and 1 are
// the empty sentinel [0, 0); the last pair is [limit, kTop).  Ranges are ascending and
// never touch; position 0 is never free.

c7_Allocator::c7_Allocator() { Initialize(1); }

void c7_Allocator::Initialize(int first) {
  SetSize(0, 1000);
  Add(0);
  Add(0);
  Add(first != 0 ? first : kTop);
  Add(kTop);
}

int c7_Allocator::Allocate(int length) {
  if (length <= 0) return 0;
  int count = GetSize();
  for (int i = 2; i + 1 < count; i += 2) {
    int start = GetAt(i);
    int end = GetAt(i + 1);
    if ((long long)end - start < length) continue;
    bool last = i + 2 == count;
    // The last range must survive: it says where the used space ends.
    if (last && (long long)start + length >= kTop) return 0;
    if (!last && start + length == end)
      RemoveAt(i, 2);
    else
      SetAt(i, start + length);
    return start;
  }
  return 0;
}

// Marks every free part of [position, position + length) as used.  The cases a caller
// meets in practice (a range inside one free range, or entirely in used space) behave as
// a plain split or cut; a range that straddles several free ranges marks all their parts.
void c7_Allocator::Occupy(int position, int length) {
  if (length <= 0 || position <= 0 || position >= kTop) return;
  long long stop = (long long)position + length;
  if (stop > kTop - 1) stop = kTop - 1;  // the last pair always keeps its end
  int end = (int)stop;
  if (end <= position) return;

  int i = Locate(position);
  if ((i & 1) && GetAt(i) == position) ++i;  // position is where a free range ends
  if (i & 1) {
    // Inside the free range [entry i - 1, entry i), after its start.
    int rangeEnd = GetAt(i);
    if (end < rangeEnd) {
      InsertPair(i, position, end);  // split into [s, position) and [end, e)
      return;
    }
    SetAt(i, position);  // cut to [s, position)
    ++i;
  }
  // Entry i is the start of the first free range at or after position.
  while (i + 1 < GetSize() && GetAt(i) < end) {
    if (GetAt(i + 1) <= end) {
      RemoveAt(i, 2);
    } else {
      SetAt(i, end);
      break;
    }
  }
}

// Frees [position, position + length), merging it with every free range it touches or
// overlaps.  For the releases a commit makes (of used space) this is exactly: grow the
// free range that starts at the end down, grow the one that ends at the start up, or
// insert a new range, then merge two ranges that now touch.
void c7_Allocator::Release(int position, int length) {
  if (length <= 0 || position <= 0 || (long long)position + length >= kTop) return;
  int end = position + length;
  int i = Locate(position);
  int first = (i & 1) ? i - 1 : i;  // the first range ending at or after position
  int last = first;
  while (last + 1 < GetSize() && GetAt(last) <= end) last += 2;
  if (last == first) {
    // Touches nothing: a new range before the first one after it.
    InsertAt(first, position, 2);
    SetAt(first + 1, end);
    if (GetSize() > 7500) ReduceFrags(5000, 12, 6);
    return;
  }
  // Ranges first .. last - 2 merge with [position, end).
  int start = GetAt(first) < position ? GetAt(first) : position;
  int stop = GetAt(last - 1) > end ? GetAt(last - 1) : end;
  SetAt(first, start);
  SetAt(first + 1, stop);
  if (last - first > 2) RemoveAt(first + 2, last - first - 2);
}

int c7_Allocator::AllocationLimit() const { return GetAt(GetSize() - 2); }

int c7_Allocator::FreeCounts(int* bytes) const {
  int count = 0;
  long long total = 0;
  for (int i = 2; i + 2 < GetSize(); i += 2) {
    ++count;
    total += GetAt(i + 1) - GetAt(i);
  }
  if (bytes != 0) *bytes = total > 0x7FFFFFFF ? 0x7FFFFFFF : (int)total;
  return count;
}

int c7_Allocator::Locate(int position) const {
  return f7_LowerBound(0, GetSize(), [&](int i) { return GetAt(i) < position; });
}

void c7_Allocator::InsertPair(int index, int from, int to) {
  assert(index >= 1);
  if (index < GetSize() && to >= GetAt(index)) return;
  InsertAt(index, from, 2);
  SetAt(index + 1, to);
  if (GetSize() > 7500) ReduceFrags(5000, 12, 6);
}

int c7_Allocator::ReduceFrags(int goal, int highShift, int lowShift) {
  int lastStart = GetAt(GetSize() - 2);
  int lastEnd = GetAt(GetSize() - 1);
  int limit = lastStart;
  long long dropped = 0;
  for (int shift = highShift; shift >= lowShift; --shift) {
    int threshold = limit >> shift;
    if (threshold == 0) continue;
    int kept = 2;
    for (int i = 2; i + 2 < GetSize(); i += 2) {
      int start = GetAt(i);
      int end = GetAt(i + 1);
      if (end - start > threshold) {
        SetAt(kept, start);
        SetAt(kept + 1, end);
        kept += 2;
      } else {
        dropped += end - start;
      }
    }
    SetAt(kept, lastStart);
    SetAt(kept + 1, lastEnd);
    SetSize(kept + 2);
    if (GetSize() < goal) break;
  }
  return dropped > 0x7FFFFFFF ? 0x7FFFFFFF : (int)dropped;
}

void c7_Allocator::Dump(const char*) const {}

/////////////////////////////////////////////////////////////////////////////
// c7_SaveContext

c7_SaveContext::c7_SaveContext(c7_Strategy& strategy, bool serializing, int mode,
                               c7_Differ* differ, c7_Allocator* space)
    : _strategy(strategy),
      _walkBuffer(0),
      _differ(differ),
      _space(space),
      _ownSpace(0),
      _nextSpace(0),
      _preflight(true),
      _serializing(serializing),
      _mode(mode),
      _nextPosition(0),
      _bufStart(_buffer),
      _bufCurr(_buffer),
      _bufLimit(_buffer + kBufSize),
      _liveEnd(-1),
      _appendAt(-1) {
  if (_space == 0) _space = _ownSpace = new c7_Allocator;
  _nextSpace = mode == kModeReadWrite ? new c7_Allocator : _space;
}

c7_SaveContext::~c7_SaveContext() {
  if (_nextSpace != 0 && _nextSpace != _space && _nextSpace != _ownSpace) delete _nextSpace;
  delete _ownSpace;
}

bool c7_SaveContext::Serializing() const { return _serializing; }

bool c7_SaveContext::IsFlipped() const { return _strategy.BytesFlipped(); }

bool c7_SaveContext::Failed() const { return _strategy.Failure() != 0; }

c7_Column* c7_SaveContext::SetWalkBuffer(c7_Column* column) {
  FlushBuffer();
  c7_Column* previous = _walkBuffer;
  _walkBuffer = column;
  return previous;
}

void c7_SaveContext::StoreValue(int value) {
  if (_walkBuffer == 0) return;
  if (_bufLimit - _bufCurr < kValueRoom) FlushBuffer();
  c7_Column::PushValue(_bufCurr, value);
}

void c7_SaveContext::Write(const void* bytes, int length) {
  if (length <= 0) return;
  if (_bufCurr + length > _bufLimit) {
    FlushBuffer();
    if (_walkBuffer != 0) {
      int at = _walkBuffer->ColSize();
      _walkBuffer->InsertData(at, length, false);
      _walkBuffer->StoreBytes(at, c7_Bytes(bytes, length));
    }
    return;
  }
  memcpy(_bufCurr, bytes, length);
  _bufCurr += length;
}

void c7_SaveContext::FlushBuffer() {
  int length = (int)(_bufCurr - _bufStart);
  if (_walkBuffer != 0 && length > 0) {
    int at = _walkBuffer->ColSize();
    _walkBuffer->InsertData(at, length, false);
    _walkBuffer->StoreBytes(at, c7_Bytes(_bufStart, length));
  }
  _bufCurr = _bufStart;
}

bool c7_SaveContext::CommitColumn(c7_Column& column) {
  bool changed = column.IsDirty() || _serializing;
  int size = column.ColSize();
  StoreValue(size);
  if (size <= 0) return changed;
  // A column still living in the aside store (never loaded since) must be copied into
  // the file by a commit to the file, or the file would refer to data it does not hold.
  // A clean column without a stored copy cannot be kept in place either.
  if (_differ == 0 && column.Position() <= 0) changed = true;

  int position = 0;
  if (_differ != 0) {
    if (changed) {
      int id = column.Position() < 0 ? ~column.Position() : _differ->NewDiffID();
      _differ->CreateDiff(id, column);
      position = ~id;
    } else {
      position = column.Position();
    }
  } else if (_preflight) {
    if (changed) {
      position = _space->Allocate(size);
      if (position <= 0) _strategy.SetFailure(-1);  // beyond 32-bit positions
    } else {
      position = column.Position();
    }
    if (position > 0) _nextSpace->Occupy(position, size);
    _newPositions.Add(position);
  } else {
    // Both passes make the same calls in the same order; a mismatch is a fault that
    // must not write anywhere.
    if (_nextPosition < _newPositions.GetSize()) {
      position = _newPositions.GetAt(_nextPosition++);
    } else {
      assert(false);
      _strategy.SetFailure(-1);
    }
    if (changed && position > 0 && !Failed()) {
      column.SaveNow(_strategy, position);
      if (!_serializing) {
        _written.Add(&column);
        _writtenPos.Add(position);
      }
    }
  }
  StoreValue(position);
  return changed;
}

void c7_SaveContext::StoreSequenceHead(bool selfDescribed, const char* description, int rows) {
  StoreValue(0);
  if (selfDescribed) {
    int length = description != 0 ? (int)strlen(description) : 0;
    StoreValue(length);
    Write(description, length);
  }
  StoreValue(rows);
}

bool c7_SequenceHead::Pull(const t7_byte*& p, const t7_byte* limit, bool selfDescribed) {
  description = 0;
  descriptionLength = 0;
  rows = 0;
  int leading;
  if (!c7_Column::PullValue(p, limit, leading)) return false;
  if (selfDescribed) {
    int length;
    if (!c7_Column::PullValue(p, limit, length)) return false;
    if (length < 0 || (limit != 0 && length > limit - p)) return false;
    if (length > 0) {
      description = p;
      descriptionLength = length;
      p += length;
    }
  }
  return c7_Column::PullValue(p, limit, rows);
}

void c7_SaveContext::CommitEmptySequence() { StoreSequenceHead(false, 0, 0); }

void c7_SaveContext::Refuse() { _strategy.SetFailure(-1); }

void c7_SaveContext::CommitSequence(c7_HandlerSeq& seq, bool selfDescribed) {
  int rows = seq.NumRows();
  StoreSequenceHead(selfDescribed, selfDescribed ? seq.Description() : 0, rows);
  if (rows <= 0) return;
  int fields = seq.NumFields();
  assert(fields <= seq.NumHandlers());
  for (int i = 0; i < fields && i < seq.NumHandlers(); ++i) seq.NthHandler(i).Commit(*this);
}

void c7_SaveContext::WriteMark(int position, const c7_FileMark& mark) {
  _strategy.DataWrite(position, mark._data, c7_FileMark::kSize);
}

bool c7_SaveContext::ReadMark(int position, c7_FileMark& mark) {
  const int kMark = c7_FileMark::kSize;
  if (position < 0) return false;
  // Every write of an earlier commit was flushed, so the mapping shows what the file
  // holds.
  if (_strategy.MapStart() != 0 && (long long)position + kMark <= _strategy.MappedLength()) {
    memcpy(mark._data, _strategy.MapStart() + position, kMark);
    return true;
  }
  return _strategy.DataRead(position, mark._data, kMark) == kMark;
}

void c7_SaveContext::OccupyBoth(int position, int length) {
  _space->Occupy(position, length);
  if (_nextSpace != _space) _nextSpace->Occupy(position, length);
}

void c7_SaveContext::Repoint() {
  for (int i = 0; i < _written.GetSize(); ++i) {
    c7_Column* column = (c7_Column*)_written.GetAt(i);
    column->SetLocation(_writtenPos.GetAt(i), column->ColSize());
  }
  _written.SetSize(0);
  _writtenPos.SetSize(0);
}

// The commit, step by step (each step's rule is stated at its declaration).  A commit that
// appends writes, in order: in read-write mode a header that does not name the live
// commit is put right first (flushed); a skip tail at the new end (flushed), the segment
// mark (or a new file's header) at the old end, the column data (flushed), the commit
// tail, and in read-write mode the header (after a flush); a final flush rebuilds the
// mapping.  A commit whose tails fit in place writes only the column data (flushed) and
// the commit tail over the live one: the header already holds the length.
void c7_SaveContext::SaveIt(c7_HandlerSeq& root, c7_Allocator** spaceOut,
                            c7_Bytes& rootStructure) {
  if (Failed()) return;
  Plan plan = {};
  if (!MeasureEnd(plan)) return;
  // The first pass takes space from the manager's allocator: a commit that ends up
  // writing nothing gives it all back, or every empty commit would leave a hole.
  c7_DWordArray before;
  if (_differ == 0) {
    CopyBounds(before, *_space);
    ReserveLiveSpace(plan);
  }

  c7_Column walk(root.Persist());
  if (!AllocatingPass(root, walk, plan) || !RootChanged(walk, rootStructure, plan)) {
    if (_differ == 0) CopyBounds(*_space, before);
    return;
  }
  if (_differ != 0) {
    // The changed columns went to the aside store in the first pass; the file is not
    // touched.
    _differ->CreateDiff(_differ->NewDiffID(), walk);
    return;
  }

  if (!RepairHeader(plan)) return;
  if (!PlaceTails(plan)) return;
  WritingPass(root, walk, plan);
  if (_serializing) {
    AppendStreamTails(plan);
    return;
  }
  if (!WriteCommitTail(plan)) return;
  if (!PublishHeader(plan)) return;
  Adopt(root, spaceOut, plan);
}

bool c7_SaveContext::MeasureEnd(Plan& plan) {
  plan.end = 0;
  if (!_serializing) {
    int size = _strategy.FileSize();
    if (size < 0 || Failed()) {
      if (!Failed()) _strategy.SetFailure(-1);
      return false;
    }
    plan.end = size - _strategy.BaseOffset();
    if (plan.end < 0) plan.end = 0;
  }
  // Normally the end of the file; after a failed commit, where that commit's leftovers
  // let a reader's chain find it; after commits of another process that died, where the
  // chain from the live commit stops.  A segAt of 0 is a new file, whose header goes at
  // 0 (also when a failed first commit left bytes behind).
  plan.segAt = plan.end;
  plan.headerEnd = -1;
  if (_appendAt >= 0 && _appendAt <= plan.end) {
    plan.segAt = _appendAt;
  } else if (!_serializing && _differ == 0 && _liveEnd >= kTailedEnd && _liveEnd < plan.end) {
    plan.segAt = DeadChainEnd(_liveEnd, plan.end);
  }
  return true;
}

// A commit that died left bytes after the live end: at least its first skip tail at the
// file's end, whose offset leads to the header, and perhaps its segment mark at the
// point where the chain from the live commit stopped.  A reader that falls back on the
// header follows the chain from the live commit, stepping over each dead segment whose
// mark was written to the place its first skip tail ended, and stops at the first place
// without a segment mark.  The next segment goes exactly there, or every commit after
// it would be unreachable by that walk.  A walk that leaves the file (a damaged mark)
// stops where it was.
int c7_SaveContext::DeadChainEnd(int liveEnd, int end) {
  const int kMark = c7_FileMark::kSize;
  c7_FileMark mark;
  // Foreign bytes appended behind a datafile end in skip tails that exclude exactly
  // them: walk back over skip tails as a reader does.
  long long back = end;
  while (back - kMark >= liveEnd && ReadMark((int)(back - kMark), mark) && mark.IsSkipTail()) {
    back -= kMark + (long long)mark.Offset();
    if (back == liveEnd) return end;
  }
  long long at = liveEnd;
  while (at + kMark <= end && ReadMark((int)at, mark) && mark.IsSegment() &&
         mark.Offset() > c7_FileMark::kTailsSize) {
    long long next = at + mark.Offset() - kMark;
    if (next > end) break;
    at = next;
  }
  return (int)at;
}

void c7_SaveContext::ReserveLiveSpace(const Plan& plan) {
  const int end = plan.end;
  const int segAt = plan.segAt;
  if (_mode != kModeReadWrite) _space->Initialize(1);
  if (_mode == kModeExtend && segAt > 1) OccupyBoth(1, segAt - 1);  // [1, segAt)
  OccupyBoth(1, c7_FileMark::kSize - 1);  // the header; position 0 is never free
  if (end > 0) {
    // The live tails must survive until the new commit tail exists; the 8 bytes at the
    // segment mark's place are reserved for it.
    if (end >= c7_FileMark::kTailsSize)
      OccupyBoth(end - c7_FileMark::kTailsSize, c7_FileMark::kTailsSize);
    OccupyBoth(segAt, c7_FileMark::kSize);
  }
  // After an unfinished commit the file may end in its leftovers rather than in the
  // live tails; those are kept all the same, and so are the dead segments between the
  // live end and the new segment mark, which a reader's chain steps over.
  if (_liveEnd >= kTailedEnd && _liveEnd < end)
    OccupyBoth(_liveEnd - c7_FileMark::kTailsSize, c7_FileMark::kTailsSize);
  if (_liveEnd >= kTailedEnd && _liveEnd < segAt) OccupyBoth(_liveEnd, segAt - _liveEnd);
}

bool c7_SaveContext::AllocatingPass(c7_HandlerSeq& root, c7_Column& walk, Plan& plan) {
  // With a differ, the changed columns are stored as differences instead.
  SetWalkBuffer(&walk);
  CommitSequence(root, true);
  SetWalkBuffer(0);
  const bool toFile = _differ == 0;
  if (toFile) CommitColumn(walk);
  if (Failed()) return false;

  plan.limit = _nextSpace->AllocationLimit();
  if (toFile && (plan.limit < 0 || plan.limit > kMaxDataEnd)) {
    _strategy.SetFailure(-1);
    return false;
  }
  // A root structure too long for the commit tail cannot be committed to a file.
  if (toFile && walk.ColSize() > kMaxRootLength) {
    _strategy.SetFailure(-1);
    return false;
  }
  return true;
}

bool c7_SaveContext::RootChanged(c7_Column& walk, c7_Bytes& rootStructure, const Plan& plan) {
  c7_Bytes fresh;
  walk.FetchBytes(0, walk.ColSize(), fresh, true);
  bool changed = _serializing || fresh != rootStructure;
  rootStructure = CopyOf(fresh);
  _preflight = false;

  if (!_serializing && _differ == 0 && plan.limit <= c7_FileMark::kSize + kEmptyRootSize) {
    // An empty root in a new file: nothing to store, and the file stays empty.
    _space->Initialize(1);
    if (_nextSpace != _space) _nextSpace->Initialize(1);
    changed = false;
  }
  return changed;
}

bool c7_SaveContext::RepairHeader(Plan& plan) {
  if (_mode != kModeReadWrite || _serializing || _liveEnd < kTailedEnd) return true;
  c7_FileMark header;
  if (!ReadMark(0, header) || !header.IsCurrentHeader() || header.Offset() != _liveEnd) {
    // The live commit's tails are on disk once this flush returns, so from then on the
    // header may name them; space of the commit the stale header named is then free.
    WriteMark(0, c7_FileMark(_liveEnd, _strategy.BytesFlipped(), false));
    _strategy.DataCommit(0);
    if (Failed()) return false;
  }
  plan.headerEnd = _liveEnd;
  return true;
}

bool c7_SaveContext::PlaceTails(Plan& plan) {
  const int end = plan.end;
  const int segAt = plan.segAt;
  const long long base = _strategy.BaseOffset();
  // In place only when the live tails end the file, nothing was placed beyond the
  // reserved 8 bytes and the commit tail's rewrite cannot tear; otherwise after
  // everything, at the end.
  plan.pos = end;
  plan.inPlace = !_serializing && end >= kTailedEnd && segAt == end &&
                 plan.limit - c7_FileMark::kSize == end && _liveEnd == end &&
                 !CrossesSector(base + end - c7_FileMark::kSize, c7_FileMark::kSize);
  if (plan.inPlace) {
    _space->Release(end, c7_FileMark::kSize);
    if (_nextSpace != _space) _nextSpace->Release(end, c7_FileMark::kSize);
    plan.pos = end - c7_FileMark::kTailsSize;
  } else {
    if (plan.pos < plan.limit) plan.pos = plan.limit;
    if (!_serializing) {
      // Both tails in one sector: neither can be found half written, and the next
      // commit may rewrite the commit tail in place.  The bytes skipped stay free.
      long long at = base + plan.pos;
      if (CrossesSector(at, c7_FileMark::kTailsSize))
        plan.pos += (int)(kSectorSize - at % kSectorSize);
      // From here on a reader starting at the end meets this skip tail, goes back to the
      // header and finds the live commit through it.  It is also the skip tail that goes
      // with the new commit tail.
      _appendAt = segAt;  // whatever happens next, the next mark replaces this one's
      WriteMark(plan.pos, c7_FileMark(plan.pos, 0));
      _strategy.DataCommit(0);
      if (Failed()) return false;
    }
    WriteMark(segAt, c7_FileMark(plan.pos + c7_FileMark::kTailsSize - segAt,
                                 _strategy.BytesFlipped(), segAt > 0));
    if (!_serializing && !Failed()) {
      // A reader's chain now steps over this unfinished segment to pos + 8.
      _appendAt = plan.pos + c7_FileMark::kSize;
      // A new file's header already holds its final length.
      if (segAt == 0) plan.headerEnd = plan.pos + c7_FileMark::kTailsSize;
    }
  }
  OccupyBoth(plan.pos, c7_FileMark::kTailsSize);
  return true;
}

void c7_SaveContext::WritingPass(c7_HandlerSeq& root, c7_Column& walk, Plan& plan) {
  CommitSequence(root, true);
  CommitColumn(walk);
  // The root structure is the last column placed.
  plan.rootPos =
      _newPositions.GetSize() > 0 ? _newPositions.GetAt(_newPositions.GetSize() - 1) : 0;
  plan.rootLen = walk.ColSize();
}

void c7_SaveContext::AppendStreamTails(const Plan& plan) {
  assert(plan.rootPos == plan.limit - plan.rootLen);
  int at = _strategy.FileSize() - _strategy.BaseOffset();
  WriteMark(at, c7_FileMark(plan.limit, 0));
  WriteMark(at + c7_FileMark::kSize, c7_FileMark(plan.rootPos, plan.rootLen));
}

bool c7_SaveContext::WriteCommitTail(const Plan& plan) {
  if (plan.rootPos <= 0 || Failed()) return false;
  _strategy.DataCommit(0);
  if (Failed()) return false;

  // A write that fails may leave part of the tail behind, which could pass for a tail:
  // put back what was there (the previous tail, or nothing) when possible.
  c7_FileMark previous;
  const int commitAt = plan.pos + c7_FileMark::kSize;
  if (plan.inPlace && !ReadMark(commitAt, previous)) return false;
  WriteMark(commitAt, c7_FileMark(plan.rootPos, plan.rootLen));
  if (Failed()) {
    int failure = _strategy.Failure();
    _strategy.SetFailure(0);
    WriteMark(commitAt, previous);
    _strategy.DataCommit(0);
    bool repaired = !Failed();
    _strategy.SetFailure(failure);
    if (!repaired) _liveEnd = -1;  // the live tails may be damaged: append next time
    return false;
  }
  // From here on readers may find the new commit: the next commit must keep both.
  _liveEnd = -1;
  _appendAt = -1;
  return true;
}

bool c7_SaveContext::PublishHeader(const Plan& plan) {
  if (_mode != kModeReadWrite && plan.segAt != 0) return true;
  const int length = plan.pos + c7_FileMark::kTailsSize;
  if (plan.headerEnd == length) return true;
  _strategy.DataCommit(0);
  if (Failed()) return false;
  WriteMark(0, c7_FileMark(length, _strategy.BytesFlipped(), false));
  return !Failed();
}

void c7_SaveContext::Adopt(c7_HandlerSeq& root, c7_Allocator** spaceOut, const Plan& plan) {
  // The column data was flushed before the commit tail went out: the columns may now
  // refer to their new copies, whatever becomes of the last flush (the next commit then
  // refers to those copies too).  Re-pointing first leaves the changed columns nothing
  // to copy when the pointers into the old mapping go, before the mapping is rebuilt.
  Repoint();
  if (_strategy.MapStart() != 0) root.UnmappedAll();
  _strategy.DataCommit(plan.pos + c7_FileMark::kTailsSize);
  if (Failed()) {
    // The commit tail (extend mode) or the header may not be on disk: the next commit
    // appends, and the allocator keeps counting this commit's space and the previous
    // one's as used.
    _strategy.ResetFileMapping();  // never leave columns beyond the mapping
    return;
  }
  _liveEnd = plan.pos + c7_FileMark::kTailsSize;

  if (spaceOut != 0 && _nextSpace != _space) {
    if (*spaceOut == _ownSpace) _ownSpace = 0;
    if (*spaceOut == _space) _space = 0;
    delete *spaceOut;
    *spaceOut = _nextSpace;
    _nextSpace = 0;
  }
}

/////////////////////////////////////////////////////////////////////////////
// c7_Differ

c7_Differ::c7_Differ(c7_Storage& aside)
    : _storage(new c7_Storage(aside)),
      _pDiff("_C"),
      _pOrig("_O"),
      _pBytes("_D"),
      _pKeep("_K"),
      _pResize("_R"),
      _pData("_B") {
  _diffs = _storage->GetAs("_C[_O:I,_D[_K:I,_R:I,_B:B]]");
  _temp.AddProperty(_pKeep);
  _temp.AddProperty(_pResize);
  _temp.AddProperty(_pData);
}

c7_Differ::~c7_Differ() {
  _diffs = c7_View();
  _temp = c7_View();
  delete _storage;
}

int c7_Differ::NewDiffID() {
  int id = _diffs.GetSize();
  _diffs.SetSize(id + 1);
  return id;
}

void c7_Differ::CreateDiff(int id, c7_Column& column) {
  if (id < 0 || id >= _diffs.GetSize()) return;
  _temp.SetSize(0);
  c7_Bytes contents;
  column.FetchBytes(0, column.ColSize(), contents, true);
  AddEntry(0, 0, contents);
  c7_RowRef row = _diffs[id];
  _pBytes(row) = _temp;
  // A column that already lives in the aside keeps the base it had.
  if (column.Position() >= 0) _pOrig(row) = column.Position();
}

int c7_Differ::BaseOfDiff(int id) {
  if (id < 0 || id >= _diffs.GetSize()) return 0;
  return _pOrig(_diffs[id]);
}

// The column has its committed size; entries are laid over it from offset 0 and never
// write outside it (bytes beyond its end are dropped, bytes no entry covers keep the base
// data).  Only diffs this engine writes occur in practice: one entry of the whole column.
void c7_Differ::ApplyDiff(int id, c7_Column& column) {
  if (id < 0 || id >= _diffs.GetSize()) return;
  c7_View entries = _pBytes(_diffs[id]);
  long long offset = 0;
  for (int i = 0; i < entries.GetSize(); ++i) {
    c7_RowRef entry = entries[i];
    int keep = _pKeep(entry);
    int resize = _pResize(entry);
    c7_Bytes data = _pData(entry);
    int size = column.ColSize();
    offset += keep;
    if (offset < 0) offset = 0;
    if (offset > size) offset = size;
    if (resize < 0) {
      long long count = -(long long)resize;
      if (count > size - offset) count = size - offset;
      column.RemoveData((int)offset, (int)count);
    } else if (resize > 0) {
      // Room is only ever made for bytes the entry brings.
      int count = resize < data.Size() ? resize : data.Size();
      column.InsertData((int)offset, count, true);
    }
    size = column.ColSize();
    int length = data.Size();
    if (length > size - offset) length = (int)(size - offset);
    if (length > 0) column.StoreBytes((int)offset, c7_Bytes(data.Contents(), length));
    offset += length;
  }
}

void c7_Differ::GetRoot(c7_Bytes& bytes) {
  int count = _diffs.GetSize();
  if (count <= 0) return;
  c7_View entries = _pBytes(_diffs[count - 1]);
  if (entries.GetSize() <= 0) return;
  c7_Bytes data = _pData(entries[0]);
  bytes = CopyOf(data);
}

void c7_Differ::AddEntry(int keep, int resize, const c7_Bytes& data) {
  int row = _temp.GetSize();
  _temp.SetSize(row + 1);
  c7_RowRef entry = _temp[row];
  _pKeep(entry) = keep;
  _pResize(entry) = resize;
  _pData(entry) = data;
}

/////////////////////////////////////////////////////////////////////////////
// c7_Persist

c7_Persist::c7_Persist(c7_Strategy& strategy, bool owned, int mode)
    : _space(mode == kModeReadWrite ? new c7_Allocator : 0),
      _strategy(strategy),
      _root(0),
      _differ(0),
      _autoCommit(false),
      _mode(mode),
      _owned(owned),
      _oldBuffer(0),
      _oldCurr(0),
      _oldLimit(0),
      _oldSeek(-1),
      _oldDamaged(false),
      _damaged(false),
      _claimed(0),
      _claimLimit(-1),
      _liveEnd(-1),
      _appendAt(-1) {}

c7_Persist::~c7_Persist() {
  delete _differ;
  if (_owned) {
    // A root still attached to this manager must drop its pointers into the mapping
    // before the strategy (and with it the mapping) goes.
    if (_root != 0 && _root->Persist() == this) _root->UnmappedAll();
    delete &_strategy;
  }
  delete _space;
  delete[] _oldBuffer;
}

void c7_Persist::OccupySpace(int position, int size) {
  if (position <= 0 || size <= 0) return;
  _claimed += size;
  if (_space != 0) _space->Occupy(position, size);
}

void c7_Persist::ReserveSpace(int position, int size) {
  if (_space != 0 && position > 0 && size > 0) _space->Occupy(position, size);
}

int c7_Persist::LookupAside(int id) {
  if (_differ == 0) return 0;
  int base = _differ->BaseOfDiff(id);
  // A base outside the data would make the column read bytes the file does not hold.
  int size = _strategy.FileSize() - _strategy.BaseOffset();
  return base > 0 && base < size ? base : 0;
}

void c7_Persist::ApplyAside(int id, c7_Column& column) {
  if (_differ != 0) _differ->ApplyDiff(id, column);
}

bool c7_Persist::AutoCommit(bool flag) {
  bool previous = _autoCommit;
  _autoCommit = flag;
  return previous;
}

bool c7_Persist::DoAutoCommit() { return _autoCommit ? Commit(false) : false; }

int c7_Persist::FreeBytes(int* bytes) {
  if (_space == 0) {
    if (bytes != 0) *bytes = 0;
    return -1;
  }
  return _space->FreeCounts(bytes);
}

bool c7_Persist::Commit(bool full) {
  _strategy.SetFailure(0);
  if (!_strategy.IsValid() || _root == 0) return false;
  if (_mode == kModeReadOnly && (_differ == 0 || full)) return false;

  c7_Differ* differ = full ? 0 : _differ;
  c7_SaveContext ctx(_strategy, false, _mode, differ, _space);
  ctx.SetPlacement(_liveEnd, _appendAt);
  // Every stored column registers its range before anything is allocated, and columns
  // the structure no longer has are discarded.
  if (_mode == kModeReadWrite) _root->DetachFromStorage(false);
  ctx.SaveIt(*_root, &_space, _rootStructure);
  if (differ == 0) {
    _liveEnd = ctx.LiveEnd();
    _appendAt = ctx.AppendAt();
  }
  if (_strategy.Failure() != 0) {
    // The next commit must write again whatever this one did not finish.  In read-write
    // mode the allocator still counts this commit's space as used, so that the next
    // commit overwrites neither the previous commit nor this one, should it be live.
    _rootStructure = c7_Bytes();
    return false;
  }
  return true;
}

bool c7_Persist::Rollback(bool full) {
  // Failures of an earlier commit must not stop the reload.
  _strategy.SetFailure(0);
  if (_root != 0) {
    _root->DetachFromParent();
    _root->DetachFromStorage(true);
  }
  if (_space != 0) _space->Initialize(1);
  _root = new c7_HandlerSeq(this);
  _root->DefineRoot();
  if (full) {
    delete _differ;
    _differ = 0;
  }
  LoadAll();
  return _strategy.Failure() == 0;
}

bool c7_Persist::SetAside(c7_Storage& aside) {
  delete _differ;
  _differ = new c7_Differ(aside);
  Rollback(false);
  return true;
}

bool c7_Persist::LoadIt(c7_Column& rootColumn) {
  _damaged = false;
  int size = _strategy.FileSize();
  if (_strategy.Failure() != 0 || size < 0) return false;
  int end = _strategy.EndOfData(size);
  if (end < 0) {
    // No datafile here: keep the bytes, new data goes after them.
    _strategy.SetBase(size);
    return false;
  }
  int dataEnd = end - _strategy.BaseOffset();
  int rootPos = _strategy.RootPosition();
  int rootLen = _strategy.RootLength();
  if (rootLen > 0) {
    // The root structure lies after the header and before the tails.
    if (rootPos < c7_FileMark::kSize ||
        (long long)rootPos + rootLen > (long long)dataEnd - c7_FileMark::kTailsSize) {
      _damaged = true;
      return false;
    }
    rootColumn.SetLocation(rootPos, rootLen);
  } else if (rootPos < c7_FileMark::kSize || rootPos >= dataEnd) {
    _damaged = true;  // an old-format header pointing outside the file
    return false;
  }
  if (_strategy.MapStart() != 0 &&
      (long long)_strategy.BaseOffset() + _strategy.MappedLength() < _strategy.FileSize())
    _strategy.ResetFileMapping();
  _liveEnd = dataEnd;
  _claimLimit = (long long)size - _strategy.BaseOffset();
  ReserveSpace(1, c7_FileMark::kSize - 1);  // the header
  return true;
}

bool c7_Persist::LoadRoot(c7_Column& rootColumn) {
  if (_strategy.RootLength() <= 0) return LoadOld();
  int rootLen = rootColumn.ColSize();
  c7_Bytes bytes;
  t7_byte* buffer = bytes.SetBuffer(rootLen);
  if (_strategy.DataRead(rootColumn.Position(), buffer, rootLen) != rootLen) return false;
  _rootStructure = bytes;
  if (_differ != 0) _differ->GetRoot(_rootStructure);
  ReserveSpace(rootColumn.Position(), rootLen);
  const t7_byte* ptr = _rootStructure.Contents();
  const t7_byte* limit = ptr + _rootStructure.Size();
  // Top-level views whose columns share their bytes are damage like any other.
  return _root->Prepare(&ptr, true, limit) && !ClaimsExceedFile();
}

void c7_Persist::LoadAll() {
  _rootStructure = c7_Bytes();
  // The claims of the tree being discarded do not count against the one loaded now.
  _claimed = 0;
  _claimLimit = -1;
  _liveEnd = -1;
  _appendAt = -1;
  if (_root == 0) return;
  c7_Column rootColumn(this);
  if (!LoadIt(rootColumn)) {
    if (_damaged) ShowEmpty();  // a datafile whose latest commit is damaged
    return;
  }
  if (!LoadRoot(rootColumn)) ShowEmpty();
}

// Shows the storage as empty: no columns, one row.  The bytes of the file are kept: in
// read-write mode all of it counts as used, so a later commit appends after it, and the
// empty root counts as committed, so that closing the storage writes nothing.
void c7_Persist::ShowEmpty() {
  c7_Field* empty = f7_ParseStructure("");
  _root->Restructure(*empty, false);
  _root->DetachFromStorage(false);
  _root->SetNumRows(1);
  int size = _strategy.FileSize() - _strategy.BaseOffset();
  if (size > 1) ReserveSpace(1, size - 1);
  _rootStructure = c7_Bytes(kEmptyRoot, kEmptyRootSize, true);
  if (_liveEnd < 0) _liveEnd = size;
}

/////////////////////////////////////////////////////////////////////////////
// Old format

void c7_Persist::FillOld(int position) {
  _oldSeek = position;
  int count = _strategy.DataRead(position, _oldBuffer, kOldChunk);
  if (count < 0) count = 0;
  _oldCurr = _oldBuffer;
  _oldLimit = _oldBuffer + count;
  _oldBuffer[count] = 0x80;  // decoding always stops
}

int c7_Persist::FetchOldValue() {
  if (_oldBuffer == 0 || _oldDamaged) return 0;
  if (_oldCurr >= _oldLimit) FillOld(_oldSeek + (int)(_oldLimit - _oldBuffer));
  int value = 0;
  const t7_byte* ptr = _oldCurr;
  if (!c7_Column::PullValue(ptr, _oldLimit, value)) {
    // Cut off by the end of the buffer: read again from the value's first byte.
    FillOld(_oldSeek + (int)(_oldCurr - _oldBuffer));
    ptr = _oldCurr;
    if (!c7_Column::PullValue(ptr, _oldLimit, value)) {
      _oldDamaged = true;  // the stream ends inside a value
      _oldCurr = _oldLimit;
      return 0;
    }
  }
  _oldCurr = ptr;
  return value;
}

void c7_Persist::FetchOldLocation(c7_Column& column) {
  int size = FetchOldValue();
  if (size <= 0) return;
  int position = FetchOldValue();
  int dataSize = _strategy.FileSize() - _strategy.BaseOffset();
  if (position <= 0 || (long long)position + size > dataSize) {
    _oldDamaged = true;
    return;
  }
  // An old-format stream lists every column of the tree, but the locations of many can
  // name the same bytes: counted like the columns of the current format, so that a save
  // never writes more than the file could honestly hold.
  _claimed += size;
  if (ClaimsExceedFile()) {
    _oldDamaged = true;
    return;
  }
  column.SetLocation(position, size);
}

int c7_Persist::OldRead(void* buffer, int length) {
  if (_oldBuffer == 0 || length <= 0) return 0;
  int position = _oldSeek + (int)(_oldCurr - _oldBuffer);
  int count = _strategy.DataRead(position, buffer, length);
  if (count < 0) count = 0;
  _oldSeek = position + count;
  _oldCurr = _oldLimit = _oldBuffer;
  return count;
}

bool c7_Persist::LoadOld() {
  delete[] _oldBuffer;
  _oldBuffer = new t7_byte[kOldBufSize];
  _oldDamaged = false;
  _oldSeek = _strategy.RootPosition();
  _oldCurr = _oldLimit = _oldBuffer;

  FetchOldValue();  // ignored
  int length = FetchOldValue();
  int dataSize = _strategy.FileSize() - _strategy.BaseOffset();
  bool ok = !_oldDamaged && length >= 0 && length < dataSize;
  if (ok) {
    c7_Bytes text;
    t7_byte* buffer = text.SetBuffer(length + 1);
    ok = OldRead(buffer, length) == length;
    buffer[length] = 0;  // a zero inside the text simply ends it
    if (ok) {
      c7_Field* definition = f7_ParseStructure((const char*)buffer);
      _root->Restructure(*definition, false);
      _root->OldPrepare();
      ok = !_oldDamaged;
    }
  }
  if (ok) {
    // Every old byte stays where it is: the first commit writes after all of them.
    if (dataSize > 1) ReserveSpace(1, dataSize - 1);
    _liveEnd = -1;  // there are no tails to rewrite in place
  }
  delete[] _oldBuffer;
  _oldBuffer = 0;
  _oldCurr = _oldLimit = 0;
  _oldSeek = -1;
  return ok;
}

/////////////////////////////////////////////////////////////////////////////
// Streams

c7_HandlerSeq* c7_Persist::Load(c7_Stream* stream) {
  c7_FileMark head;
  if (stream == 0 || stream->Read(head._data, c7_FileMark::kSize) != c7_FileMark::kSize)
    return 0;
  if (!head.IsCurrentHeader()) return 0;
  int length = head.Offset();
  // The smallest datafile: header, an empty root structure, skip and commit tails.
  if (length < c7_FileMark::kSize + kEmptyRootSize + c7_FileMark::kTailsSize) return 0;

  // Read everything before committing to a buffer of the stated length, so that a header
  // that claims more than the stream holds costs no more memory than the stream does.
  c7_Bytes staged;
  int have = c7_FileMark::kSize;
  int room = length < 65536 ? length : 65536;
  t7_byte* data = staged.SetBuffer(room);
  memcpy(data, head._data, c7_FileMark::kSize);
  while (have < length) {
    if (have == room) {
      int grown = room > length / 2 ? length : room * 2;
      c7_Bytes larger;
      t7_byte* bigger = larger.SetBuffer(grown);
      memcpy(bigger, data, have);
      staged.Swap(larger);
      data = bigger;
      room = grown;
    }
    int want = room - have < kStreamChunk ? room - have : kStreamChunk;
    int got = stream->Read(data + have, want);
    if (got <= 0) return 0;  // the stream ended early
    have += got;
  }

  c7_StreamStrategy* strategy = new c7_StreamStrategy(length);
  strategy->SetBytesFlipped(head.IsFlipped());
  strategy->DataWrite(0, data, length);  // fills the buffer, leaves the position at its end
  staged = c7_Bytes();

  c7_Persist* persist = new c7_Persist(*strategy, true, 0);
  c7_HandlerSeq* root = new c7_HandlerSeq(persist);
  root->DefineRoot();
  persist->SetRoot(root);
  c7_Column rootColumn(persist);
  if (persist->LoadIt(rootColumn) && persist->_strategy.RootLength() > 0 &&
      persist->LoadRoot(rootColumn))
    return root;
  delete root;  // deletes the manager and the strategy
  return 0;
}

void c7_Persist::Save(c7_Stream* stream, c7_HandlerSeq& root) {
  c7_StreamStrategy strategy(stream);
  if (root.Persist() != 0) strategy.SetBytesFlipped(root.Persist()->Strategy().BytesFlipped());
  c7_SaveContext ctx(strategy, true, 0, 0, 0);
  c7_Bytes scratch;
  ctx.SaveIt(root, 0, scratch);
}

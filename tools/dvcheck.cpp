// dvcheck.cpp -- reads a datafile byte by byte, without loading it, and says whether it
// is sound: every mark where a reader looks for it, every column reference inside the
// data and clear of every other, every size consistent with its row count and format,
// and the free space the engine derives on loading equal to what nothing uses.
//
//   dvcheck FILE          one line per problem; exit status 0 sound, 1 damaged, 2 unusable
//   dvcheck --info FILE   the facts of the file's layout as "key: value" lines
//
// The walk is independent of the engine's loaders on purpose: those load what they can
// check and quietly show the rest as empty, which is right for an application and wrong
// for a check.  Only the byte-level helpers are shared (the datafile search, the marks,
// the variable-length integers, the description parser and the width rule of packed
// columns), so that the check and the engine cannot disagree about the format itself.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dv7.h"
#include "engine/column.h"
#include "engine/field.h"
#include "engine/persist.h"

namespace {

// One run of bytes that something in the file claims, and who claims it.
struct Run {
  long long from;
  long long to;  // exclusive
  std::string owner;
};

class Checker {
 public:
  Checker(const t7_byte* data, int dataEnd, bool littleEndian)
      : _data(data),
        _end(dataEnd),
        _tails(c7_FileMark::kTailsSize),
        _littleEndian(littleEndian),
        _columns(0) {}

  std::vector<std::string> problems;
  std::vector<std::string> notes;
  std::vector<Run> claims;

  int Columns() const { return _columns; }

  void Problem(const std::string& text) {
    // A thoroughly damaged file could yield a line per row: the first ones tell enough.
    if (problems.size() < kMaxProblems)
      problems.push_back(text);
    else if (problems.size() == kMaxProblems)
      problems.push_back("... further problems not listed");
  }

  // Registers [from, from + size) for owner; false when the run is not inside the data
  // area between the header and the tails (the bytes must not be read then).
  bool Claim(const std::string& owner, int size, int position) {
    if (size < 0) {
      Problem(owner + ": negative size " + std::to_string(size));
      return false;
    }
    if (size == 0) return true;
    ++_columns;
    if (position <= 0) {
      Problem(owner + ": " + std::to_string(size) + " bytes at position " +
              std::to_string(position) +
              (position < 0 ? " (a difference of an aside storage, not in this file)" : ""));
      return false;
    }
    long long to = (long long)position + size;
    if (position < c7_FileMark::kSize || to > (long long)_end - _tails) {
      Problem(owner + ": bytes [" + std::to_string(position) + ", " + std::to_string(to) +
              ") lie outside the data area [8, " + std::to_string(_end - _tails) + ")");
      return false;
    }
    claims.push_back({position, to, owner});
    return true;
  }

  // Reads one column reference (size, then position unless the size is 0).
  bool PullRef(const t7_byte*& p, const t7_byte* limit, const std::string& owner, int& size,
               int& position) {
    position = 0;
    if (!c7_Column::PullValue(p, limit, size)) {
      Problem(owner + ": column reference cut off");
      return false;
    }
    if (size != 0 && !c7_Column::PullValue(p, limit, position)) {
      Problem(owner + ": column position cut off");
      return false;
    }
    return true;
  }

  // Walks the column references of a sequence of rows rows defined by def, reading them
  // at p and advancing p.  False when the references themselves cannot be read, so the
  // caller cannot know where the next sequence starts.
  bool Sequence(const t7_byte*& p, const t7_byte* limit, const c7_Field& def, int rows,
                int depth, const std::string& path) {
    if (rows <= 0) return true;
    if (depth > kMaxNesting) {
      TooDeep(path, depth);
      return false;
    }
    for (int i = 0; i < def.NumSubFields(); ++i) {
      const c7_Field& field = def.SubField(i);
      std::string name = Child(path, field);
      bool ok = true;
      switch (field.Type()) {
        case 'V': ok = Subviews(p, limit, field, rows, depth, name); break;
        case 'B':
        case 'S': ok = Bytes(p, limit, field.Type() == 'S', rows, name); break;
        case 'L':
        case 'D': ok = Fixed(p, limit, rows, 64, name); break;
        default: ok = Fixed(p, limit, rows, 32, name); break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // Walks an old-format structure stream at p: the locations of the columns of rows rows
  // of def, depth first (a subview column gives each row's row count, then that row's
  // columns).  Only where the locations lie is checked: the old format is only read, and
  // the engine converts it at the first commit.  False when the stream is cut off.
  bool OldSequence(const t7_byte*& p, const t7_byte* limit, const c7_Field& def, int rows,
                   int depth, const std::string& path) {
    if (rows <= 0) return true;
    if (depth > kMaxNesting) {
      TooDeep(path, depth);
      return false;
    }
    for (int i = 0; i < def.NumSubFields(); ++i) {
      const c7_Field& field = def.SubField(i);
      std::string name = Child(path, field);
      if (field.Type() == 'V') {
        for (int r = 0; r < rows; ++r) {
          int count;
          if (!c7_Column::PullValue(p, limit, count)) {
            Problem(name + ": structure stream cut off");
            return false;
          }
          if (count < 0) {
            Problem(name + "!" + std::to_string(r) + ": negative row count");
            return false;
          }
          if (!OldSequence(p, limit, field, count, depth + 1, name + "!" + std::to_string(r)))
            return false;
        }
        continue;
      }
      // M: item sizes and positions; B: data and sizes; other types: one column.
      int locations = field.OrigType() == 'M' || field.OrigType() == 'B' ? 2 : 1;
      for (int k = 0; k < locations; ++k) {
        int size, position;
        if (!PullRef(p, limit, name, size, position)) return false;
        Claim(k == 0 ? name : name + " (second column)", size, position, 0);
      }
    }
    return true;
  }

  // Registers a run as Claim does, against the data area [8, end - tails).
  bool Claim(const std::string& owner, int size, int position, int tails) {
    int saved = _tails;
    _tails = tails;
    bool ok = Claim(owner, size, position);
    _tails = saved;
    return ok;
  }

 private:
  enum { kMaxProblems = 100 };

  // Reports rows nested past what the engine loads; the path is shortened to the view
  // it starts in, since it names every level.
  void TooDeep(const std::string& path, int depth) {
    Problem(path.substr(0, path.find_first_of(".!")) + ": rows nested " +
            std::to_string(depth) + " levels deep, deeper than the engine keeps (" +
            std::to_string(kMaxNesting) + "): it reads them as empty");
  }

  static std::string Child(const std::string& path, const c7_Field& field) {
    return path.empty() ? field.Name().Data() : path + "." + field.Name().Data();
  }

  // The bytes of a claimed run (only called after Claim accepted it).
  const t7_byte* At(int position) const { return _data + position; }

  // The byte count the engine writes for rows entries of bits each: the natural size,
  // or for one to four rows of 1, 2 or 4 bits the odd size that encodes the width.
  static long long ExpectedSize(int rows, int bits) {
    static const int kFake[3][4] = {{3, 3, 4, 5}, {5, 5, 1, 1}, {6, 1, 2, 2}};
    if (rows >= 1 && rows <= 4 && (bits == 1 || bits == 2 || bits == 4))
      return kFake[bits == 1 ? 0 : bits == 2 ? 1 : 2][rows - 1];
    return c7_ColOfInts::fBytesFor(rows, bits);
  }

  // The width of a packed column of size bytes, or -1 (reported) when the size fits no
  // width up to maxBits for rows entries.
  int Width(int rows, int size, int maxBits, const std::string& owner) {
    int bits = c7_ColOfInts::CalcAccessWidth(rows, size);
    if (bits < 0 || bits > maxBits || ExpectedSize(rows, bits) != size ||
        (maxBits == 64 && bits != 0 && bits != 64)) {
      Problem(owner + ": " + std::to_string(size) + " bytes do not hold " +
              std::to_string(rows) + " entries of any width");
      return -1;
    }
    return bits;
  }

  // Entry index of a packed column of bits per entry at bytes, as a 32-bit value.
  int Entry(const t7_byte* bytes, int bits, int index) const {
    switch (bits) {
      case 0: return 0;
      case 1: return (bytes[index >> 3] >> (index & 7)) & 1;
      case 2: return (bytes[index >> 2] >> ((index & 3) * 2)) & 3;
      case 4: return (bytes[index >> 1] >> ((index & 1) * 4)) & 15;
      case 8: return (signed char)bytes[index];
      case 16: {
        const t7_byte* q = bytes + 2 * (long long)index;
        return (short)(_littleEndian ? q[0] | q[1] << 8 : q[1] | q[0] << 8);
      }
      default: {
        const t7_byte* q = bytes + 4 * (long long)index;
        unsigned u = _littleEndian ? q[0] | q[1] << 8 | q[2] << 16 | (unsigned)q[3] << 24
                                   : q[3] | q[2] << 8 | q[1] << 16 | (unsigned)q[0] << 24;
        return (int)u;
      }
    }
  }

  bool Fixed(const t7_byte*& p, const t7_byte* limit, int rows, int maxBits,
             const std::string& owner) {
    int size, position;
    if (!PullRef(p, limit, owner, size, position)) return false;
    if (Claim(owner, size, position)) Width(rows, size, maxBits, owner);
    return true;
  }

  bool Bytes(const t7_byte*& p, const t7_byte* limit, bool isString, int rows,
             const std::string& owner) {
    int dataSize, dataPos, sizesSize = 0, sizesPos = 0, memoSize, memoPos;
    if (!PullRef(p, limit, owner, dataSize, dataPos)) return false;
    if (dataSize != 0 && !PullRef(p, limit, owner + " sizes", sizesSize, sizesPos))
      return false;
    if (!PullRef(p, limit, owner + " memo list", memoSize, memoPos)) return false;
    bool dataOk = Claim(owner, dataSize, dataPos);
    bool sizesOk = dataSize != 0 && Claim(owner + " sizes", sizesSize, sizesPos);
    bool memoOk = Claim(owner + " memo list", memoSize, memoPos);

    // Inline values: the sizes add up to the data column exactly.
    int bits = -1;
    if (sizesOk) bits = Width(rows, sizesSize, 32, owner + " sizes");
    if (dataOk && dataSize != 0 && bits == 0) {
      // A size column of width 0 says every inline value is empty: no need to walk rows
      // (there may be 2^31 of them).
      Problem(owner + ": sizes add up to 0 of the " + std::to_string(dataSize) +
              " bytes of the data column");
    } else if (dataOk && dataSize != 0 && bits > 0) {
      const t7_byte* sizes = At(sizesPos);
      long long offset = 0;
      for (int r = 0; r < rows; ++r) {
        int length = Entry(sizes, bits, r);
        if (length < 0 || offset + length > dataSize) {
          Problem(owner + ": row " + std::to_string(r) + " claims " + std::to_string(length) +
                  " bytes, past the " + std::to_string(dataSize) + " bytes of its data column");
          bits = -1;
          break;
        }
        if (isString && length > 0 && At(dataPos)[offset + length - 1] != 0)
          Problem(owner + ": row " + std::to_string(r) +
                  " holds a string without its zero byte");
        offset += length;
      }
      if (bits >= 0 && offset != dataSize)
        Problem(owner + ": sizes add up to " + std::to_string(offset) + " of the " +
                std::to_string(dataSize) + " bytes of the data column");
    }

    // Memo items: (rows skipped, size, position) triples in row order, each row a row of
    // this column whose inline size is 0.
    if (memoOk && memoSize > 0) {
      const t7_byte* q = At(memoPos);
      const t7_byte* qlimit = q + memoSize;
      long long row = 0;
      while (q < qlimit) {
        int skip, size, position;
        if (!c7_Column::PullValue(q, qlimit, skip)) {
          Problem(owner + " memo list: entry cut off");
          break;
        }
        std::string item = owner + " memo item";
        if (!PullRef(q, qlimit, item, size, position)) break;
        row += skip;
        if (skip < 0 || row >= rows) {
          Problem(item + ": row " + std::to_string(row) + " is not a row of the column (" +
                  std::to_string(rows) + " rows)");
          break;
        }
        item += " of row " + std::to_string(row);
        if (Claim(item, size, position)) {
          if (isString && size > 0 && At(position)[size - 1] != 0)
            Problem(item + ": a string without its zero byte");
          if (bits > 0 && sizesOk && Entry(At(sizesPos), bits, (int)row) != 0)
            Problem(item + ": the row also has an inline value");
        }
        ++row;
      }
    }
    return true;
  }

  bool Subviews(const t7_byte*& p, const t7_byte* limit, const c7_Field& field, int rows,
                int depth, const std::string& owner) {
    int size, position;
    if (!PullRef(p, limit, owner, size, position)) return false;
    if (!Claim(owner, size, position)) return true;
    // Every row has its serialized sequence here, two bytes at the least: an empty column
    // cannot hold rows subviews (the engine never writes one for rows > 0).
    const t7_byte* q = At(position);
    const t7_byte* qlimit = q + size;
    for (int r = 0; r < rows; ++r) {
      // The root's one row goes without saying: its views are named as scripts name them.
      std::string row = depth == 0 ? owner : owner + "!" + std::to_string(r);
      c7_SequenceHead head;
      if (!head.Pull(q, qlimit, false)) {
        Problem(owner + ": subview column of " + std::to_string(size) +
                " bytes ends before row " + std::to_string(r) + " of " + std::to_string(rows));
        return true;
      }
      if (head.rows < 0) {
        Problem(row + ": negative row count " + std::to_string(head.rows));
        return true;
      }
      if (!Sequence(q, qlimit, field, head.rows, depth + 1, row)) return true;
    }
    if (q != qlimit)
      Problem(owner + ": " + std::to_string(qlimit - q) +
              " bytes of the subview column follow its last row");
    return true;
  }

  const t7_byte* _data;
  int _end;
  int _tails;  // the bytes at the end that are marks, not data
  bool _littleEndian;
  int _columns;
};

// Sets up every subview of view and what lies below, so that each stored column has told
// the storage's allocator where it lies.
void TouchAll(const c7_View& view, int depth) {
  if (depth > kMaxNesting) return;
  for (int c = 0; c < view.NumProperties(); ++c) {
    const c7_Property& prop = view.NthProperty(c);
    if (prop.Type() != 'V') continue;
    const c7_ViewProp sub(prop);
    for (int r = 0; r < view.GetSize(); ++r) TouchAll(sub(view[r]), depth + 1);
  }
}

// The free blocks, as [start, end) pairs, of [0, limit) less the claims (sorted, not
// overlapping).
std::vector<std::pair<long long, long long>> Gaps(const std::vector<Run>& claims,
                                                  long long limit) {
  std::vector<std::pair<long long, long long>> gaps;
  long long at = 0;
  for (const Run& claim : claims) {
    if (claim.from > at) gaps.push_back({at, claim.from});
    at = std::max(at, claim.to);
  }
  if (limit > at) gaps.push_back({at, limit});
  return gaps;
}

std::string Range(long long from, long long to) {
  return "[" + std::to_string(from) + ", " + std::to_string(to) + ")";
}

int Usage() {
  fprintf(stderr, "usage: dvcheck ?--info? FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool info = argc == 3 && strcmp(argv[1], "--info") == 0;
  if (argc != 2 + (info ? 1 : 0) || (!info && argv[1][0] == '-')) return Usage();
  const char* name = argv[argc - 1];

  c7_FileStrategy strategy;
  if (!strategy.DataOpen(name, 0) || !strategy.IsValid()) {
    fprintf(stderr, "dvcheck: cannot open %s\n", name);
    return 2;
  }
  const int fileSize = strategy.FileSize();
  Checker check(0, 0, true);
  std::vector<std::string> facts;
  facts.push_back("file size: " + std::to_string(fileSize));

  if (fileSize == 0) {
    // What a storage that never committed anything leaves: a valid, empty datafile.
    facts.push_back("format: empty file (a storage that never committed)");
    if (info)
      for (const std::string& fact : facts) printf("%s\n", fact.c_str());
    else
      printf("%s: sound (empty)\n", name);
    return 0;
  }
  const int physicalEnd = strategy.EndOfData(fileSize);
  if (physicalEnd < 0) {
    if (info) {
      for (const std::string& fact : facts) printf("%s\n", fact.c_str());
      printf("format: no datafile found\n");
    } else {
      printf("problem: no datafile: no header and tails where a reader looks for them\n");
      printf("%s: damaged (1 problem)\n", name);
    }
    return 1;
  }
  const int base = strategy.BaseOffset();
  const int dataEnd = physicalEnd - base;
  const t7_byte* data = strategy.MapStart();
  if (data == 0 || strategy.MappedLength() < dataEnd) {
    fprintf(stderr, "dvcheck: cannot map %s\n", name);
    return 2;
  }
  c7_FileMark header;
  memcpy(header.Data(), data, c7_FileMark::kSize);
  const bool littleEndian = header.Data()[0] == 'J';
  const bool old = strategy.RootLength() <= 0;
  if (!old && dataEnd < c7_FileMark::kSize + c7_FileMark::kTailsSize) {
    fprintf(stderr, "dvcheck: %s: a datafile of %d bytes cannot hold its marks\n", name,
            dataEnd);
    return 2;
  }
  facts.push_back("datafile: " + std::to_string(dataEnd) + " bytes at offset " +
                  std::to_string(base));
  facts.push_back(std::string("format: ") +
                  (old ? "old (read only; a commit rewrites it)" : "current"));
  facts.push_back(std::string("byte order: ") +
                  (littleEndian ? "little-endian (J L)" : "big-endian (L J)"));
  if (physicalEnd < fileSize)
    check.notes.push_back(
        std::to_string(fileSize - physicalEnd) +
        " bytes after the datafile's end (an unfinished commit, or other data)");

  Checker walk(data, dataEnd, littleEndian);
  walk.notes = check.notes;
  walk.claims.push_back({0, c7_FileMark::kSize, "header"});
  const int rootPos = strategy.RootPosition();
  const int rootLen = strategy.RootLength();
  std::string description;
  if (old) {
    // A stream of values from the header's root position: one ignored, the description,
    // then the column locations.  The stream has no length of its own: it ends where the
    // walk stops.
    facts.push_back("root structure: a stream at " + std::to_string(rootPos));
    const t7_byte* p = data + rootPos;
    const t7_byte* limit = data + dataEnd;
    int ignored, length;
    if (rootPos < c7_FileMark::kSize || rootPos >= dataEnd) {
      walk.Problem("header: the structure stream's position " + std::to_string(rootPos) +
                   " lies outside the data area [8, " + std::to_string(dataEnd) + ")");
      p = limit = data + c7_FileMark::kSize;
    } else if (!c7_Column::PullValue(p, limit, ignored) ||
               !c7_Column::PullValue(p, limit, length) || length < 0 || length > limit - p) {
      walk.Problem("structure stream: its head is cut off");
    } else {
      description.assign((const char*)p, length);
      p += length;
      c7_Field* tree = f7_ParseStructure(description.c_str());
      if (tree->IsCut())
        walk.Problem("structure stream: the description nests deeper than " +
                     std::to_string(kMaxNesting) + " levels");
      walk.OldSequence(p, limit, *tree, 1, 0, "");
      delete tree;
    }
    if (p > data + c7_FileMark::kSize)
      walk.claims.push_back({rootPos, p - data, "structure stream"});
  } else {
    const int headerLength = header.Offset();
    facts.push_back("header length: " + std::to_string(headerLength));
    facts.push_back(
        std::string("last written in: ") +
        (headerLength == dataEnd
             ? "read-write mode (the last commit rewrote the header)"
             : "extend mode (the last commit was appended after the header's length)"));
    facts.push_back("root structure: " + std::to_string(rootLen) + " bytes at " +
                    std::to_string(rootPos));

    // The live tails: the skip tail's offset leads back to the header.
    c7_FileMark skip;
    memcpy(skip.Data(), data + dataEnd - c7_FileMark::kTailsSize, c7_FileMark::kSize);
    if (!skip.IsSkipTail() || skip.Offset() != dataEnd - c7_FileMark::kTailsSize)
      walk.Problem("skip tail at " + std::to_string(dataEnd - c7_FileMark::kTailsSize) +
                   " does not lead back to the header");
    walk.claims.push_back({dataEnd - c7_FileMark::kTailsSize, dataEnd, "tails"});
    if (headerLength > dataEnd)
      walk.Problem("header length " + std::to_string(headerLength) +
                   " is past the data's end " + std::to_string(dataEnd));

    // The root: one row, a description that parses whole, then its columns.
    if (walk.Claim("root structure", rootLen, rootPos)) {
      const t7_byte* p = data + rootPos;
      const t7_byte* limit = p + rootLen;
      c7_SequenceHead head;
      if (!head.Pull(p, limit, true)) {
        walk.Problem("root structure: its head is cut off");
      } else {
        if (head.description != 0)
          description.assign((const char*)head.description, head.descriptionLength);
        c7_Field* tree = f7_ParseStructure(description.c_str());
        if (tree->IsCut())
          walk.Problem("root structure: the description nests deeper than " +
                       std::to_string(kMaxNesting) + " levels");
        if (head.rows != 1)
          walk.Problem("root structure: the root claims " + std::to_string(head.rows) +
                       " rows instead of 1");
        if (head.rows > 0 && walk.Sequence(p, limit, *tree, 1, 0, "") && p != limit)
          walk.Problem("root structure: " + std::to_string(limit - p) +
                       " bytes follow its last column reference");
        delete tree;
      }
    }
  }
  facts.push_back("structure: " + description);

  // No run may be claimed twice.
  std::sort(walk.claims.begin(), walk.claims.end(),
            [](const Run& a, const Run& b) { return a.from < b.from; });
  for (size_t i = 1; i < walk.claims.size(); ++i) {
    const Run& prev = walk.claims[i - 1];
    const Run& next = walk.claims[i];
    if (next.from < prev.to)
      walk.Problem(next.owner + " " + Range(next.from, next.to) + " overlaps " + prev.owner +
                   " " + Range(prev.from, prev.to));
  }

  // What nothing claims is free; the engine must derive the same free list when it loads
  // the file for writing, or its next commit would overwrite live bytes.
  std::vector<std::pair<long long, long long>> gaps = Gaps(walk.claims, dataEnd);
  long long freeBytes = 0;
  for (const auto& gap : gaps) freeBytes += gap.second - gap.first;
  facts.push_back("columns: " + std::to_string(walk.Columns()));
  facts.push_back("used bytes: " + std::to_string(dataEnd - freeBytes));
  facts.push_back("free space: " + std::to_string(freeBytes) + " bytes in " +
                  std::to_string(gaps.size()) + " blocks");

  if (walk.problems.empty() && !old) {
    c7_FileStrategy loader;
    c7_DWordArray bounds;
    bool loaded = loader.DataOpen(name, 0) && loader.IsValid();
    if (loaded) {
      // Read-write mode keeps the allocator; nothing is committed (auto-commit is off).
      c7_Storage storage(loader, false, kModeReadWrite);
      TouchAll(storage, 0);
      loaded = storage.FreeBounds(bounds);
    }
    if (!loaded || bounds.GetSize() < 2) {
      walk.Problem("free list: the engine cannot load the file for writing");
    } else {
      // bounds: 0, each free block's start and end, the end of the used space.  The
      // tails are reserved by the next commit, not by loading.
      long long usedEnd = bounds.GetAt(bounds.GetSize() - 1);
      std::vector<std::pair<long long, long long>> engineFree;
      for (int i = 1; i + 2 < bounds.GetSize(); i += 2)
        engineFree.push_back({bounds.GetAt(i), bounds.GetAt(i + 1)});
      std::vector<std::pair<long long, long long>> expected;
      for (const auto& gap : Gaps(walk.claims, dataEnd - c7_FileMark::kTailsSize))
        if (gap.second < usedEnd) expected.push_back(gap);
      if (engineFree != expected || usedEnd > dataEnd - c7_FileMark::kTailsSize) {
        for (const auto& block : engineFree)
          for (const Run& claim : walk.claims)
            if (claim.from < block.second && block.first < claim.to)
              walk.Problem("free list: " + Range(block.first, block.second) +
                           " counts as free but holds " + claim.owner);
        if (walk.problems.empty())
          walk.notes.push_back(
              "free list: the engine keeps " + std::to_string(engineFree.size()) +
              " free blocks where nothing claims " + std::to_string(expected.size()));
      }
    }
  }

  if (info) {
    for (const std::string& fact : facts) printf("%s\n", fact.c_str());
    for (const std::string& note : walk.notes) printf("note: %s\n", note.c_str());
    for (const std::string& problem : walk.problems) printf("problem: %s\n", problem.c_str());
    return walk.problems.empty() ? 0 : 1;
  }
  for (const std::string& note : walk.notes) printf("note: %s\n", note.c_str());
  for (const std::string& problem : walk.problems) printf("problem: %s\n", problem.c_str());
  if (walk.problems.empty()) {
    printf("%s: sound (%d columns, %lld bytes free)\n", name, walk.Columns(), freeBytes);
    return 0;
  }
  size_t count = std::min(walk.problems.size(), (size_t)100);
  printf("%s: damaged (%zu problem%s)\n", name, count, count == 1 ? "" : "s");
  return 1;
}

// mem_strategy.h -- an in-memory datafile for engine tests.
//
// MemStrategy keeps the "file" in a byte vector and, like the file strategy, offers a
// read-only memory image of it.  The image is a snapshot taken by Map() (and rebuilt by
// ResetFileMapping and by DataCommit with a positive limit, as a file strategy rebuilds
// its mapping): writes change the file bytes only, so a test can check that the mapped
// bytes columns point into stay unchanged.  Every rebuild allocates a new image and frees
// the old one, so a column that still points into a replaced image shows up under the
// address sanitizer.
//
// Positions given to DataRead and DataWrite are relative to the base offset, as for every
// strategy.  Faults can be injected (short reads from some offset on, failing writes after
// some count, failing flushes), and every write and flush is logged in order, so that
// crash tests can replay any prefix of a commit.

#ifndef DV7_TESTS_MEM_STRATEGY_H
#define DV7_TESTS_MEM_STRATEGY_H

#include <vector>

#include "dv7.h"

namespace dv7test {

class MemStrategy : public c7_Strategy {
 public:
  typedef std::vector<t7_byte> Bytes;

  // One logged operation: a write of bytes at position, or a DataCommit(limit).
  struct Op {
    enum Kind { kWrite, kCommit } kind;
    int position;  // kWrite: relative to the base offset at the time of the write
    int limit;     // kCommit
    Bytes bytes;   // kWrite
  };

  // An empty file, not mapped.
  MemStrategy();
  // A file holding a copy of size bytes; mapped at once when map is true (and the file
  // is not empty).
  MemStrategy(const void* data, int size, bool map = true);
  ~MemStrategy() override;

  bool IsValid() const override { return _valid; }
  // Copies what the file holds from position on (stopping at a short-read point set
  // with FailReadsFrom); returns the count, or -1 for a negative position or length.
  int DataRead(int position, void* buffer, int length) override;
  // Stores the bytes, growing the file with zeros as needed; when writes are set to
  // fail, stores nothing and sets the failure indicator.
  void DataWrite(int position, const void* buffer, int length) override;
  // Logs the flush; a failing flush sets the failure indicator; otherwise a positive
  // limit rebuilds the image (when mapping is enabled).
  void DataCommit(int limit) override;
  // Drops the image and, when mapping is enabled and the file is not empty, takes a new
  // snapshot of the whole file.
  void ResetFileMapping() override;
  // The physical file size.
  int FileSize() override { return (int)_file.size(); }

  // The file bytes, physical (from offset 0, not from the base offset).
  Bytes& File() { return _file; }
  const Bytes& File() const { return _file; }
  // The current image (empty when unmapped).
  const Bytes& Image() const { return _image; }

  // Takes a snapshot of the file as the image; mapping start and mapped length follow
  // the base offset.  An empty file is not mapped.
  void Map();
  // Drops the image (mapping start null, mapped length 0).
  void Unmap();
  // Whether ResetFileMapping and DataCommit map the file (on by default); off behaves
  // like a file whose mmap failed.
  void EnableMapping(bool on) { _mapEnabled = on; }

  void SetValid(bool valid) { _valid = valid; }

  // Fault injection.  FailReadsFrom: reads stop short at that physical offset (-1: never).
  // FailWritesAfter: after that many more successful writes every write fails (-1: never).
  // FailFlushes: every DataCommit fails.
  void FailReadsFrom(long long physical) { _readLimit = physical; }
  void FailWritesAfter(int count) { _writesLeft = count; }
  void FailFlushes(bool on) { _failFlush = on; }

  // Successful writes and every flush, in order.
  const std::vector<Op>& Log() const { return _log; }
  void ClearLog() { _log.clear(); }
  // DataRead and DataWrite calls so far, failed ones included.
  int ReadCount() const { return _reads; }
  int WriteCount() const { return _writes; }

 private:
  MemStrategy(const MemStrategy&);
  MemStrategy& operator=(const MemStrategy&);

  Bytes _file;
  Bytes _image;
  std::vector<Op> _log;
  bool _valid;
  bool _mapEnabled;
  bool _failFlush;
  long long _readLimit;
  int _writesLeft;
  int _reads;
  int _writes;
};

}  // namespace dv7test

#endif  // DV7_TESTS_MEM_STRATEGY_H

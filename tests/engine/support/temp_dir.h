// temp_dir.h -- the one per-test temporary directory of the engine tests.

#ifndef DV7_TESTS_TEMP_DIR_H
#define DV7_TESTS_TEMP_DIR_H

#include <string>

namespace dv7test {

// A fresh directory for the files of one test, removed with everything in it when the
// object goes.
//
// It is made with a unique name under $TMPDIR, or under /tmp when TMPDIR is unset or
// empty.  When it cannot be made, the running test fails and stops there: the constructor
// throws, which the test runner reports as a failure of that test.  So a test never goes
// on with a path outside a directory of its own, and the destructor, which runs only for a
// directory this object made, never removes anything else.  Removal does not follow
// symbolic links and does not cross into another file system.
class TempDir {
 public:
  TempDir();
  ~TempDir();

  // The directory's path, without a trailing slash.
  const std::string& Path() const { return path_; }
  // The path of name inside the directory (the file itself is not made).
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path_;  // invariant: a directory this object made, not yet removed
};

}  // namespace dv7test

#endif  // DV7_TESTS_TEMP_DIR_H

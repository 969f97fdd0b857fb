// Tests of the per-test temporary directory: where it is made, that a failure to make it
// fails the test instead of falling back to a shared directory, and that removal takes
// only what is below the directory it made.

#include "support/temp_dir.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "gtest/gtest.h"

namespace {

using dv7test::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fputs("x", f);
  ASSERT_EQ(fclose(f), 0);
}

// Sets TMPDIR for one scope and puts back what was there.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    const char* old = getenv("TMPDIR");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (hadOld_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool hadOld_;
  std::string old_;
};

TEST(TempDir, IsMadeUnderTmpdirAndRemovesOnlyWhatIsBelowIt) {
  TempDir parent;
  std::string sibling = parent.File("sibling.dat");
  std::string outside = parent.File("outside.dat");
  Touch(sibling);
  Touch(outside);
  std::string made;
  {
    ScopedTmpdir env(parent.Path() + "/");
    TempDir dir;
    made = dir.Path();
    EXPECT_EQ(made.rfind(parent.Path() + "/", 0), 0u) << made;
    EXPECT_EQ(made.find("//"), std::string::npos) << made;
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
    Touch(dir.File("sub/inner.dat"));
    Touch(dir.File("top.dat"));
    // A link out of the directory goes with it; what it points at stays.
    ASSERT_EQ(symlink(outside.c_str(), dir.File("link").c_str()), 0);
    ASSERT_EQ(symlink(parent.Path().c_str(), dir.File("dirlink").c_str()), 0);
  }
  EXPECT_FALSE(Exists(made));
  EXPECT_TRUE(Exists(sibling));
  EXPECT_TRUE(Exists(outside));
}

TEST(TempDir, FailsInsteadOfFallingBackWhenItCannotMakeTheDirectory) {
  TempDir parent;
  std::string keep = parent.File("keep.dat");
  Touch(keep);
  {
    ScopedTmpdir env(parent.File("missing"));
    EXPECT_THROW(TempDir(), std::runtime_error);
  }
  EXPECT_TRUE(Exists(keep));
  EXPECT_TRUE(Exists(parent.Path()));
}

TEST(TempDir, EachObjectGetsADirectoryOfItsOwn) {
  TempDir one, two;
  EXPECT_NE(one.Path(), two.Path());
  struct stat st;
  ASSERT_EQ(stat(one.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace

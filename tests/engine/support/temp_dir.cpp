// temp_dir.cpp -- the per-test temporary directory.

#include "temp_dir.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>
#include <vector>

#include "gtest/gtest.h"

namespace dv7test {

namespace {

// Where temporary directories go: $TMPDIR when it is set to something, else /tmp.
std::string TempRoot() {
  const char* env = getenv("TMPDIR");
  std::string root = env != nullptr && env[0] != '\0' ? env : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Removes one entry; nftw visits a directory's contents before the directory itself.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path) == 0 ? 0 : errno;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = TempRoot() + "/dv7test.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory " + pattern + ": " +
                             strerror(errno));
  }
  path_ = name.data();
}

TempDir::~TempDir() {
  int rc = nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  if (rc != 0) {
    ADD_FAILURE() << "cannot remove the temporary directory " << path_ << ": "
                  << (rc > 0 ? strerror(rc) : strerror(errno));
  }
}

}  // namespace dv7test

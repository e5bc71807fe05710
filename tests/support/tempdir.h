// Temporary directories for tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testsupport {

// TempDir makes a fresh directory under $TMPDIR (or /tmp) and removes it,
// with everything in it, when destroyed. Failures are reported to the
// running test with ADD_FAILURE. Not copyable; one thread at a time.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }

  // Join returns the path of name inside the directory.
  std::string Join(std::string_view name) const;

  // WriteFile writes content, byte for byte, to the file name inside the
  // directory (replacing it) and returns the file's path.
  std::string WriteFile(std::string_view name, std::string_view content) const;

 private:
  std::string path;
};

// TempDirTest gives each test its own directory, removed after the test.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace testsupport

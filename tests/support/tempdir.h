// A temporary directory for each test.
#pragma once

#include <gtest/gtest.h>

#include "support/files.h"

namespace testsupport {

// TempDirTest gives each test its own directory, removed after the test
// (once the derived fixture's members, which may still use it, are gone);
// a directory that cannot be removed fails the test.
class TempDirTest : public ::testing::Test {
 protected:
  ~TempDirTest() override {
    if (base::Error err = dir.Remove()) ADD_FAILURE() << err.Text();
  }

  TempDir dir;
};

}  // namespace testsupport

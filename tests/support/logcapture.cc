/*
 * Points this process's log output at a new temporary file for the object's lifetime and restores
 * the previous descriptor afterwards. Text rereads the whole file on each call, so Count and
 * WaitFor always see everything logged so far.
 */
#include "logcapture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "wait.h"

namespace testsupport {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/log_capture.XXXXXX";
  fd = mkostemp(tmpl, O_CLOEXEC);
  EXPECT_GE(fd, 0);
  path = tmpl;
  old = base::SetLogFd(fd);
}

LogCapture::~LogCapture() {
  base::SetLogFd(old);
  close(fd);
  unlink(path.c_str());
}

std::string LogCapture::Text() const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int LogCapture::Count(std::string_view needle) const {
  std::string text = Text();
  int n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

bool LogCapture::WaitFor(std::string_view needle) const {
  return WaitUntil([&] { return Count(needle) > 0; });
}

}  // namespace testsupport

// LogCapture sends this process's log lines to a temporary file while it
// lives, so a test can read what was logged.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  // Count counts the occurrences of needle in the log.
  int Count(std::string_view needle) const;
  // WaitFor waits (bounded) until needle has been logged.
  bool WaitFor(std::string_view needle) const;

 private:
  int fd = -1;
  int old = 2;
  std::string path;
};

}  // namespace testsupport

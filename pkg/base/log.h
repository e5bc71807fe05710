// The process's output: log lines on standard error and plain lines on
// standard output, each written with one write(2) and never buffered.
//
// A log line is "YYYY/MM/DD HH:MM:SS " (local time), the message, and a
// newline unless the message already ends with one. All threads share one
// lock around the write, so lines never mix.
#pragma once

#include <string_view>

#include "format.h"

namespace base {

// WriteAll writes all of data to fd, going on after short counts and EINTR;
// other failures are ignored, as there is nowhere left to report them.
void WriteAll(int fd, std::string_view data);

// LogLine writes msg as one log line.
void LogLine(std::string_view msg);

template <typename... Args>
void Logf(std::string_view fmt, const Args&... args) {
  LogLine(Sprintf(fmt, args...));
}

// FatalLine writes msg as a log line and ends the process with status 1 at
// once: no destructors, no atexit handlers, no waiting for other threads.
[[noreturn]] void FatalLine(std::string_view msg);

template <typename... Args>
[[noreturn]] void Fatalf(std::string_view fmt, const Args&... args) {
  FatalLine(Sprintf(fmt, args...));
}

// Printf writes the formatted text to standard output in one write.
template <typename... Args>
void Printf(std::string_view fmt, const Args&... args) {
  WriteAll(1, Sprintf(fmt, args...));
}

// SetLogFd sends later log lines to fd instead of standard error and returns
// the previous descriptor. Tests use it to capture the log.
int SetLogFd(int fd);

// LogPrefix returns the time prefix for the given seconds since the epoch.
std::string LogPrefix(long long epochSeconds);

}  // namespace base

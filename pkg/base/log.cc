#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "fd.h"

namespace base {
namespace {

// Never destroyed: detached threads may log while the process exits.
std::mutex& LogMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

int logFd = 2;  // guarded by LogMutex()

}  // namespace

std::string LogPrefix(long long epochSeconds) {
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void WriteAll(int fd, std::string_view data) { (void)WriteFull(fd, data); }

void LogLine(std::string_view msg) {
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { tzset(); });
  std::string line = LogPrefix(static_cast<long long>(time(nullptr)));
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  std::lock_guard lock(LogMutex());
  WriteAll(logFd, line);
}

void FatalLine(std::string_view msg) {
  LogLine(msg);
  _exit(1);
}

int SetLogFd(int fd) {
  std::lock_guard lock(LogMutex());
  int old = logFd;
  logFd = fd;
  return old;
}

}  // namespace base

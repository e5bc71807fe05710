#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "fd.h"
#include "linelimit.h"

namespace base {
namespace {

using Clock = LineLimit::Clock;

// Never destroyed: detached threads may log while the process exits.
std::mutex& LogMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

int logFd = 2;  // guarded by LogMutex()

// The limit on repeatable lines; guarded by LogMutex(), never destroyed.
LineLimit& Limit() {
  static LineLimit* limit = new LineLimit;
  return *limit;
}

// Signalled, under LogMutex(), when a kind starts holding lines back, so
// that RunLogSummaries learns of a summary to come.
std::condition_variable& HeldBack() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// Line is msg with the time prefix and a newline unless it has one.
std::string Line(std::string_view msg) {
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { tzset(); });
  std::string line = LogPrefix(static_cast<long long>(time(nullptr)));
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  return line;
}

// WriteSummaries writes the summaries due at now. Requires LogMutex().
void WriteSummaries(Clock::time_point now) {
  while (std::optional<LineLimit::Summary> s = Limit().NextDue(now)) {
    WriteAll(logFd, Line(Sprintf("Suppressed %d more lines like: %s", s->held, s->first)));
  }
}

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
  const std::string line = Line(msg);
  std::lock_guard lock(LogMutex());
  // A summary whose second is over comes before any later line.
  if (Limit().Holding()) WriteSummaries(Clock::now());
  WriteAll(logFd, line);
}

void LimitedLine(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(LogMutex());
    WriteSummaries(now);
    const LineLimit::Verdict v = Limit().Admit(fmt, now);
    if (!v.write) {
      if (v.keep != nullptr) {
        AppendFormat(*v.keep, fmt, args);
        HeldBack().notify_one();
      }
      return;
    }
  }
  std::string msg;
  AppendFormat(msg, fmt, args);
  LogLine(msg);
}

void RunLogSummaries() {
  std::unique_lock lock(LogMutex());
  for (;;) {
    const std::optional<Clock::time_point> due = Limit().Deadline();
    if (!due) {
      HeldBack().wait(lock);
    } else if (HeldBack().wait_until(lock, *due) == std::cv_status::timeout) {
      WriteSummaries(Clock::now());
    }
  }
}

void FlushLogSummaries() {
  std::lock_guard lock(LogMutex());
  WriteSummaries(Clock::time_point::max());
}

void FatalLine(std::string_view msg) {
  // The process ends now: what was held back is summed up first.
  FlushLogSummaries();
  LogLine(msg);
  _exit(1);
}

int SetLogFd(int fd) {
  std::lock_guard lock(LogMutex());
  WriteSummaries(Clock::time_point::max());
  Limit() = LineLimit();
  int old = logFd;
  logFd = fd;
  return old;
}

}  // namespace base

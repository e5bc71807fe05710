#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "fd.h"
#include "linelimit.h"
#include "mutex.h"

namespace base {
namespace {

using Clock = LineLimit::Clock;

// What every thread's log lines share. Never destroyed: detached threads
// may log while the process exits.
struct LogState {
  Mutex mu;  // one line at a time
  // Signalled when a kind starts holding lines back, so that
  // RunLogSummaries learns of a summary to come.
  CondVar heldBack;
  int fd GUARDED_BY(mu) = 2;
  LineLimit limit GUARDED_BY(mu);  // the limit on repeatable lines

  // WriteSummaries writes the summaries due at now.
  void WriteSummaries(Clock::time_point now) REQUIRES(mu);
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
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

void LogState::WriteSummaries(Clock::time_point now) {
  while (std::optional<LineLimit::Summary> s = limit.NextDue(now)) {
    WriteAll(fd, Line(Sprintf("Suppressed %d more lines like: %s", s->held, s->first)));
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
  LogState& log = State();
  MutexLock lock(log.mu);
  // A summary whose second is over comes before any later line.
  if (log.limit.Holding()) log.WriteSummaries(Clock::now());
  WriteAll(log.fd, line);
}

void LimitedLine(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const Clock::time_point now = Clock::now();
  {
    LogState& log = State();
    MutexLock lock(log.mu);
    log.WriteSummaries(now);
    const LineLimit::Verdict v = log.limit.Admit(fmt, now);
    if (!v.write) {
      if (v.keep != nullptr) {
        AppendFormat(*v.keep, fmt, args);
        log.heldBack.NotifyOne();
      }
      return;
    }
  }
  std::string msg;
  AppendFormat(msg, fmt, args);
  LogLine(msg);
}

void RunLogSummaries() {
  LogState& log = State();
  MutexLock lock(log.mu);
  for (;;) {
    const std::optional<Clock::time_point> due = log.limit.Deadline();
    if (!due) {
      log.heldBack.Wait(log.mu);
    } else if (!log.heldBack.WaitUntil(log.mu, *due)) {
      log.WriteSummaries(Clock::now());
    }
  }
}

void FlushLogSummaries() {
  LogState& log = State();
  MutexLock lock(log.mu);
  log.WriteSummaries(Clock::time_point::max());
}

void FatalLine(std::string_view msg) {
  // The process ends now: what was held back is summed up first.
  FlushLogSummaries();
  LogLine(msg);
  _exit(1);
}

int SetLogFd(int fd) {
  LogState& log = State();
  MutexLock lock(log.mu);
  log.WriteSummaries(Clock::time_point::max());
  log.limit = LineLimit();
  int old = log.fd;
  log.fd = fd;
  return old;
}

}  // namespace base

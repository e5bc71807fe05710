// The process's output: log lines on standard error and plain lines on
// standard output, each written with one write(2) and never buffered.
//
// A log line is "YYYY/MM/DD HH:MM:SS " (local time), the message, and a
// newline unless the message already ends with one. All threads share one
// lock around the write, so lines never mix.
//
// Lines that input from outside can repeat without bound (parse errors,
// failed sends) go through LimitedLogf instead of Logf: at most 10 of a kind
// are written in a second, and one summary line stands for the rest.
#pragma once

#include <initializer_list>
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

// LimitedLogf writes a line that input from outside can repeat without
// bound. Its kind is fmt itself: lines with the same format share one
// budget, whichever call site writes them. The first 10 lines of a kind in
// a second are written exactly as Logf writes them; the rest of that
// second's are counted and not formatted, except the first of them, whose
// text is kept for the summary that stands for them all:
// "Suppressed N more lines like: TEXT". The summary is written once the
// second is over: before the next log line of any kind, or by
// RunLogSummaries within the next second, or by FlushLogSummaries.
//
// A line held back costs no lock beyond the log's own and no allocation.
void LimitedLine(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
void LimitedLogf(std::string_view fmt, const Args&... args) {
  LimitedLine(fmt, {FormatArg(args)...});
}

// RunLogSummaries writes each summary whose second is over when no other
// log line has brought it out first. It never returns: run it on a thread
// of its own. It sleeps, without a time-out, while no line is held back.
[[noreturn]] void RunLogSummaries();

// FlushLogSummaries writes the summaries of every line held back so far,
// whether its second is over or not: for the end of the process.
void FlushLogSummaries();

// FatalLine writes msg as a log line, after the summaries of lines held
// back, and ends the process with status 1 at once: no destructors, no
// atexit handlers, no waiting for other threads.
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
// the previous descriptor. Tests use it to capture the log. Summaries of
// lines held back so far go to the previous descriptor, and the limit of
// LimitedLogf starts afresh for the new one.
int SetLogFd(int fd);

// LogPrefix returns the time prefix for the given seconds since the epoch.
std::string LogPrefix(long long epochSeconds);

}  // namespace base

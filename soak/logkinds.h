// The bridge's output lines grouped by kind: each line reduced to its
// shape, without the time prefix, with every number and every path replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

// LogShape returns the shape of one line: "2026/01/02 03:04:05 Serial port
// /tmp/x/device is back" becomes "Serial port PATH is back"; runs of digits
// become N; control bytes are shown as \xNN.
std::string LogShape(std::string_view line);

struct LogKind {
  std::string where;  // "log" (standard error) or "stdout"
  std::string shape;
  int count = 0;
};

// CountLogKinds counts the lines of the bridge's standard output and
// standard error by shape, in the order each shape first appeared, the
// log's first.
std::vector<LogKind> CountLogKinds(std::string_view out, std::string_view log);

// The bridge writes at most this many lines of a limited kind in a second;
// a summary, "Suppressed N more lines like: TEXT", stands for the rest of
// that second's.
inline constexpr int kLinesPerSecond = 10;

// LimitedKind returns the kind of a log message (without its time prefix)
// when the log's limit holds that kind: the text before its first ": ",
// such as "Error parsing serial data". Empty for every other line,
// summaries included.
std::string_view LimitedKind(std::string_view message);

// LogMessage is a log line without its time prefix.
std::string_view LogMessage(std::string_view line);

// SplitLines cuts text into its lines, without their line ends; a last line
// without one is a line too.
std::vector<std::string> SplitLines(std::string_view text);

// LeadingNumber reads the whole number that text begins with: its value and
// how many digits it has (0: text does not begin with one).
struct LeadingDigits {
  uint64_t value = 0;
  size_t digits = 0;
};
LeadingDigits LeadingNumber(std::string_view text);

// LogSecond reads a line's time prefix as a count of seconds, for
// differences between lines; none when the line has no such prefix.
std::optional<int64_t> LogSecond(std::string_view line);

// The lines of one limited kind in a stretch of the log.
struct LimitedLines {
  std::string kind;
  int written = 0;          // lines of the kind
  int summaries = 0;        // summaries for the kind
  uint64_t suppressed = 0;  // the lines the summaries stand for
  int seconds = 0;          // seconds on the clock from the first line written to the last, both counted
};

// TallyLimited counts the limited kinds among lines (whole log lines, time
// prefix included), each kind in the order it first appeared.
std::vector<LimitedLines> TallyLimited(const std::vector<std::string>& lines);

// LimitProblems says where the lines of a kind break the limit. A kind's
// second starts with its first line and its lines come at least a second
// apart in starts, so within lines that span S seconds on the clock the
// limit allows at most S+1 of its seconds: kLinesPerSecond*(S+1) lines and
// S+1 summaries (a line whose stamp was taken a moment off its admission
// costs the bound nothing).
std::vector<std::string> LimitProblems(const LimitedLines& l);

}  // namespace soak

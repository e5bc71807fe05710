/*
 * Turns the bridge's log and stdout lines into shapes that can be counted, and checks the
 * rate-limited error kinds against the log's limit. LogShape drops a leading timestamp and
 * replaces paths, digit runs and control bytes, so lines that differ only in these fall together;
 * CountLogKinds counts lines by source and shape. TallyLimited walks the lines once, counting each
 * limited kind's written lines, the summary lines standing for held-back ones, and the seconds
 * from first to last written. LimitProblems then weighs each tally against kLinesPerSecond.
 */
#include "logkinds.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "base/format.h"

namespace soak {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// TimePrefixSize is the size of a leading "YYYY/MM/DD HH:MM:SS ", or 0.
size_t TimePrefixSize(std::string_view line) {
  // Each 'd' stands for a digit and every other character must match exactly; a short line or any
  // mismatch gives 0, so the whole line is kept.
  constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kForm.size()) return 0;
  for (size_t i = 0; i < kForm.size(); i++) {
    if (kForm[i] == 'd' ? !Digit(line[i]) : line[i] != kForm[i]) return 0;
  }
  return kForm.size();
}

// A path starts with a slash at the start of a word and runs to a space,
// a closing bracket or a separator.
bool EndsPath(char c) { return c == ' ' || c == ')' || c == ',' || c == ';' || c == ':' || c == '"'; }

}  // namespace

std::string LogShape(std::string_view line) {
  line.remove_prefix(TimePrefixSize(line));
  std::string shape;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    // A slash starts a path only at the line's start or after a space, '(' or '"', so "1/2" keeps
    // its slash. The character ending the path is kept, so "port /dev/ttyUSB0 went away" becomes
    // "port PATH went away".
    if (c == '/' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '(' || line[i - 1] == '"')) {
      while (i < line.size() && !EndsPath(line[i])) i++;
      shape += "PATH";
    } else if (Digit(c)) {
      while (i < line.size() && Digit(line[i])) i++;
      shape += 'N';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // Control bytes and DEL are written as \xNN, which keeps a shape on one printable line; the
      // buffer holds the four characters and the terminator.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      shape += buf;
      i++;
    } else {
      shape += c;
      i++;
    }
  }
  return shape;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  // A final newline gives no empty last line, because the loop stops at the text's end; an empty
  // line between two newlines is still returned.
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(at, end - at));
  }
  return lines;
}

LeadingDigits LeadingNumber(std::string_view text) {
  LeadingDigits n;
  // digits is how many characters were read: 0, with value 0, when the text does not start with a
  // digit.
  for (; n.digits < text.size() && Digit(text[n.digits]); n.digits++) {
    n.value = n.value * 10 + static_cast<uint64_t>(text[n.digits] - '0');
  }
  return n;
}

std::vector<LogKind> CountLogKinds(std::string_view out, std::string_view log) {
  std::vector<LogKind> kinds;
  auto add = [&kinds](std::string_view text, const char* where) {
    for (const std::string& line : SplitLines(text)) {
      if (line.empty()) continue;
      std::string shape = LogShape(line);
      // Kinds keep the order in which they were first seen, and the same shape in the log and in
      // stdout is counted as two kinds.
      auto it = std::find_if(kinds.begin(), kinds.end(),
                             [&](const LogKind& k) { return k.where == where && k.shape == shape; });
      if (it == kinds.end()) {
        kinds.push_back({where, std::move(shape), 1});
      } else {
        it->count++;
      }
    }
  };
  add(log, "log");
  add(out, "stdout");
  return kinds;
}

namespace {

constexpr std::string_view kLimitedKinds[] = {
    "Error parsing serial data",        "Error parsing UDP data",          "Failed to send serial data to UDP",
    "Failed to send raw data to serial", "Failed to write UDP data to pipe", "Error reading from UDP",
};
constexpr std::string_view kSummary = "Suppressed ";
constexpr std::string_view kSummaryLike = " more lines like: ";

// Reads n ASCII digits starting at position at; callers use it only after TimePrefixSize has
// checked that those are digits.
int Field(std::string_view line, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; i++) v = v * 10 + (line[i] - '0');
  return v;
}

// DaysFromCivil counts days from 1970-01-01 to a date of the Gregorian
// calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the year before, so a year runs from March and a leap
  // day falls at its end. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Summary reads a summary line's count and the kind it stands for.
std::optional<std::pair<uint64_t, std::string_view>> Summary(std::string_view message) {
  if (!message.starts_with(kSummary)) return std::nullopt;
  const size_t like = message.find(kSummaryLike);
  if (like == std::string_view::npos) return std::nullopt;
  const LeadingDigits n = LeadingNumber(message.substr(kSummary.size()));
  // The count must run right up to " more lines like: ", so "Suppressed 12 more lines like: ..."
  // reads 12.
  if (kSummary.size() + n.digits != like) return std::nullopt;
  std::string_view kind = LimitedKind(message.substr(like + kSummaryLike.size()));
  if (kind.empty()) return std::nullopt;
  return std::pair{n.value, kind};
}

}  // namespace

std::string_view LimitedKind(std::string_view message) {
  for (std::string_view kind : kLimitedKinds) {
    // Requiring ": " after the kind stops a message whose words merely begin the same way from
    // matching.
    if (message.starts_with(kind) && message.substr(kind.size()).starts_with(": ")) return kind;
  }
  return {};
}

std::string_view LogMessage(std::string_view line) { return line.substr(TimePrefixSize(line)); }

std::optional<int64_t> LogSecond(std::string_view line) {
  if (TimePrefixSize(line) == 0) return std::nullopt;
  // The offsets follow kForm: year at 0, month 5, day 8, hour 11, minute 14, second 17.
  const int64_t days = DaysFromCivil(Field(line, 0, 4), Field(line, 5, 2), Field(line, 8, 2));
  return days * 86400 + Field(line, 11, 2) * 3600 + Field(line, 14, 2) * 60 + Field(line, 17, 2);
}

std::vector<LimitedLines> TallyLimited(const std::vector<std::string>& lines) {
  std::vector<LimitedLines> kinds;
  std::vector<std::pair<int64_t, int64_t>> spans;  // first and last second written, by kind
  auto of = [&](std::string_view kind) -> size_t {
    for (size_t i = 0; i < kinds.size(); i++) {
      if (kinds[i].kind == kind) return i;
    }
    kinds.push_back({std::string(kind)});
    spans.emplace_back(-1, -1);
    return kinds.size() - 1;
  };
  for (const std::string& line : lines) {
    const std::string_view message = LogMessage(line);
    // Summaries add to the held-back count but not to the written lines or the span of seconds.
    if (auto s = Summary(message)) {
      LimitedLines& k = kinds[of(s->second)];
      k.summaries++;
      k.suppressed += s->first;
      continue;
    }
    std::string_view kind = LimitedKind(message);
    if (kind.empty()) continue;
    const size_t i = of(kind);
    kinds[i].written++;
    if (std::optional<int64_t> sec = LogSecond(line)) {
      if (spans[i].first < 0) spans[i].first = *sec;
      spans[i].second = *sec;
    }
  }
  for (size_t i = 0; i < kinds.size(); i++) {
    // Both ends count, so lines at seconds 10 and 12 give 3; a kind with no timestamped line gives
    // 0.
    kinds[i].seconds = spans[i].first < 0 ? 0 : static_cast<int>(spans[i].second - spans[i].first + 1);
  }
  return kinds;
}

std::vector<std::string> LimitProblems(const LimitedLines& l) {
  std::vector<std::string> problems;
  // One second of slack: lines spread over 3 seconds may number 4*kLinesPerSecond, with at most 4
  // summaries.
  const int allowed = l.seconds + 1;
  if (l.written > kLinesPerSecond * allowed) {
    problems.push_back(base::Sprintf("%d lines \"%s: ...\" in %d s, over the limit's %d", l.written, l.kind,
                                     l.seconds, kLinesPerSecond * allowed));
  }
  if (l.summaries > allowed) {
    problems.push_back(base::Sprintf("%d summaries of \"%s: ...\" in %d s, more than %d", l.summaries, l.kind,
                                     l.seconds, allowed));
  }
  return problems;
}

}  // namespace soak

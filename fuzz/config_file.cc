// Fuzzes the configuration reader: the input becomes a file, which ReadFile
// loads by path (a file in memory, opened through /proc like any other),
// followed by the program's three look-ups. An input that starts with 0xFF
// instead builds a file around one line of 65,533 to 65,536 bytes, so that
// the limit on line length is reached without inputs that large.
// Properties:
//   - ReadFile succeeds, or fails with "key-value pair found outside of a
//     section: " and a trimmed name-value line of the file, or with "error
//     reading config file: " and an inner error ending in "token too long";
//     it fails with the latter exactly when a line over 65,535 bytes comes
//     before any misplaced name-value line;
//   - no look-up returns a value with white space at either end;
//   - GetInt succeeds exactly when the value is an optionally signed
//     decimal within the 32-bit range, and then gives that number; else it
//     fails with "invalid syntax" or "value out of range", as the form of
//     the value says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config/config.h"

namespace {

constexpr size_t kMaxLine = 65535;

// The UTF-8 forms of every character with the Unicode White_Space property.
constexpr std::string_view kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

bool HasSpaceAtAnEnd(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp) || s.ends_with(sp)) return true;
  }
  return false;
}

// FirstLongLine returns where the first line over kMaxLine bytes starts.
// Lines end at a line feed, which is not counted; a carriage return is.
std::optional<size_t> FirstLongLine(std::string_view file) {
  for (size_t start = 0; start < file.size();) {
    size_t lf = file.find('\n', start);
    size_t end = lf == std::string_view::npos ? file.size() : lf;
    if (end - start > kMaxLine) return start;
    start = end + 1;
  }
  return std::nullopt;
}

// Int32 reads an optional sign and one or more decimal digits; nullopt
// with outOfRange unset is a text of another form.
std::optional<int32_t> Int32(std::string_view s, bool& outOfRange) {
  outOfRange = false;
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size() - 1));  // leading zeros
  if (s.size() > 10) {
    outOfRange = true;
    return std::nullopt;
  }
  int64_t v = std::stoll(std::string(s));
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) {
    outOfRange = true;
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

void CheckReadError(const base::Error& err, std::string_view file) {
  if (!err) {
    FUZZ_CHECK(!FirstLongLine(file), "a line over the limit was read without error");
    return;
  }
  const std::string& text = err.Text();
  if (text.starts_with("error reading config file: ")) {
    FUZZ_CHECK(text.ends_with("token too long"), "unexpected read error: " + text);
    FUZZ_CHECK(FirstLongLine(file).has_value(), "\"token too long\" without a long line");
    return;
  }
  const std::string_view prefix = "key-value pair found outside of a section: ";
  FUZZ_CHECK(text.starts_with(prefix), "unexpected error: " + text);
  std::string_view line = std::string_view(text).substr(prefix.size());
  FUZZ_CHECK(!line.empty() && !HasSpaceAtAnEnd(line), "the misplaced line is not trimmed");
  FUZZ_CHECK(line.find('=') != std::string_view::npos, "the misplaced line has no \"=\"");
  FUZZ_CHECK(line[0] != ';' && line[0] != '#', "a comment line was taken as a name-value line");
  FUZZ_CHECK(!(line.size() >= 2 && line.front() == '[' && line.back() == ']'),
             "a section header was taken as a name-value line");
  size_t at = file.find(line);
  FUZZ_CHECK(at != std::string_view::npos, "the misplaced line is not in the file");
  std::optional<size_t> longLine = FirstLongLine(file);
  FUZZ_CHECK(!longLine || at + line.size() <= *longLine,
             "a line after one over the limit was read");
}

void CheckGetString(const config::Config& cfg, const std::string& section, const std::string& key) {
  auto [value, err] = cfg.GetString(section, key);
  if (err) {
    FUZZ_CHECK(value.empty(), "a failed look-up returned a value");
    FUZZ_CHECK(err.Text() == "section '" + section + "' not found" ||
                   err.Text() == "key '" + key + "' not found in section '" + section + "'",
               "unexpected look-up error: " + err.Text());
    return;
  }
  FUZZ_CHECK(!HasSpaceAtAnEnd(value), "a value with white space at an end: " + value);
}

void CheckGetInt(const config::Config& cfg) {
  auto [n, err] = cfg.GetInt("AMBE", "serialSpeed");
  auto [text, lookupErr] = cfg.GetString("AMBE", "serialSpeed");
  if (lookupErr) {
    FUZZ_CHECK(err.Text() == lookupErr.Text() && n == 0, "GetInt changed a look-up error");
    return;
  }
  bool outOfRange;
  std::optional<int32_t> want = Int32(text, outOfRange);
  if (want) {
    FUZZ_CHECK(!err, "GetInt refused " + text + ": " + err.Text());
    FUZZ_CHECK(n == *want, "GetInt gave another number for " + text);
    return;
  }
  FUZZ_CHECK(err && n == 0, "GetInt accepted " + text);
  const std::string prefix = "value '" + text + "' for 'AMBE.serialSpeed' is not a valid integer: ";
  FUZZ_CHECK(err.Text().starts_with(prefix), "unexpected GetInt error: " + err.Text());
  FUZZ_CHECK(err.Text().ends_with(outOfRange ? "value out of range" : "invalid syntax"),
             "GetInt gave the wrong reason: " + err.Text());
}

void CheckFile(fuzz::MemFile& mem, std::string_view file) {
  mem.Set(file);
  config::Config cfg = config::New();
  CheckReadError(cfg.ReadFile(mem.Path()), file);
  CheckGetString(cfg, "AMBE", "serialPort");
  CheckGetString(cfg, "AMBE", "serialSpeed");
  CheckGetInt(cfg);
  CheckGetString(cfg, "NETWORK", "port");
}

// LongLineFile builds, from a 0xFF-led input, a file with one line of
// 65,533 to 65,536 bytes of one filler, before or after the rest of the
// input, with or without a line feed after it.
std::string LongLineFile(std::string_view in) {
  static constexpr char kFill[] = {'x', ' ', '=', '\r', ';', '[', '\t', '0'};
  auto at = [&in](size_t i) { return i < in.size() ? static_cast<uint8_t>(in[i]) : 0; };
  std::string line(kMaxLine - 2 + at(1) % 4, kFill[at(2) % sizeof kFill]);
  const uint8_t flags = at(3);
  std::string_view rest = in.size() > 4 ? in.substr(4) : "";
  if (flags & 1) line += '\n';
  return flags & 2 ? line + std::string(rest) : std::string(rest) + line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile mem("config_file");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty() && static_cast<uint8_t>(in[0]) == 0xFF) {
    CheckFile(mem, LongLineFile(in));
  } else {
    CheckFile(mem, in);
  }
  bool outOfRange;
  if (size <= 24) {
    // The conversion alone, on any short text.
    auto [n, err] = config::ParseInt32(in);
    std::optional<int32_t> want = Int32(in, outOfRange);
    FUZZ_CHECK(want ? !err && n == *want : err && n == 0, "ParseInt32 disagrees on " + std::string(in));
  }
  return 0;
}

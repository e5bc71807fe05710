// The configuration file reader: a small INI-style file of "[section]"
// headers and "key = value" lines, loaded into memory and answered by
// typed look-ups.
//
//   config::Config cfg = config::New();
//   if (base::Error err = cfg.ReadFile("config.ini")) ...
//   auto [port, err] = cfg.GetString("NETWORK", "port");
//
// Lines are trimmed of Unicode white space; blank lines and lines that start
// with ";" or "#" are skipped; "[name]" opens (or reopens) a section, its
// name taken between the brackets untrimmed; the first "=" splits a line into
// a trimmed key and a trimmed value, the last line with a key wins; a
// name-value line outside every section (or in the section "[]") is an
// error; any other line is skipped. Names and values are bytes, compared
// exactly.
//
// Ownership: a Config owns its tables; look-ups return copies.
// Thread safety: none; one thread loads and reads a Config.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace config {

// The longest line that ReadFile accepts, in bytes, a carriage return before
// the line feed included and the line feed not counted.
inline constexpr size_t kMaxLineLength = 65535;

class Config {
 public:
  // ReadFile adds the sections and keys of the file at filename to what the
  // Config already holds. The file is read sequentially, one bounded buffer
  // at a time, and closed on every path. Errors:
  //   "failed to open config file: open NAME: <system message>"
  //   "key-value pair found outside of a section: <trimmed line>"
  //   "error reading config file: read NAME: <system message>"
  //   "error reading config file: token too long" (a line over
  //   kMaxLineLength bytes)
  // Lines stored before an error stay.
  [[nodiscard]] base::Error ReadFile(const std::string& filename);

  // GetString returns a copy of the value of key in section. Errors:
  //   "section 'S' not found", "key 'K' not found in section 'S'".
  [[nodiscard]] base::Result<std::string> GetString(std::string_view section,
                                                    std::string_view key) const;

  // GetInt returns the value of key in section as a signed 32-bit integer:
  // an optional sign and one or more decimal digits, nothing else. Errors:
  // those of GetString, unchanged, and
  //   "value 'V' for 'S.K' is not a valid integer: integer conversion:
  //   parsing \"V\": invalid syntax" (or "...: value out of range").
  [[nodiscard]] base::Result<int32_t> GetInt(std::string_view section, std::string_view key) const;

  // Keys returns the keys of section in byte order; none when there is no
  // such section.
  std::vector<std::string> Keys(std::string_view section) const;

 private:
  friend Config New();
  Config() = default;

  base::Error readLines(int fd, const std::string& filename);
  base::Error addLine(std::string_view line, std::string& currentSection);

  using Section = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Section, std::less<>> sections;
};

// New returns a Config with no sections.
Config New();

// ParseInt32 converts text of the form GetInt accepts. Its errors are the
// conversion errors that GetInt wraps.
base::Result<int32_t> ParseInt32(std::string_view s);

}  // namespace config

#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace config {
namespace {

// LineScanner splits what a descriptor yields into lines through one buffer
// of fixed size, so that an endless line (a device node, a huge file) ends in
// an error after one buffer's worth instead of exhausting memory.
class LineScanner {
 public:
  LineScanner(int fd, const std::string& name)
      : fd(fd), name(name), buf(std::make_unique<char[]>(kBufSize)) {}

  // Next points line at the next line, valid until the following call. It
  // returns false at the end of the input or on an error (see Err).
  bool Next(std::string_view& line) {
    for (;;) {
      if (auto* lf = static_cast<char*>(std::memchr(buf.get() + scanned, '\n', end - scanned))) {
        size_t stop = static_cast<size_t>(lf - buf.get());
        line = std::string_view(buf.get() + start, stop - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = scanned = stop + 1;
        return true;
      }
      scanned = end;
      if (err) return false;
      if (eof) {
        if (start == end) return false;
        line = std::string_view(buf.get() + start, end - start);  // last line, no line feed
        start = scanned = end;
        return true;
      }
      fill();
    }
  }

  // Err returns the error that ended the input: none at its end.
  const base::Error& Err() const { return err; }

 private:
  // A line and its line feed must fit the buffer together.
  static constexpr size_t kBufSize = kMaxLineLength + 1;

  void fill() {
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      scanned -= start;
      start = 0;
    }
    if (end == kBufSize) {
      err = base::Error::New("token too long");
      return;
    }
    ssize_t n;
    do {
      n = ::read(fd, buf.get() + end, kBufSize - end);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err = base::PathError("read", name, errno);
    } else if (n == 0) {
      eof = true;
    } else {
      end += static_cast<size_t>(n);
    }
  }

  int fd;
  const std::string& name;
  std::unique_ptr<char[]> buf;
  size_t start = 0;    // first byte of the current line
  size_t end = 0;      // one past the last byte read
  size_t scanned = 0;  // bytes before this hold no line feed of the current line
  bool eof = false;
  base::Error err;
};

base::Result<base::UniqueFd> OpenFile(const std::string& filename) {
  // open(2) would stop at an embedded NUL and read some other file.
  if (filename.find('\0') != std::string::npos) {
    return {base::UniqueFd(), base::PathError("open", filename, EINVAL)};
  }
  int fd;
  do {
    fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {base::UniqueFd(), base::PathError("open", filename, errno)};
  return {base::UniqueFd(fd), {}};
}

}  // namespace

Config New() { return Config(); }

base::Error Config::ReadFile(const std::string& filename) {
  auto [fd, err] = OpenFile(filename);
  if (err) return base::Errorf("failed to open config file: %w", err);
  return readLines(fd.Get(), filename);
}

base::Error Config::readLines(int fd, const std::string& filename) {
  LineScanner scanner(fd, filename);
  std::string currentSection;
  std::string_view line;
  while (scanner.Next(line)) {
    if (base::Error err = addLine(line, currentSection)) return err;
  }
  if (scanner.Err()) return base::Errorf("error reading config file: %w", scanner.Err());
  return {};
}

base::Error Config::addLine(std::string_view raw, std::string& currentSection) {
  std::string_view line = base::TrimSpace(raw);
  if (line.empty() || line[0] == ';' || line[0] == '#') return {};
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
    currentSection = std::string(line.substr(1, line.size() - 2));
    sections.try_emplace(currentSection);
    return {};
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  if (currentSection.empty()) {
    return base::Errorf("key-value pair found outside of a section: %s", line);
  }
  std::string key(base::TrimSpace(line.substr(0, eq)));
  std::string value(base::TrimSpace(line.substr(eq + 1)));
  sections.find(currentSection)->second.insert_or_assign(std::move(key), std::move(value));
  return {};
}

base::Result<std::string> Config::GetString(std::string_view section, std::string_view key) const {
  auto s = sections.find(section);
  if (s == sections.end()) return {"", base::Errorf("section '%s' not found", section)};
  auto k = s->second.find(key);
  if (k == s->second.end()) {
    return {"", base::Errorf("key '%s' not found in section '%s'", key, section)};
  }
  return {k->second, {}};
}

base::Result<int32_t> Config::GetInt(std::string_view section, std::string_view key) const {
  auto [text, err] = GetString(section, key);
  if (err) return {0, err};
  auto [n, convErr] = ParseInt32(text);
  if (convErr) {
    return {0, base::Errorf("value '%s' for '%s.%s' is not a valid integer: %w", text, section,
                            key, convErr)};
  }
  return {n, {}};
}

std::vector<std::string> Config::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  auto s = sections.find(section);
  if (s == sections.end()) return keys;
  for (const auto& [key, value] : s->second) keys.push_back(key);
  return keys;
}

base::Result<int32_t> ParseInt32(std::string_view s) {
  auto [n, err] = base::ParseInt(s, INT32_MIN, INT32_MAX);
  if (err) return {0, base::Errorf("integer conversion: parsing %q: %s", s, err)};
  return {static_cast<int32_t>(n), {}};
}

}  // namespace config

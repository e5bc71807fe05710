#include "logkinds.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace soak {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// TimePrefixSize is the size of a leading "YYYY/MM/DD HH:MM:SS ", or 0.
size_t TimePrefixSize(std::string_view line) {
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
    if (c == '/' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '(' || line[i - 1] == '"')) {
      while (i < line.size() && !EndsPath(line[i])) i++;
      shape += "PATH";
    } else if (Digit(c)) {
      while (i < line.size() && Digit(line[i])) i++;
      shape += 'N';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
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

std::vector<LogKind> CountLogKinds(std::string_view out, std::string_view log) {
  std::vector<LogKind> kinds;
  auto add = [&kinds](std::string_view text, const char* where) {
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (line.empty()) continue;
      std::string shape = LogShape(line);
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

}  // namespace soak

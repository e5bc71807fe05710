#include "strconv.h"

namespace base {

const Error& ErrSyntax() {
  static const Error* const err = new Error(Error::New("invalid syntax"));
  return *err;
}

const Error& ErrRange() {
  static const Error* const err = new Error(Error::New("value out of range"));
  return *err;
}

Result<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, ErrSyntax()};
  // The magnitude of the most negative int64 is the largest one any range
  // can accept. Past it the magnitude stays at kCap + 1, out of every range,
  // while the rest of the text is still checked for digits.
  constexpr uint64_t kCap = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {0, ErrSyntax()};
    const auto digit = static_cast<uint64_t>(c - '0');
    magnitude = magnitude > kCap / 10 ? kCap + 1 : magnitude * 10 + digit;  // at most kCap + 1
  }
  if (magnitude > kCap) return {0, ErrRange()};
  int64_t value;
  if (negative) {
    value = magnitude == kCap ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude == kCap) return {0, ErrRange()};
    value = static_cast<int64_t>(magnitude);
  }
  if (value < min || value > max) return {0, ErrRange()};
  return {value, {}};
}

}  // namespace base

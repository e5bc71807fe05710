// Fuzzes the port-text resolver. Properties:
//   - the empty text is port 0;
//   - a text with "[" or "]" is the malformed-address error, and one with
//     ":" (and no bracket) the error for a text that names a host: neither
//     ever resolves;
//   - an optionally signed decimal resolves exactly when its value lies in
//     0..65535, to that value, and otherwise fails with "invalid port";
//   - any other text is a service name: it resolves, with no white space
//     or "#" in it (the services file cannot hold such a name), or fails
//     with "unknown port"; the ASCII case of its letters changes nothing;
//   - every error is "UDP port <quoted text>: " and its reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "check.h"
#include "udpserver/port.h"

namespace {

// SignedDecimal reads an optional sign and one or more digits, its value
// capped just past the port range; nullopt for a text of another form.
std::optional<int64_t> SignedDecimal(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = std::min<int64_t>(v * 10 + (c - '0'), 65536);
  }
  return negative ? -v : v;
}

std::string WithCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void ExpectError(const base::Error& err, std::string_view text, std::string_view reason) {
  FUZZ_CHECK(err, "resolved a text that must fail: " + std::string(text));
  FUZZ_CHECK(err.Text() == "UDP port " + base::Quote(text) + ": " + std::string(reason),
             "unexpected error: " + err.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [port, err] = udpserver::ResolvePort(text);
  if (err) FUZZ_CHECK(port == 0, "a failed resolve gave a port");

  if (text.empty()) {
    FUZZ_CHECK(!err && port == 0, "the empty text is not port 0");
  } else if (text.find_first_of("[]") != std::string_view::npos) {
    ExpectError(err, text, "malformed address");
  } else if (text.find(':') != std::string_view::npos) {
    ExpectError(err, text, "names a host; give the port alone");
  } else if (std::optional<int64_t> v = SignedDecimal(text)) {
    if (*v >= 0 && *v <= 65535) {
      FUZZ_CHECK(!err, "refused the port " + std::string(text) + ": " + err.Text());
      FUZZ_CHECK(port == *v, "resolved " + std::string(text) + " to another port");
    } else {
      ExpectError(err, text, "invalid port");
    }
  } else {
    if (err) {
      ExpectError(err, text, "unknown port");
    } else {
      FUZZ_CHECK(text.find_first_of(" \t\r\n#") == std::string_view::npos,
                 "resolved a name that no services file can hold: " + std::string(text));
    }
    for (bool upper : {false, true}) {
      auto [other, otherErr] = udpserver::ResolvePort(WithCase(text, upper));
      FUZZ_CHECK(bool(otherErr) == bool(err) && other == port,
                 "a service name resolved differently in another case: " + std::string(text));
    }
  }
  return 0;
}

// printf-style formatting in the form the bridge's messages use.
//
// Verbs: %v (any value: text, bytes, number, bool or error), %s (text,
// bytes or error), %d (a decimal integer), %x (an integer in lower-case
// hexadecimal without leading zeros; text and bytes as two hex digits per
// byte), %q (text, bytes or error in double quotes, see Quote), %w (an
// error's text; in Errorf it also records the error as the inner one) and
// %%. A verb that does not fit its argument prints "%!d(text=abc)", a verb
// without an argument "%!d(MISSING)", and arguments left over
// "%!(EXTRA ...)", so a wrong format is visible rather than silent.
//
// Byte spans are printed exactly as they are, NUL and newline included.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace base {

class FormatArg {
 public:
  enum class Kind { Text, Bytes, Signed, Unsigned, Bool, Err };

  FormatArg(std::string_view s) : kind(Kind::Text), text(s) {}
  FormatArg(const std::string& s) : kind(Kind::Text), text(s) {}
  FormatArg(const char* s) : kind(Kind::Text), text(s) {}
  FormatArg(std::span<const uint8_t> b)
      : kind(Kind::Bytes), text(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FormatArg(const Error& e) : kind(Kind::Err), err(&e) {}
  FormatArg(bool b) : kind(Kind::Bool), u(b) {}
  template <std::signed_integral T>
  FormatArg(T v) : kind(Kind::Signed), i(v) {}
  template <std::unsigned_integral T>
  FormatArg(T v) : kind(Kind::Unsigned), u(v) {}

  Kind kind;
  std::string_view text;
  const Error* err = nullptr;
  int64_t i = 0;
  uint64_t u = 0;
};

// Format fills fmt with args. Prefer Sprintf.
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);

// AppendFormat appends what Format would return to out: a buffer kept
// across calls formats without allocating once it is large enough.
void AppendFormat(std::string& out, std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return Format(fmt, {FormatArg(args)...});
}

// ErrorFormat builds an error from fmt and args; the argument of the first
// %w becomes the inner error.
Error ErrorFormat(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return ErrorFormat(fmt, {FormatArg(args)...});
}

// Quote returns s in double quotes. Quotes and backslashes get a backslash;
// \a \b \f \n \r \t \v stand for those controls; other characters that are
// not printable become \xNN (a byte that is not valid UTF-8, or a code
// point below U+0080), \uNNNN or \UNNNNNNNN. Printable UTF-8 stays as is.
std::string Quote(std::string_view s);

}  // namespace base

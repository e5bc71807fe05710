// Error values: the one way every fallible operation in the bridge reports
// failure. No exceptions cross a package boundary.
//
// An Error is a cheap, copyable handle. The default value means "no error";
// any other value carries a text and, for a wrapped error, the inner error.
// Two Errors are equal only when they are the very same value (identity):
// that is how callers recognise end of stream and its siblings. A wrapped
// error is a new value, so it never equals the error it wraps.
//
// Thread safety: Errors are immutable and may be copied and compared on any
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  Error() = default;

  // New returns a fresh error with the given text, equal to no other error.
  static Error New(std::string text);

  // Wrapping returns a fresh error with the given whole text that keeps
  // inner as the error it wraps. Most callers want Wrap or Errorf.
  static Error Wrapping(std::string text, const Error& inner);

  explicit operator bool() const { return rep != nullptr; }

  // Text returns the message; empty for no error.
  const std::string& Text() const;

  // Unwrap returns the error this one wraps, or no error.
  Error Unwrap() const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep == b.rep; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> inner;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep(std::move(r)) {}

  std::shared_ptr<const Rep> rep;
};

// Wrap returns a new error whose text is prefix followed by inner's text; the
// prefix carries its own separator ("failed to read packet type: ").
Error Wrap(std::string_view prefix, const Error& inner);

// SysError returns the system's message for errnum with its first letter in
// lower case ("no such file or directory").
Error SysError(int errnum);

// PathError returns "OP PATH: TEXT" wrapping SysError(errnum), the form open
// failures take ("open config.ini: no such file or directory").
Error PathError(std::string_view op, std::string_view path, int errnum);

// Sentinels, recognised by identity. They live for the whole process, so
// threads that outlive main may still compare against them.
const Error& ErrEOF();            // "EOF": the end of a stream
const Error& ErrUnexpectedEOF();  // "unexpected EOF": the end in mid-record
const Error& ErrNoProgress();     // "multiple Read calls return no data or error"
const Error& ErrClosedPipe();     // "io: read/write on closed pipe"

}  // namespace base

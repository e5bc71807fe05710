/*
 * Implements Error as a shared, immutable Rep of a text and the Rep it wraps, so copies share
 * identity and equality compares pointers. Wrap and PathError build their texts by prefixing. The
 * sentinels and the empty text are allocated once and never freed, so references to them stay
 * valid until the process ends.
 */
#include "error.h"

#include <cctype>
#include <cstring>

namespace base {
namespace {

// Text of no error returns a reference to this never-freed string, so the reference outlives any
// Error and stays valid during exit.
const std::string& EmptyText() {
  static const std::string* empty = new std::string();
  return *empty;
}

// Sentinels are never destroyed: detached threads may still use them while
// the process exits.
const Error& Sentinel(const char* text) {
  return *new Error(Error::New(text));
}

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

const std::string& Error::Text() const { return rep ? rep->text : EmptyText(); }

Error Error::Unwrap() const { return rep ? Error(rep->inner) : Error(); }

Error Error::Wrapping(std::string text, const Error& inner) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), inner.rep}));
}

Error Wrap(std::string_view prefix, const Error& inner) {
  std::string text(prefix);
  text += inner.Text();
  return Error::Wrapping(std::move(text), inner);
}

Error SysError(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Only the first byte is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(std::move(text));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string prefix(op);
  prefix += ' ';
  prefix += path;
  prefix += ": ";
  return Wrap(prefix, SysError(errnum));
}

const Error& ErrEOF() {
  // The function-local static is initialised once, thread-safely, on the first call. Every later
  // call returns that same Error, which identity comparison depends on.
  static const Error& e = Sentinel("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = Sentinel("unexpected EOF");
  return e;
}

const Error& ErrNoProgress() {
  static const Error& e = Sentinel("multiple Read calls return no data or error");
  return e;
}

const Error& ErrClosedPipe() {
  static const Error& e = Sentinel("io: read/write on closed pipe");
  return e;
}

}  // namespace base

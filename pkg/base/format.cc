/*
 * Implements a small printf-like formatter over typed arguments. FormatImpl walks the format once,
 * takes one argument per verb, and hands each pair to AppendVerb; when the verb does not fit the
 * argument's kind, a "%!verb(kind=value)" marker is printed instead. Misuse never fails: it is
 * written into the text, and unused arguments are listed at the end. ErrorFormat runs the same
 * walk while recording the first error printed with %w.
 */
#include "format.h"

#include <charconv>

#include "utf8.h"

namespace base {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint64_t v) {
  // Sixteen hex digits cover any uint64_t, so to_chars cannot run out of room. Digits are
  // lowercase, with no prefix.
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, end);
}

void AppendDecimal(std::string& out, const FormatArg& a) {
  // 24 bytes hold the longest int64_t or uint64_t in decimal, which is at most twenty characters
  // including the sign.
  char buf[24];
  auto res = a.kind == FormatArg::Kind::Signed ? std::to_chars(buf, buf + sizeof buf, a.i)
                                               : std::to_chars(buf, buf + sizeof buf, a.u);
  out.append(buf, res.ptr);
}

const char* KindName(FormatArg::Kind k) {
  switch (k) {
    case FormatArg::Kind::Text: return "text";
    case FormatArg::Kind::Bytes: return "bytes";
    case FormatArg::Kind::Signed: return "int";
    case FormatArg::Kind::Unsigned: return "uint";
    case FormatArg::Kind::Bool: return "bool";
    case FormatArg::Kind::Err: return "error";
  }
  return "?";
}

bool IsInteger(const FormatArg& a) {
  return a.kind == FormatArg::Kind::Signed || a.kind == FormatArg::Kind::Unsigned;
}

// AppendValue prints a as %v does.
void AppendValue(std::string& out, const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::Text:
    case FormatArg::Kind::Bytes:
      out += a.text;
      return;
    case FormatArg::Kind::Signed:
    case FormatArg::Kind::Unsigned:
      AppendDecimal(out, a);
      return;
    case FormatArg::Kind::Bool:
      // Booleans are stored in u; nonzero means true.
      out += a.u ? "true" : "false";
      return;
    case FormatArg::Kind::Err:
      // An empty error prints as "<nil>".
      out += *a.err ? std::string_view(a.err->Text()) : std::string_view("<nil>");
      return;
  }
}

// AppendVerb prints a with verb; false when the two do not fit.
bool AppendVerb(std::string& out, char verb, const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'v':
      AppendValue(out, a);
      return true;
    case 's':
    case 'w':
      if (a.kind != K::Text && a.kind != K::Bytes && a.kind != K::Err) return false;
      // %w is %s restricted to errors; only then can ErrorFormat find an error to wrap.
      if (verb == 'w' && a.kind != K::Err) return false;
      AppendValue(out, a);
      return true;
    case 'd':
      if (!IsInteger(a)) return false;
      AppendDecimal(out, a);
      return true;
    case 'x':
      if (a.kind == K::Signed) {
        if (a.i < 0) out += '-';
        // The magnitude is taken in unsigned arithmetic, so the most negative int64_t does not
        // overflow. -255 prints as "-ff".
        AppendHex(out, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i));
        return true;
      }
      if (a.kind == K::Unsigned) {
        AppendHex(out, a.u);
        return true;
      }
      if (a.kind != K::Text && a.kind != K::Bytes) return false;
      // Text and bytes print two lowercase digits per byte, so the byte 0x0a gives "0a".
      for (unsigned char c : a.text) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return true;
    case 'q':
      if (a.kind == K::Err) {
        out += Quote(a.err->Text());
        return true;
      }
      if (a.kind != K::Text && a.kind != K::Bytes) return false;
      out += Quote(a.text);
      return true;
    default:
      return false;
  }
}

void AppendBad(std::string& out, char verb, const FormatArg& a) {
  // A misfit such as %d on the text "abc" prints "%!d(text=abc)", and the argument is still used
  // up.
  out += "%!";
  out += verb;
  out += '(';
  out += KindName(a.kind);
  out += '=';
  AppendValue(out, a);
  out += ')';
}

void FormatImpl(std::string& out, std::string_view fmt, std::initializer_list<FormatArg> args,
                const Error** wrapped) {
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Format("%d%", {1}) gives "1%!(NOVERB)".
    if (i + 1 == fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    if (!AppendVerb(out, verb, a)) {
      AppendBad(out, verb, a);
      continue;
    }
    // Only the first %w that fits records its error. Later ones print but are not wrapped, and a
    // nullptr wrapped records nothing.
    if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr) *wrapped = a.err;
  }
  // Two unused arguments, a signed 1 and the text a, after the format "x" give "x%!(EXTRA int=1,
  // text=a)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += KindName(next->kind);
      out += '=';
      AppendValue(out, *next);
    }
    out += ')';
  }
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  FormatImpl(out, fmt, args, nullptr);
  return out;
}

void AppendFormat(std::string& out, std::string_view fmt, std::initializer_list<FormatArg> args) {
  FormatImpl(out, fmt, args, nullptr);
}

Error ErrorFormat(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const Error* inner = nullptr;
  std::string text;
  text.reserve(fmt.size() + 32);
  FormatImpl(text, fmt, args, &inner);
  // If the error recorded by %w is itself empty, it is not wrapped, and the result is a plain
  // error with the formatted text.
  if (inner == nullptr || !*inner) return Error::New(std::move(text));
  return Error::Wrapping(std::move(text), *inner);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    // When DecodeRune cannot decode a sequence, its first byte prints as \x with two hex digits,
    // and the walk moves on by the size DecodeRune reported.
    if (!r.valid) {
      out += "\\x";
      out += kHex[static_cast<unsigned char>(raw[0]) >> 4];
      out += kHex[static_cast<unsigned char>(raw[0]) & 15];
      continue;
    }
    switch (r.value) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r.value)) {
      out += raw;
      continue;
    }
    int digits;
    if (r.value < 0x80) {
      out += "\\x";
      digits = 2;
    } else if (r.value < 0x10000) {
      out += "\\u";
      digits = 4;
    } else {
      out += "\\U";
      digits = 8;
    }
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r.value >> shift) & 15];
  }
  out += '"';
  return out;
}

}  // namespace base

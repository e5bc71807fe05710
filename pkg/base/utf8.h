// UTF-8 decoding and the two character classes the bridge needs: Unicode
// white space (for trimming configuration lines) and printable characters
// (for quoting texts in messages).
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

struct Rune {
  char32_t value;  // the code point; meaningless when !valid
  size_t size;     // bytes consumed: 1 for an invalid byte
  bool valid;      // false for a byte that does not start a well-formed sequence
};

// DecodeRune decodes the character at the start of s, which must not be
// empty. Overlong forms, surrogates and values past U+10FFFF are invalid.
Rune DecodeRune(std::string_view s);

// DecodeLastRune decodes the character that ends s, which must not be empty.
Rune DecodeLastRune(std::string_view s);

// IsSpace reports whether r has the Unicode White_Space property. U+FEFF,
// the byte-order mark, does not.
bool IsSpace(char32_t r);

// IsPrint reports whether r is shown as itself in a quoted text: the ASCII
// space, and graphic characters. Controls, format characters, separators
// other than U+0020, private-use characters and noncharacters are not.
bool IsPrint(char32_t r);

// TrimSpace removes white-space characters from both ends of s. Bytes that
// are not valid UTF-8 are never removed.
std::string_view TrimSpace(std::string_view s);

}  // namespace base

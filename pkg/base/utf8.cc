/*
 * Decodes UTF-8 one character at a time from either end of a text, and classifies code points for
 * trimming and quoting. DecodeRune validates a sequence from its lead byte. DecodeLastRune walks
 * back over continuation bytes and hands the candidate to DecodeRune. TrimSpace strips white space
 * from the front with the one and from the back with the other, and on each side it stops at the
 * first invalid byte or non-space.
 */
#include "utf8.h"

namespace base {

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // An invalid result always reports size 1, so a caller skips only the bad byte and can
  // resynchronise on the next one.
  const Rune invalid{0xFFFD, 1, false};
  size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only begin overlong two-byte forms, so they fall to invalid
  // together with 0x80 to 0xBF and 0xF5 and up. min catches the remaining overlong forms after
  // decoding; for example, E0 9F BF gives 0x7FF, which is below 0x800.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() < need + 1) return invalid;
  for (size_t i = 1; i <= need; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return invalid;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
  return {r, need + 1, true};
}

Rune DecodeLastRune(std::string_view s) {
  // A sequence is at most 4 bytes: find the last lead byte within reach and
  // accept it only if it decodes to exactly the tail of s.
  const size_t end = s.size();
  // lim stops the backward walk at the fourth byte from the end. For "x\x82\xac", start reaches 0,
  // and 'x' decodes to one byte that does not end at 3, so the result is invalid.
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  Rune r = DecodeRune(s.substr(start));
  if (r.valid && start + r.size == end) return r;
  return {0xFFFD, 1, false};
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;  // C0, DEL, C1
  if (IsSpace(r)) return false;
  switch (r) {
    case 0xAD: case 0x61C: case 0x180E: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotation
  // The mask clears only the lowest bit, so this matches the last two code points of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xxFFFE, U+xxFFFF
  if (r >= 0xE0000) return false;                // tags, selectors, private planes
  return r <= 0x10FFFF;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid || !IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!r.valid || !IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace base

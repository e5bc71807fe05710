/*
 * Turns operator-written hexadecimal text into the bytes of exactly one device packet. HexBytes
 * splits the text at spaces and tabs and reads each word two digits at a time. ParsePacketText
 * then checks the bytes against the packet layout: the start byte, a big-endian payload length in
 * bytes 1 and 2, a limit of maxPayloadLength, and exactly that many payload bytes after the head.
 */
#include "ambe/packettext.h"

#include <string>

#include "ambe/parser.h"
#include "base/format.h"

namespace ambe {
namespace {

// Upper and lower case are both accepted; any other character gives -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// TwoDigits writes a byte as the text gives bytes: two hexadecimal digits.
std::string TwoDigits(uint8_t b) {
  const char* digits = "0123456789abcdef";
  // High nibble first, always lower case: 0x05 gives "05".
  return {digits[b >> 4], digits[b & 15]};
}

base::Result<std::vector<uint8_t>> HexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (Blank(text[i])) {
      i++;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !Blank(text[end])) end++;
    const std::string_view word = text.substr(i, end - i);
    // A word holds whole bytes: "6100" is two, "610" is a mistake.
    for (size_t k = 0; k < word.size(); k += 2) {
      const int hi = HexDigit(word[k]);
      // An odd-length word has no low digit for its last byte, so lo is -1 and the word is
      // refused. In "610", "61" is byte 1 and the lone "0" fails as byte 2.
      const int lo = k + 1 < word.size() ? HexDigit(word[k + 1]) : -1;
      if (hi < 0 || lo < 0) {
        // The number is the failing byte's position across the whole text, not within the word,
        // and the quote holds at most the two characters at k.
        return {{}, base::Errorf("byte %d is not two hexadecimal digits: %q", bytes.size() + 1,
                                 word.substr(k, 2))};
      }
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    i = end;
  }
  return {std::move(bytes), {}};
}

}  // namespace

base::Result<std::vector<uint8_t>> ParsePacketText(std::string_view text) {
  auto [bytes, err] = HexBytes(text);
  if (err) return {{}, err};
  if (bytes.empty()) return {{}, base::Error::New("no bytes")};
  if (bytes[0] != headerByte) {
    return {{}, base::Errorf("it starts with %s, not with the start byte 61", TwoDigits(bytes[0]))};
  }
  if (bytes.size() < headSize) return {{}, base::Error::New("its 4-byte head is not whole")};
  // High byte first: 03 fc gives 0x03fc = 1020.
  const size_t declared = static_cast<size_t>(bytes[1]) << 8 | bytes[2];
  if (declared > maxPayloadLength) {
    return {{}, base::Errorf("its head declares %d payload bytes, more than the limit of %d", declared,
                             maxPayloadLength)};
  }
  // Too few and too many bytes both fail here, so a second packet after a whole first one is
  // refused too.
  if (bytes.size() != headSize + declared) {
    return {{}, base::Errorf("its head declares %d payload bytes, it holds %d", declared, bytes.size() - headSize)};
  }
  return {std::move(bytes), {}};
}

}  // namespace ambe

/*
 * Checks ParsePacketText against a table of texts, each expecting either its exact bytes or its
 * exact error text, and then checks the largest packet it accepts.
 */
#include "ambe/packettext.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ambe {
namespace {

using Bytes = std::vector<uint8_t>;

// A fault is placed by its byte count over the whole text: in "610 0100 33" the lone 0 that ends
// the first word is byte 2.
TEST(ParsePacketTextTest, OneWholePacketOrTheFault) {
  std::string longest = "61 03 fc 00";
  // The head declares 0x03fc = 1020 payload bytes, and 2040 zero digits supply them: 1024 bytes in
  // all.
  longest += std::string(1020 * 2, '0');
  struct Case {
    std::string text;
    Bytes want;
    std::string wantErr;
  } cases[] = {
      {"61 00 01 00 33", {0x61, 0x00, 0x01, 0x00, 0x33}, ""},
      {"6100010033", {0x61, 0x00, 0x01, 0x00, 0x33}, ""},
      {" 61\t0000 00 ", {0x61, 0x00, 0x00, 0x00}, ""},
      {"61 00 01 0A fF", {0x61, 0x00, 0x01, 0x0a, 0xff}, ""},
      {"", {}, "no bytes"},
      {"   ", {}, "no bytes"},
      {"61 0 01 00 33", {}, "byte 2 is not two hexadecimal digits: \"0\""},
      {"610 0100 33", {}, "byte 2 is not two hexadecimal digits: \"0\""},
      {"61 00 01 00 3g", {}, "byte 5 is not two hexadecimal digits: \"3g\""},
      {"0x61 00 00 00", {}, "byte 1 is not two hexadecimal digits: \"0x\""},
      {"62 00 00 00", {}, "it starts with 62, not with the start byte 61"},
      {"05 61 00 00 00", {}, "it starts with 05, not with the start byte 61"},
      {"61 00 00", {}, "its 4-byte head is not whole"},
      {"61 00 02 00 01", {}, "its head declares 2 payload bytes, it holds 1"},
      {"61 00 00 00 61 00 00 00", {}, "its head declares 0 payload bytes, it holds 4"},
      {"61 03 fd 00", {}, "its head declares 1021 payload bytes, more than the limit of 1020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [bytes, err] = ParsePacketText(c.text);
    EXPECT_EQ(err.Text(), c.wantErr);
    // An error must come with empty bytes, so a failed parse never hands back part of a packet.
    EXPECT_EQ(bytes, c.want);
  }
  auto [bytes, err] = ParsePacketText(longest);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes.size(), 1024u) << "the longest packet the parser takes";
}

}  // namespace
}  // namespace ambe

#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f x y \t", "x y"},
      {"value\xc2\xa0", "value"},                       // no-break space
      {"\xe3\x80\x80wide\xe2\x80\x83", "wide"},         // ideographic and em space
      {"\xc2\x85next", "next"},                         // next line
      {"\xef\xbb\xbf[AMBE]", "\xef\xbb\xbf[AMBE]"},     // byte-order mark is not space
      {"\xa0value", "\xa0value"},                       // a lone 0xA0 byte is not valid UTF-8
      {"value\xc2", "value\xc2"},                       // truncated sequence stays
      {"\xe2\x80\x8bzw\xe2\x80\x8b", "\xe2\x80\x8bzw\xe2\x80\x8b"},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Utf8Test, DecodeRejectsMalformedSequences) {
  EXPECT_EQ(DecodeRune("\xc3\xa9").value, U'\u00e9');
  EXPECT_EQ(DecodeRune("\xf4\x8f\xbf\xbf").value, U'\U0010ffff');
  for (std::string bad : {"\xc0\xaf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82"}) {
    SCOPED_TRACE(bad);
    Rune r = DecodeRune(bad);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.size, 1u);
  }
  EXPECT_FALSE(DecodeLastRune("x\x82\xac").valid);
  EXPECT_EQ(DecodeLastRune("x\xe2\x82\xac").value, U'\u20ac');
}

}  // namespace
}  // namespace base

/*
 * Checks Sprintf's verbs and Quote's escaping with tables that pair a produced string with the
 * expected one. The verb cases cover unsigned, signed and 64-bit integers, errors including a null
 * Error shown as <nil>, byte spans that keep NUL and newline, and the markers printed for a
 * mismatched, missing, extra or absent verb.
 */
#include "base/format.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FormatTest, Verbs) {
  // The span holds a NUL and a newline, so its expected text is built with an explicit length of
  // six; a plain literal would end at the NUL.
  const uint8_t raw[] = {'0', 'A', 0, '\n'};
  Error err = Error::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("Type: 0x%x, Length: %d", uint8_t{0}, uint16_t{2}), "Type: 0x0, Length: 2"},
      {Sprintf("0x%x", 10), "0xa"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%d %d", int64_t{-2147483648LL}, uint32_t{4000000000u}), "-2147483648 4000000000"},
      {Sprintf("%v|%s|%w", err, err, err), "boom|boom|boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s at %d baud", std::string("/dev/ttyUSB0"), 460800), "/dev/ttyUSB0 at 460800 baud"},
      {Sprintf("[%s]", std::span<const uint8_t>(raw)), std::string("[0A\0\n]", 6)},
      {Sprintf("%q", "config.ini"), "\"config.ini\""},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "%!d(text=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA text=x)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // é and € stay
      {"\xc2\x85", R"("\u0085")"},                                  // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                  // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},                              // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                      // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                 // emoji stays
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},                        // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace base

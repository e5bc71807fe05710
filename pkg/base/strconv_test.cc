/*
 * Checks ParseInt against a table of inputs, each with a range and the value and sentinel it must
 * give. The table covers both int64 limits, signs and leading zeros, digit runs far past any
 * range, and text that is no number at all.
 */
#include "base/strconv.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

TEST(ParseIntTest, AcceptsAndRejects) {
  // A default Error is the no-error case. Errors are compared with ==, and each expected sentinel
  // is the object that ErrSyntax() or ErrRange() returns.
  const Error none;
  struct Case {
    std::string in;
    int64_t min, max;
    int64_t want;
    Error err;
  } cases[] = {
      {"0", 0, 65535, 0, none},
      {"65535", 0, 65535, 65535, none},
      {"+00053", 0, 65535, 53, none},
      {"-0", 0, 65535, 0, none},
      {"-1", 0, 65535, 0, ErrRange()},
      {"65536", 0, 65535, 0, ErrRange()},
      {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN, none},
      {"2147483648", INT32_MIN, INT32_MAX, 0, ErrRange()},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX, none},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN, none},
      {"9223372036854775808", INT64_MIN, INT64_MAX, 0, ErrRange()},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, 0, ErrRange()},
      // Many digits stay out of range, however many wrap-arounds they hold.
      {"184467440737095516160", INT64_MIN, INT64_MAX, 0, ErrRange()},
      {"99999999999999999999999999999999999999", INT64_MIN, INT64_MAX, 0, ErrRange()},
      // A bad character anywhere is a syntax error, even after too many digits.
      {"99999999999999999999999x", INT64_MIN, INT64_MAX, 0, ErrSyntax()},
      {"", 0, 9, 0, ErrSyntax()},
      {"+", 0, 9, 0, ErrSyntax()},
      {"-", 0, 9, 0, ErrSyntax()},
      {"+-1", -9, 9, 0, ErrSyntax()},
      {" 1", 0, 9, 0, ErrSyntax()},
      {"1 ", 0, 9, 0, ErrSyntax()},
      {"0x1", 0, 9, 0, ErrSyntax()},
      {"1_000", 0, 9999, 0, ErrSyntax()},
      {"\xd9\xa3", 0, 9, 0, ErrSyntax()},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    // Every error row expects 0, so a failed parse must never leak a partial value.
    auto [n, err] = ParseInt(c.in, c.min, c.max);
    EXPECT_EQ(n, c.want);
    EXPECT_TRUE(err == c.err) << "got " << Quote(err.Text()) << ", want " << Quote(c.err.Text());
  }
  // Besides identity, the sentinel texts are fixed, because ParseInt32's messages embed them.
  EXPECT_EQ(ErrSyntax().Text(), "invalid syntax");
  EXPECT_EQ(ErrRange().Text(), "value out of range");
}

}  // namespace
}  // namespace base

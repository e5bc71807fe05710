/*
 * Checks Error's value rules: the default value is false and empty, and equality goes by identity,
 * not text. A wrap keeps its inner error without equalling it, Errorf wraps through %w, and system
 * texts start in lower case.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

TEST(ErrorTest, NoneIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Unwrap());
}

TEST(ErrorTest, IdentityNotText) {
  Error a = Error::New("EOF");
  Error copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, ErrEOF()) << "an error with the same text is another error";
  EXPECT_EQ(ErrEOF(), ErrEOF());
  EXPECT_EQ(ErrEOF().Text(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Text(), "unexpected EOF");
  EXPECT_EQ(ErrNoProgress().Text(), "multiple Read calls return no data or error");
  EXPECT_EQ(ErrClosedPipe().Text(), "io: read/write on closed pipe");
}

TEST(ErrorTest, WrapKeepsInnerButMatchesNoSentinel) {
  Error w = Wrap("failed to read packet type: ", ErrNoProgress());
  EXPECT_EQ(w.Text(), "failed to read packet type: multiple Read calls return no data or error");
  // Wrap makes a new Rep, so w differs from ErrNoProgress even though Unwrap hands back that very
  // sentinel.
  EXPECT_NE(w, ErrNoProgress());
  EXPECT_EQ(w.Unwrap(), ErrNoProgress());
}

TEST(ErrorTest, ErrorfWrapsThePercentW) {
  Error inner = SysError(ENOENT);
  Error e = Errorf("failed to open config file: %w", inner);
  EXPECT_EQ(e.Text(), "failed to open config file: no such file or directory");
  EXPECT_EQ(e.Unwrap(), inner);
  // A format with no %w leaves the result with no inner error.
  EXPECT_FALSE(Errorf("plain %d", 3).Unwrap());
}

TEST(ErrorTest, SystemTextsStartLowerCase) {
  EXPECT_EQ(SysError(ENOENT).Text(), "no such file or directory");
  EXPECT_EQ(SysError(ENOTTY).Text(), "inappropriate ioctl for device");
  EXPECT_EQ(SysError(EACCES).Text(), "permission denied");
  // The text joins the op, the path and the lowered system message, while Unwrap gives the
  // SysError on its own.
  Error p = PathError("open", "config.ini", ENOENT);
  EXPECT_EQ(p.Text(), "open config.ini: no such file or directory");
  EXPECT_EQ(p.Unwrap().Text(), "no such file or directory");
}

}  // namespace
}  // namespace base

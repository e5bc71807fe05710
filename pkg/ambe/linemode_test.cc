#include "ambe/linemode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ambe {
namespace {

// The framing as the mode asks for it. (A pseudo-terminal keeps 8 bits and
// no parity whatever it is told, so this is checked on the settings alone;
// the serial tests check what reaches a device.)
TEST(FrameSettingsTest, Modes) {
  struct Case {
    std::string name;
    LineMode mode;
    tcflag_t cflag;  // CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD
    bool inpck;
    bool other;
    std::string wantErr;
  };
  auto mode = [](int speed, int bits, Parity p, StopBits s) {
    return LineMode{speed, bits, p, s, std::nullopt};
  };
  const tcflag_t keep = B1200;  // the CBAUD bits before the call
  const std::vector<Case> cases = {
      {"8N1 at 0 means 9600", mode(0, 8, Parity::None, StopBits::One), CS8 | B9600, false, false, ""},
      {"7E2", mode(115200, 7, Parity::Even, StopBits::Two), CS7 | PARENB | CSTOPB | B115200, true, false, ""},
      {"6O1", mode(50, 6, Parity::Odd, StopBits::One), CS6 | PARENB | PARODD | B50, true, false, ""},
      {"5M1", mode(4000000, 5, Parity::Mark, StopBits::One),
       CS5 | PARENB | PARODD | CMSPAR | B4000000, true, false, ""},
      {"8S1", mode(921600, 8, Parity::Space, StopBits::One), CS8 | PARENB | CMSPAR | B921600, true, false, ""},
      {"0 data bits mean 8", mode(9600, 0, Parity::None, StopBits::One), CS8 | B9600, false, false, ""},
      {"other speed keeps the rate bits", mode(250000, 8, Parity::None, StopBits::One), CS8 | keep,
       false, true, ""},
      {"negative speed is no standard rate", mode(-1, 8, Parity::None, StopBits::One), CS8 | keep,
       false, true, ""},
      {"4 data bits", mode(0, 4, Parity::None, StopBits::One), 0, false, false,
       "Port data bits invalid or not supported"},
      {"unknown parity", mode(0, 8, static_cast<Parity>(5), StopBits::One), 0, false, false,
       "Port parity invalid or not supported"},
      {"one and a half stop bits", mode(0, 8, Parity::None, StopBits::OnePointFive), 0, false, false,
       "Port stop bits invalid or not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    termios t{};
    // Start from the opposite of a plain line, so every bit must be set.
    t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | keep | CREAD;
    t.c_iflag = INPCK | IXON;
    auto [other, err] = FrameSettings(t, c.mode);
    EXPECT_EQ(err.Text(), c.wantErr);
    if (err) continue;
    EXPECT_EQ(other, c.other);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CBAUD), c.cflag);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.inpck);
    EXPECT_TRUE(t.c_cflag & CREAD) << "other bits are kept";
    EXPECT_TRUE(t.c_iflag & IXON) << "other bits are kept";
    if (!c.other) {
      EXPECT_EQ(t.c_ospeed, c.cflag & CBAUD);
      EXPECT_EQ(t.c_ispeed, c.cflag & CBAUD);
    }
  }
}

}  // namespace
}  // namespace ambe

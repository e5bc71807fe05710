/*
 * Sets up a serial terminal's line: raw mode, the DTR and RTS lines, framing and speed, and the
 * driver's low-latency flag. GetTermios and SetTermios wrap the TCGETS and TCSETS requests.
 * FrameSettings edits a termios in memory through SetParity, SetDataBits, SetStopBits and the
 * standardRates table. ApplyLineMode reads the device's settings, runs FrameSettings on them,
 * writes them back, and only then hands a speed missing from the table to SetOtherSpeed.
 * RequestLowLatency and RestoreSerialFlags go through a SerialDriver as a pair: the flags the
 * first returns are the ones the second writes back.
 */
#include "linemode.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "termios2.h"

namespace ambe {
namespace {

// The kernel reads and writes only its own, shorter, struct termios, which
// is the leading part of the C library's; the rest stays zero.
base::Error GetTermios(int fd, termios& t) {
  t = termios{};
  if (ioctl(fd, TCGETS, &t) < 0) return base::SysError(errno);
  return {};
}

base::Error SetTermios(int fd, const termios& t) {
  if (ioctl(fd, TCSETS, &t) < 0) return base::SysError(errno);
  return {};
}

struct StandardRate {
  int bitsPerSecond;
  speed_t code;
};

// StandardCode scans this table in order. The first entry maps 0 to B9600, so a mode that leaves
// the speed at 0 gets 9600. A speed absent from the table, such as 250000 or -1, yields no code
// and is left to SetOtherSpeed.
constexpr StandardRate standardRates[] = {
    {0, B9600},           {50, B50},           {75, B75},           {110, B110},
    {134, B134},          {150, B150},         {200, B200},         {300, B300},
    {600, B600},          {1200, B1200},       {1800, B1800},       {2400, B2400},
    {4800, B4800},        {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},      {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},    {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000},  {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000},  {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> StandardCode(int bitsPerSecond) {
  for (const StandardRate& r : standardRates) {
    if (r.bitsPerSecond == bitsPerSecond) return r.code;
  }
  return std::nullopt;
}

base::Error SetParity(termios& t, Parity parity) {
  // All three parity bits are cleared first, so each case sets exactly its own combination; going
  // from Mark to Even, for example, leaves only PARENB. An unknown value returns its error with
  // these bits already cleared in t, and ApplyLineMode then writes nothing to the device.
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (parity) {
    case Parity::None:
      // With no parity bit there is nothing to check, so input parity checking is turned off here.
      // The other cases break out to the line that turns it on.
      t.c_iflag &= ~INPCK;
      return {};
    case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: t.c_cflag |= PARENB; break;
    case Parity::Mark: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    default: return NewPortError(PortErrorKind::InvalidParity);
  }
  t.c_iflag |= INPCK;
  return {};
}

base::Error SetDataBits(termios& t, int dataBits) {
  tcflag_t size;
  switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    // A data-bits value of 0 is taken as 8.
    case 0:
    case 8: size = CS8; break;
    default: return NewPortError(PortErrorKind::InvalidDataBits);
  }
  // The CS constants share the CSIZE bits, so the old size must be masked out before the new one
  // goes in. ORing CS7 into a CS8 setting would leave CS8.
  t.c_cflag = (t.c_cflag & ~CSIZE) | size;
  return {};
}

base::Error SetStopBits(termios& t, StopBits stopBits) {
  switch (stopBits) {
    case StopBits::One: t.c_cflag &= ~CSTOPB; return {};
    case StopBits::Two: t.c_cflag |= CSTOPB; return {};
    case StopBits::OnePointFive:  // Linux terminals have no such setting
    default: return NewPortError(PortErrorKind::InvalidStopBits);
  }
}

}  // namespace

base::Error MakeRaw(int fd) {
  termios t;
  if (auto err = GetTermios(fd, t)) return base::Wrap("error getting term settings: ", err);
  // IGNPAR, PARMRK and INPCK go too, so parity checking is off after this. A later SetParity with
  // any parity but None turns INPCK back on.
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                 IUCLC | IXON | IXANY | IXOFF);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE |
                 IEXTEN);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cflag &= ~CRTSCTS;
  // Together with VTIME 0 there is no inter-byte timer: a read blocks only until the first byte
  // arrives.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (auto err = SetTermios(fd, t)) return base::Wrap("error setting term settings: ", err);
  return {};
}

base::Error SetModemLines(int fd, const ModemLines& lines) {
  int bits = 0;
  // Read-modify-write: the current line bits are fetched so that only DTR and RTS change, and
  // every other line is written back as it was read.
  if (ioctl(fd, TIOCMGET, &bits) < 0) {
    return base::Wrap("error getting modem bits status: ", base::SysError(errno));
  }
  bits = lines.DTR ? bits | TIOCM_DTR : bits & ~TIOCM_DTR;
  bits = lines.RTS ? bits | TIOCM_RTS : bits & ~TIOCM_RTS;
  if (ioctl(fd, TIOCMSET, &bits) < 0) {
    return base::Wrap("error setting modem bits status: ", base::SysError(errno));
  }
  return {};
}

base::Result<bool> FrameSettings(termios& t, const LineMode& mode) {
  if (auto err = SetParity(t, mode.Parity)) return {false, err};
  if (auto err = SetDataBits(t, mode.DataBits)) return {false, err};
  if (auto err = SetStopBits(t, mode.StopBits)) return {false, err};
  std::optional<speed_t> code = StandardCode(mode.Speed);
  // A speed outside the table returns true with no error and leaves the CBAUD bits and both speed
  // fields as they were; the caller then sets that speed itself.
  if (!code) return {true, {}};
  // Speed 115200, for example, finds B115200. The old CBAUD bits are replaced, and c_ispeed and
  // c_ospeed get the same code.
  t.c_cflag = (t.c_cflag & ~CBAUD) | *code;
  t.c_ispeed = *code;
  t.c_ospeed = *code;
  return {false, {}};
}

base::Error ApplyLineMode(int fd, const LineMode& mode) {
  termios t;
  if (auto err = GetTermios(fd, t)) return err;
  auto [otherSpeed, err] = FrameSettings(t, mode);
  if (err) return err;
  // The framing is written before any other speed, so an arbitrary rate goes on top of the data
  // bits, parity and stop bits just set. If this write fails, SetOtherSpeed is not reached.
  if (auto serr = SetTermios(fd, t)) return serr;
  // Any other speed goes to the driver as it is; the driver alone decides
  // whether the line can run at it.
  if (otherSpeed) return SetOtherSpeed(fd, static_cast<uint32_t>(mode.Speed));
  return {};
}

std::optional<int> RequestLowLatency(int fd, const SerialDriver& driver) {
  int flags = 0;
  // A failed read or write of the driver flags gives none, and so does a flag that is already set.
  // Only a successful change returns the old flags, so a caller that restores only on a returned
  // value undoes only its own change.
  if (driver.GetFlags(fd, flags) != 0) return std::nullopt;
  if (flags & ASYNC_LOW_LATENCY) return std::nullopt;
  if (driver.SetFlags(fd, flags | ASYNC_LOW_LATENCY) != 0) return std::nullopt;
  return flags;
}

void RestoreSerialFlags(int fd, int flags, const SerialDriver& driver) { (void)driver.SetFlags(fd, flags); }

}  // namespace ambe

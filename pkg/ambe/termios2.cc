/*
 * These functions read and set terminal line speeds through the kernel's extended settings, which
 * can hold any rate in bits per second.
 */
#include "termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace ambe {

base::Error SetOtherSpeed(int fd, uint32_t bitsPerSecond) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) < 0) return base::SysError(errno);
  // Clearing the CBAUD bits before setting BOTHER stops a standard rate code from staying mixed
  // with it.
  t.c_cflag &= ~CBAUD;
  t.c_cflag |= BOTHER;
  t.c_ispeed = bitsPerSecond;
  t.c_ospeed = bitsPerSecond;
  if (ioctl(fd, TCSETS2, &t) < 0) return base::SysError(errno);
  return {};
}

base::Result<LineSpeed> ReadLineSpeed(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) < 0) return {{}, base::SysError(errno)};
  return {{(t.c_cflag & CBAUD) == BOTHER, t.c_ispeed, t.c_ospeed}, {}};
}

}  // namespace ambe

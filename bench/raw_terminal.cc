/*
 * Puts a terminal in raw mode by reading its settings, applying cfmakeraw, and writing them back
 * at once.
 */
#include "raw_terminal.h"

#include <termios.h>

#include <cerrno>

namespace bench {

base::Error MakeRaw(int fd) {
  struct termios tio {};
  if (tcgetattr(fd, &tio) < 0) return base::Wrap("tcgetattr: ", base::SysError(errno));
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) < 0) return base::Wrap("tcsetattr: ", base::SysError(errno));
  return {};
}

}  // namespace bench

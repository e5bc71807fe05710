/*
 * Opens a new pseudo-terminal, holds its device side open through a second descriptor, and sets
 * both ends raw, stopping at the first system error. On any failure the partly built DeviceLine is
 * dropped, so its descriptors close.
 */
#include "raw_terminal.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>

namespace tools {

base::Error MakeRaw(int fd) {
  struct termios tio {};
  if (tcgetattr(fd, &tio) < 0) return base::Wrap("tcgetattr: ", base::SysError(errno));
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) < 0) return base::Wrap("tcsetattr: ", base::SysError(errno));
  return {};
}

base::Result<DeviceLine> OpenDeviceLine(int masterFlags) {
  DeviceLine line;
  line.master = base::UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | masterFlags));
  if (!line.master || grantpt(line.master.Get()) < 0 || unlockpt(line.master.Get()) < 0) {
    return {{}, base::Wrap("pseudo-terminal: ", base::SysError(errno))};
  }
  char path[PATH_MAX];
  // ptsname_r returns its error number instead of setting errno, so err, not errno, goes into the
  // error.
  if (int err = ptsname_r(line.master.Get(), path, sizeof path); err != 0) {
    return {{}, base::Wrap("ptsname: ", base::SysError(err))};
  }
  line.path = path;
  line.keep = base::UniqueFd(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!line.keep) return {{}, base::PathError("open", path, errno)};
  for (int fd : {line.keep.Get(), line.master.Get()}) {
    if (base::Error err = MakeRaw(fd)) return {{}, err};
  }
  return {std::move(line), {}};
}

}  // namespace tools

/*
 * Turns SIGINT and SIGTERM into a readable descriptor: both are blocked first so neither ends the
 * process, then a close-on-exec signalfd receives them.
 */
#include "stop_fd.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace bench {

base::Result<base::UniqueFd> StopSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) return {{}, base::Wrap("sigprocmask: ", base::SysError(errno))};
  base::UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd) return {{}, base::Wrap("signalfd: ", base::SysError(errno))};
  return {std::move(fd), {}};
}

}  // namespace bench

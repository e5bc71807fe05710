/*
 * Runs attempt directly when not root. Otherwise it forks a child that drops its groups, then its
 * gid, then its uid, and pipes back attempt's text; the parent reads until end of file and reaps
 * the child.
 */
#include "support/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.h"

namespace testsupport {

std::optional<std::string> AsUnprivileged(const std::function<std::string()>& attempt) {
  if (geteuid() != 0) return attempt();
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd in(p[0]), out(p[1]);
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The marker stays when any drop fails, and the parent maps it to none.
    std::string text = "\x01";
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) text = attempt();
    (void)!::write(out.Get(), text.data(), text.size());
    _exit(0);
  }
  // Closing the parent's write end lets read see end of file once the child exits.
  out.Reset();
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(in.Get(), buf, sizeof buf)) > 0) text.append(buf, n);
  int status = 0;
  waitpid(pid, &status, 0);
  if (text == "\x01" || !WIFEXITED(status)) return std::nullopt;
  return text;
}

}  // namespace testsupport

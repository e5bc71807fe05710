/*
 * Starts a program with posix_spawn, its standard output and standard error on pipes, pins it with
 * a pidfd, and starts a drainer thread that appends both streams to buffers under mu and wakes
 * changed. Wait reaps through the pidfd within a deadline, then waits for the drainer to see both
 * pipes close. The destructor kills an unreaped child, wakes the drainer through wakeFd and joins
 * it. The file also builds the child's environment from the test's own and masks timestamped log
 * prefixes.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "base/format.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Called through syscall(2): the C library's own declarations of these two
// are not usable from C++ on every system we build on.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at zero so that, once the deadline has passed, poll returns at once instead of being
  // handed a negative timeout that would block without end.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Anything but a normal exit counts as death by signal; stop statuses cannot arise, since waitpid
// here is never given WUNTRACED.
ExitStatus FromWaitStatus(int st) {
  if (WIFEXITED(st)) return Exited(WEXITSTATUS(st));
  return Signaled(WTERMSIG(st));
}

// SpawnAttrs holds what posix_spawn needs beyond the argument vector: the
// child's three standard descriptors, its directory and a clean signal state.
class SpawnAttrs {
 public:
  SpawnAttrs(int outFd, int errFd, const std::string& workDir, bool newGroup) {
    posix_spawn_file_actions_init(&actions);
    // The child's standard input is /dev/null, so a program that reads it sees end of input at
    // once instead of waiting on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 in the child clears close-on-exec on the copy, so the O_CLOEXEC write ends survive exec
    // only as descriptors 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Process group 0 makes the child lead a new group whose id is its own pid, which
      // SignalGroup and the destructor address as -pid.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, reset;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The test runner may ignore some of these; the program under test must
    // see their default actions, as it would when started from a shell.
    sigemptyset(&reset);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
      sigaddset(&reset, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &reset);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> Pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of other children started meanwhile, which would otherwise hold
  // this child's streams open after it ends.
  if (pipe2(fds, O_CLOEXEC) < 0) return {{}, base::Wrap("pipe: ", base::SysError(errno))};
  return {{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])}, {}};
}

bool IsLogPrefix(std::string_view s) {
  // Each '0' in the shape accepts any digit and every other character must match exactly, so any
  // digits fit, even an impossible time.
  static constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); i++) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == '0' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

ExitStatus Exited(int code) { return ExitStatus{true, code, 0}; }
ExitStatus Signaled(int sig) { return ExitStatus{false, -1, sig}; }

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
  if (s.exited) return os << "exit status " << s.code;
  return os << "killed by signal " << s.signal;
}

std::string Describe(const ExitStatus& s) {
  return s.exited ? base::Sprintf("exit status %d", s.code) : base::Sprintf("signal %d", s.signal);
}

base::Result<std::unique_ptr<Child>> Child::Spawn(const SpawnOptions& opts) {
  auto [outPipe, err1] = Pipe();
  if (err1) return {nullptr, err1};
  auto [errPipe, err2] = Pipe();
  if (err2) return {nullptr, err2};
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return {nullptr, base::Wrap("eventfd: ", base::SysError(errno))};

  std::vector<std::string> args = opts.argv.empty() ? std::vector<std::string>{opts.path} : opts.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The test's environment, with opts.env added or replacing by name.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& add : opts.env) {
      // Names are compared with their '=' included, so adding "PATH=x" replaces PATH but not
      // PATHS.
      if (kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) envStrings.emplace_back(kv);
  }
  envStrings.insert(envStrings.end(), opts.env.begin(), opts.env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc;
  {
    SpawnAttrs attrs(outPipe.second.Get(), errPipe.second.Get(), opts.workDir, opts.newProcessGroup);
    rc = posix_spawn(&pid, opts.path.c_str(), &attrs.actions, &attrs.attr, argv.data(), envp.data());
  }
  // posix_spawn returns its error number rather than setting errno, hence SysError(rc).
  if (rc != 0) return {nullptr, base::Errorf("spawn %s: %w", opts.path, base::SysError(rc))};

  // A child that has already exited stays a zombie until reaped, so the
  // pid still names it here.
  base::UniqueFd pidFd(PidfdOpen(pid));
  // Without a pidfd this object could neither signal nor reap the child safely, so it is killed
  // and reaped at once, leaving no stray process.
  if (!pidFd) {
    base::Error err = base::Wrap("pidfd_open: ", base::SysError(errno));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {nullptr, err};
  }
  std::unique_ptr<Child> c(new Child);
  c->pid = pid;
  c->group = opts.newProcessGroup;
  c->pidFd = std::move(pidFd);
  c->outFd = std::move(outPipe.first);
  c->errFd = std::move(errPipe.first);
  c->wakeFd = std::move(wake);
  // The writing ends close here, so the reading ends see the end of the
  // stream as soon as the child (and anything it started) has let go.
  c->drainer = std::thread([p = c.get()] { p->drain(); });
  return {std::move(c), {}};
}

Child::~Child() {
  bool running;
  {
    std::lock_guard lock(mu);
    running = !reaped;
  }
  if (running) {
    // A group leader's programs go too, so a failed test leaves nothing.
    if (group) kill(-pid, SIGKILL);
    PidfdSignal(pidFd.Get(), SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  uint64_t one = 1;
  (void)!write(wakeFd.Get(), &one, sizeof one);
  drainer.join();
}

void Child::drain() {
  pollfd fds[3] = {{outFd.Get(), POLLIN, 0}, {errFd.Get(), POLLIN, 0}, {wakeFd.Get(), POLLIN, 0}};
  char buf[4096];
  // The loop ends once both pipes have been closed off, or earlier on a wake from wakeFd or a poll
  // error other than EINTR.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mu);
      // A read of 0, the end of the stream, or any error but EINTR and EAGAIN closes that stream
      // for good; either way waiters on changed are woken.
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
        fds[i].fd = -1;  // poll skips it from now on
      }
      changed.notify_all();
    }
  }
}

bool Child::Ended() const {
  {
    std::lock_guard lock(mu);
    if (reaped) return true;
  }
  // A pidfd becomes readable once its process has ended.
  pollfd p = {pidFd.Get(), POLLIN, 0};
  // A zero timeout makes this a check that never blocks; nothing is reaped here, so Wait still
  // gets the status.
  return poll(&p, 1, 0) > 0;
}

base::Error Child::Signal(int sig) {
  std::lock_guard lock(mu);
  if (reaped) return base::Errorf("signal to pid %d: already reaped", pid);
  if (PidfdSignal(pidFd.Get(), sig) < 0) {
    const base::Error cause = base::SysError(errno);
    return base::Wrap(base::Sprintf("signal to pid %d: ", pid), cause);
  }
  return {};
}

base::Error Child::SignalGroup(int sig) {
  std::lock_guard lock(mu);
  if (reaped) return base::Errorf("signal to group %d: already reaped", pid);
  // While the leader is unreaped its pid cannot name another group.
  if (kill(-pid, sig) < 0) {
    const base::Error cause = base::SysError(errno);
    return base::Wrap(base::Sprintf("signal to group %d: ", pid), cause);
  }
  return {};
}

base::Result<ExitStatus> Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Only one caller runs reap and waitpid at a time; a second waits here, then finds reaped set
  // and returns the stored status.
  std::lock_guard waiting(waitMu);
  {
    std::lock_guard lock(mu);
    if (reaped) return {status, {}};
  }
  base::Error err = reap(deadline);
  // After a kill on time-out the drain wait is skipped, since the deadline has already passed.
  if (!err && !waitDrained(deadline)) {
    err = base::Errorf("pid %d exited but its output was still open after %d ms", pid,
                       static_cast<int>(timeout.count()));
  }
  std::lock_guard lock(mu);
  return {status, err};
}

base::Error Child::reap(Clock::time_point deadline) {
  pollfd p = {pidFd.Get(), POLLIN, 0};
  int ready;
  do {
    // MillisLeft is recomputed on each retry, so an interrupted poll does not restart the full
    // bound.
    ready = poll(&p, 1, MillisLeft(deadline));
  } while (ready < 0 && errno == EINTR);
  base::Error err;
  // A time-out, or a poll error other than EINTR, kills the child, so the waitpid below always has
  // a process that ends.
  if (ready <= 0) {
    PidfdSignal(pidFd.Get(), SIGKILL);
    err = base::Errorf("pid %d did not exit in time and was killed", pid);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu);
  reaped = true;
  status = FromWaitStatus(st);
  return err;
}

bool Child::waitDrained(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  return changed.wait_until(lock, deadline, [this] { return !outOpen && !errOpen; });
}

bool Child::WaitForOutput(Stream s, std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  const std::string& buf = s == Stream::Stdout ? out : err;
  const bool& open = s == Stream::Stdout ? outOpen : errOpen;
  // The wait also ends when the stream closes, since text can no longer arrive; the search is
  // repeated so that this case yields false.
  changed.wait_for(lock, timeout, [&] { return buf.find(text) != std::string::npos || !open; });
  return buf.find(text) != std::string::npos;
}

std::string Child::Output(Stream s) const {
  std::lock_guard lock(mu);
  return s == Stream::Stdout ? out : err;
}

std::string Child::OutputFrom(Stream s, size_t from) const {
  std::lock_guard lock(mu);
  const std::string& all = s == Stream::Stdout ? out : err;
  // A from at or past the end yields an empty string instead of letting substr throw.
  return from < all.size() ? all.substr(from) : std::string();
}

base::Error StopChild(Child& c, std::string_view name, std::chrono::milliseconds bound) {
  (void)c.Signal(SIGTERM);
  auto [status, err] = c.Wait(bound);
  if (err) return base::Wrap(std::string(name) + ": ", err);
  // Anything but exit status 0 is reported with the program's standard error, including death by
  // this SIGTERM when the program does not handle it.
  if (status != Exited(0)) {
    return base::Errorf("%s ended with %s; its standard error: %q", name, Describe(status), c.Stderr());
  }
  return {};
}

std::string MaskLogPrefixes(std::string_view text) {
  std::string masked;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(0, len);
    if (IsLogPrefix(line)) {
      masked += "<log> ";
      // 20 is the length of the shape IsLogPrefix checks, so exactly the timestamp and its
      // trailing space are replaced.
      line.remove_prefix(20);
    }
    masked += line;
    text.remove_prefix(len);
  }
  return masked;
}

}  // namespace testsupport

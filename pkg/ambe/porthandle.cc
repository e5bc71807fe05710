#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ambeserial.h"
#include "linemode.h"

namespace ambe {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

base::Error ClosedError() { return NewPortError(PortErrorKind::PortClosed); }

base::Error Invalid(const base::Error& cause) {
  return NewPortError(PortErrorKind::InvalidSerialPort, cause);
}

base::Result<base::UniqueFd> OpenDevice(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) return {base::UniqueFd(fd), {}};
  switch (errno) {
    case EBUSY: return {{}, NewPortError(PortErrorKind::PortBusy)};
    case EACCES: return {{}, NewPortError(PortErrorKind::PermissionDenied)};
    default: return {{}, base::SysError(errno)};
  }
}

// Configure puts the freshly opened terminal in the state the handle needs.
base::Error Configure(int fd, const LineMode& mode) {
  if (auto err = MakeRaw(fd)) return Invalid(err);
  if (mode.InitialModemLines) {
    if (auto err = SetModemLines(fd, *mode.InitialModemLines)) return Invalid(err);
  }
  if (auto err = ApplyLineMode(fd, mode)) {
    return Invalid(base::Wrap("error configuring port: ", err));
  }
  // The open must not wait for carrier, but reads and writes block: reads
  // wait in poll() and writes wait for the device to take the bytes.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  (void)ioctl(fd, TIOCEXCL);
  return {};
}

// TimeLeft returns the wait for ppoll: none for no deadline, else what is
// left of it (zero once it has passed).
std::optional<timespec> TimeLeft(Deadline deadline) {
  if (!deadline) return std::nullopt;
  auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// ReadReady reads from the terminal after poll reported it (revents).
// Nothing means "wait again".
std::optional<base::IoResult> ReadReady(int fd, short revents, std::span<uint8_t> buf) {
  int avail = 0;
  if (ioctl(fd, FIONREAD, &avail) < 0) {
    if (errno == EIO) return base::IoResult{0, ClosedError()};  // hung up
    return base::IoResult{0, base::SysError(errno)};
  }
  if (avail <= 0) {
    // A hang-up or error with nothing to read: the device has gone.
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return base::IoResult{0, ClosedError()};
    // Someone outside this handle took the bytes; read(2) would block.
    return std::nullopt;
  }
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) return base::IoResult{static_cast<size_t>(n), {}};
  if (n == 0 || errno == EIO) return base::IoResult{0, ClosedError()};
  if (errno == EINTR || errno == EAGAIN) return std::nullopt;
  return base::IoResult{0, base::SysError(errno)};
}

}  // namespace

base::Result<std::shared_ptr<PortHandle>> PortHandle::Open(const std::string& path,
                                                           const LineMode& mode) {
  auto [dev, err] = OpenDevice(path);
  if (err) return {nullptr, err};
  if (auto cerr = Configure(dev.Get(), mode)) return {nullptr, cerr};
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) {
    base::Error cause = base::SysError(errno);
    (void)ioctl(dev.Get(), TIOCNXCL);
    return {nullptr, Invalid(base::Wrap("error opening signaling pipe: ", cause))};
  }
  return {std::shared_ptr<PortHandle>(new PortHandle(std::move(dev), std::move(wake))), {}};
}

PortHandle::PortHandle(base::UniqueFd d, base::UniqueFd w)
    : dev(std::move(d), [](int fd) { (void)ioctl(fd, TIOCNXCL); }), wake(std::move(w)) {}

PortHandle::~PortHandle() { (void)Close(); }

base::Error PortHandle::SetReadTimeout(std::chrono::nanoseconds t) {
  if (t < std::chrono::nanoseconds::zero() && t != NoTimeout) {
    return NewPortError(PortErrorKind::InvalidTimeout);
  }
  std::lock_guard lock(mu);
  timeout = t;
  return {};
}

base::Error PortHandle::SetLineMode(const LineMode& mode) {
  auto use = dev.Acquire();
  if (!use) return ClosedError();
  return ApplyLineMode(use->Fd(), mode);
}

bool PortHandle::Closed() const {
  std::lock_guard lock(mu);
  return closed;
}

base::IoResult PortHandle::Read(std::span<uint8_t> buf) {
  const auto start = Clock::now();
  std::unique_lock lock(mu);
  if (closed) return {0, ClosedError()};
  if (buf.empty()) return {};
  Deadline deadline;
  // A time-out beyond a century is a wait without limit, and cannot
  // overflow the clock.
  if (timeout != NoTimeout && timeout < std::chrono::hours(24 * 365 * 100)) {
    deadline = start + timeout;
  }
  readers++;
  base::IoResult res;
  if (waitReadTurn(lock, deadline)) {
    reading = true;
    lock.unlock();
    res = pollAndRead(buf, deadline);
    lock.lock();
    reading = false;
  } else if (closed) {
    res = {0, ClosedError()};
  }
  readers--;
  lock.unlock();
  changed.notify_all();
  return res;
}

// waitReadTurn waits until no other read is in its poll-and-read section, or
// the handle is closed, or the deadline passes; true when the turn is ours.
bool PortHandle::waitReadTurn(std::unique_lock<std::mutex>& lock, Deadline deadline) {
  while (reading && !closed) {
    if (!deadline) {
      changed.wait(lock);
    } else if (changed.wait_until(lock, *deadline) == std::cv_status::timeout) {
      break;
    }
  }
  return !reading && !closed;
}

base::IoResult PortHandle::pollAndRead(std::span<uint8_t> buf, Deadline deadline) {
  auto use = dev.Acquire();
  if (!use) return {0, ClosedError()};
  for (;;) {
    pollfd fds[2] = {{use->Fd(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    std::optional<timespec> left = TimeLeft(deadline);
    int r = ppoll(fds, 2, left ? &*left : nullptr, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;  // the deadline stays where it was
      return {0, base::SysError(errno)};
    }
    if (fds[1].revents != 0) return {0, ClosedError()};
    if (r == 0) return {};  // time-out
    if (auto res = ReadReady(use->Fd(), fds[0].revents, buf)) return *res;
  }
}

base::IoResult PortHandle::Write(std::span<const uint8_t> data) {
  auto use = dev.Acquire();
  if (!use) return {0, ClosedError()};
  for (;;) {
    ssize_t n = ::write(use->Fd(), data.data(), data.size());
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno != EINTR) return {0, base::SysError(errno)};
  }
}

base::IoResult PortHandle::WriteAll(std::span<const uint8_t> data) {
  {
    std::unique_lock lock(writeMu);
    writeChanged.wait(lock, [this] { return !writing || writeClosed; });
    if (writeClosed) return {0, ClosedError()};
    writing = true;
  }
  size_t total = 0;
  base::Error err;
  while (total < data.size() && !err) {
    auto [n, werr] = Write(data.subspan(total));
    total += n;
    err = werr;
    // A blocking terminal that takes nothing and reports nothing would
    // otherwise be asked again for ever.
    if (n == 0 && !err) err = base::SysError(EIO);
  }
  {
    std::lock_guard lock(writeMu);
    writing = false;
  }
  writeChanged.notify_all();
  return {total, err};
}

base::Error PortHandle::Close() {
  {
    std::lock_guard lock(mu);
    if (closed) return {};
    closed = true;
    changed.notify_all();  // reads waiting for their turn
  }
  {
    std::lock_guard lock(writeMu);
    writeClosed = true;
  }
  writeChanged.notify_all();  // writes waiting for their turn
  base::Error err = dev.Close();
  // The eventfd stays readable from now on, so every read in poll, now or
  // later, sees it.
  const uint64_t one = 1;
  while (::write(wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  std::unique_lock lock(mu);
  changed.wait(lock, [this] { return readers == 0; });
  return err;
}

}  // namespace ambe

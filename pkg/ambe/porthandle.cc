#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "ambeserial.h"
#include "linemode.h"

namespace ambe {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

base::Error ClosedError() { return NewPortError(PortErrorKind::PortClosed); }

base::Error WriteTimedOut() { return base::Error::New("the device took no bytes in time"); }

base::Error Invalid(const base::Error& cause) {
  return NewPortError(PortErrorKind::InvalidSerialPort, cause);
}

base::Result<base::UniqueFd> OpenDevice(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    base::UniqueFd dev(fd);
    // Exclusive use (TIOCEXCL) stops only unprivileged opens; the advisory
    // lock stops a second bridge whoever runs it, before it touches the
    // line's settings. Only a lock held elsewhere refuses the device: a
    // file system without locks leaves exclusive use alone to guard it.
    int r;
    do r = ::flock(dev.Get(), LOCK_EX | LOCK_NB);
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EWOULDBLOCK) return {{}, NewPortError(PortErrorKind::PortBusy)};
    return {std::move(dev), {}};
  }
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
  // The descriptor stays non-blocking: a read takes what is there at once,
  // and only waits, in poll() with the close's wake-up, when nothing is;
  // a write that the device cannot take yet waits in poll() likewise. So a
  // busy line costs one system call per read or write, not a poll first.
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

// DeviceGone tells the errors of a read or write that mean the device has
// gone away: a hung-up line, an unplugged adapter, a closed master side.
bool DeviceGone(int errnum) {
  return errnum == EIO || errnum == ENXIO || errnum == ENODEV || errnum == EPIPE;
}

// ReadNow reads what the terminal holds, without waiting; revents is what
// poll reported, if it was asked (0 if not). Nothing means "wait". When the
// device has gone it fails with the closed kind and puts the reason in gone.
std::optional<base::IoResult> ReadNow(int fd, short revents, std::span<uint8_t> buf, base::Error& gone) {
  auto lost = [&gone](base::Error cause) {
    gone = std::move(cause);
    return base::IoResult{0, ClosedError()};
  };
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) return base::IoResult{static_cast<size_t>(n), {}};
  // On a terminal, a read of nothing is the end of a line that hung up.
  if (n == 0) return lost(base::Error::New("hang-up"));
  if (errno == EAGAIN || errno == EINTR) {
    // A hang-up or error with nothing to read: the device has gone.
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return lost(base::Error::New("hang-up"));
    return std::nullopt;
  }
  if (DeviceGone(errno)) return lost(base::SysError(errno));
  return base::IoResult{0, base::SysError(errno)};
}

}  // namespace

const SerialDriver& SystemSerialDriver() {
  // Never destroyed: detached threads may open ports while the process ends.
  static const SerialDriver* const driver = new SerialDriver{
      [](int fd, int& flags) {
        serial_struct ss{};
        if (ioctl(fd, TIOCGSERIAL, &ss) < 0) return errno;
        flags = ss.flags;
        return 0;
      },
      [](int fd, int flags) {
        serial_struct ss{};
        if (ioctl(fd, TIOCGSERIAL, &ss) < 0) return errno;
        ss.flags = flags;
        if (ioctl(fd, TIOCSSERIAL, &ss) < 0) return errno;
        return 0;
      },
  };
  return *driver;
}

base::Result<std::shared_ptr<PortHandle>> PortHandle::Open(const std::string& path, const LineMode& mode,
                                                           const SerialDriver& driver) {
  auto [dev, err] = OpenDevice(path);
  if (err) return {nullptr, err};
  if (auto cerr = Configure(dev.Get(), mode)) return {nullptr, cerr};
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) {
    base::Error cause = base::SysError(errno);
    (void)ioctl(dev.Get(), TIOCNXCL);
    return {nullptr, Invalid(base::Wrap("error opening signaling pipe: ", cause))};
  }
  std::optional<int> saved = RequestLowLatency(dev.Get(), driver);
  // Bytes the device sent before this open (answers to a run that has
  // ended, noise from a reset) belong to nobody now.
  (void)tcflush(dev.Get(), TCIFLUSH);
  return {std::shared_ptr<PortHandle>(new PortHandle(std::move(dev), std::move(wake), mode, driver, saved)), {}};
}

PortHandle::PortHandle(base::UniqueFd d, base::UniqueFd w, LineMode m, SerialDriver drv, std::optional<int> saved)
    : dev(std::move(d)), wake(std::move(w)), mode(std::move(m)), driver(std::move(drv)), savedFlags(saved) {}

PortHandle::~PortHandle() { (void)Close(); }

base::Error PortHandle::SetReadTimeout(std::chrono::nanoseconds t) {
  if (t < std::chrono::nanoseconds::zero() && t != NoTimeout) {
    return NewPortError(PortErrorKind::InvalidTimeout);
  }
  base::MutexLock lock(mu);
  timeout = t;
  return {};
}

bool PortHandle::Closed() const {
  base::MutexLock lock(mu);
  return closed;
}

base::Error PortHandle::Gone() const {
  base::MutexLock lock(mu);
  return gone;
}

void PortHandle::markGone(const base::Error& cause) {
  base::MutexLock lock(mu);
  if (!gone) gone = cause;
}

// inReadTurn runs work once the poll-and-read turn is ours, and counts it
// among the reads that Close waits for; when the turn does not come by the
// deadline it returns nothing, or the closed error when Close came first.
template <typename Work>
base::IoResult PortHandle::inReadTurn(Deadline deadline, Work work) {
  base::MutexLock lock(mu);
  if (closed) return {0, ClosedError()};
  readers++;
  base::IoResult res;
  if (waitReadTurn(deadline)) {
    reading = true;
    lock.Unlock();
    res = work();
    lock.Lock();
    reading = false;
  } else if (closed) {
    res = {0, ClosedError()};
  }
  readers--;
  lock.Unlock();
  changed.NotifyAll();
  return res;
}

base::IoResult PortHandle::Read(std::span<uint8_t> buf) {
  const auto start = Clock::now();
  Deadline deadline;
  {
    base::MutexLock lock(mu);
    if (closed) return {0, ClosedError()};
    if (buf.empty()) return {};
    // A time-out beyond a century is a wait without limit, and cannot
    // overflow the clock.
    if (timeout != NoTimeout && timeout < std::chrono::hours(24 * 365 * 100)) {
      deadline = start + timeout;
    }
  }
  return inReadTurn(deadline, [this, buf, deadline] { return pollAndRead(buf, deadline); });
}

base::Error PortHandle::Sleep(std::chrono::nanoseconds d) {
  const Clock::time_point until = Clock::now() + std::max(d, std::chrono::nanoseconds::zero());
  return inReadTurn(until, [this, until] { return sleepUntil(until); }).err;
}

// waitReadTurn waits until no other read is in its poll-and-read section, or
// the handle is closed, or the deadline passes; true when the turn is ours.
bool PortHandle::waitReadTurn(Deadline deadline) {
  while (reading && !closed) {
    if (!deadline) {
      changed.Wait(mu);
    } else if (!changed.WaitUntil(mu, *deadline)) {
      break;
    }
  }
  return !reading && !closed;
}

base::IoResult PortHandle::pollAndRead(std::span<uint8_t> buf, Deadline deadline) {
  auto use = dev.Acquire();
  if (!use) return {0, ClosedError()};
  base::Error cause;
  // When the last read filled its buffer, or a sleep has just waited for
  // bytes, more bytes are likely there already and need no wait; otherwise
  // a read now would most likely find nothing and cost a system call for
  // it.
  std::optional<base::IoResult> res;
  if (lastReadFull.load(std::memory_order_relaxed) || slept) res = ReadNow(use->Fd(), 0, buf, cause);
  slept = false;
  while (!res) {
    pollfd fds[2] = {{use->Fd(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    std::optional<timespec> left = TimeLeft(deadline);
    int r = ppoll(fds, 2, left ? &*left : nullptr, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;  // the deadline stays where it was
      return {0, base::SysError(errno)};
    }
    if (fds[1].revents != 0) return {0, ClosedError()};
    if (r == 0) return {};  // time-out
    res = ReadNow(use->Fd(), fds[0].revents, buf, cause);
  }
  if (cause) markGone(cause);
  lastReadFull.store(res->n == buf.size(), std::memory_order_relaxed);
  return *res;
}

base::IoResult PortHandle::sleepUntil(Clock::time_point until) {
  auto use = dev.Acquire();
  if (!use) return {0, ClosedError()};
  for (;;) {
    // The device is watched for no event: poll reports a hang-up or an
    // error all the same, but the wake-ups that bytes bring are meant for
    // waits for input only, and pass this one by.
    pollfd fds[2] = {{use->Fd(), 0, 0}, {wake.Get(), POLLIN, 0}};
    std::optional<timespec> left = TimeLeft(until);
    int r = ppoll(fds, 2, &*left, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;  // the end stays where it was
      return {0, base::SysError(errno)};
    }
    if (fds[1].revents != 0) return {0, ClosedError()};
    // Over, or the line hung up, which the next read finds.
    slept = r == 0;
    return {};
  }
}

size_t PortHandle::Available() {
  if (lastReadFull.load(std::memory_order_relaxed)) return SIZE_MAX;
  auto use = dev.Acquire();
  if (!use) return 0;
  int n = 0;
  if (ioctl(use->Fd(), FIONREAD, &n) < 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

base::IoResult PortHandle::Write(std::span<const uint8_t> data) { return writeUntil(data, std::nullopt); }

base::IoResult PortHandle::WriteWithin(std::span<const uint8_t> data, std::chrono::nanoseconds limit) {
  return writeUntil(data, Clock::now() + limit);
}

base::IoResult PortHandle::writeUntil(std::span<const uint8_t> data, Deadline deadline) {
  auto use = dev.Acquire();
  if (!use) return {0, ClosedError()};
  for (;;) {
    ssize_t n = ::write(use->Fd(), data.data(), data.size());
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The device takes nothing yet: wait until it does, as a blocking
      // write would (a hang-up wakes the wait too, and the write then
      // fails), but never past the deadline nor past a Close, which would
      // otherwise wait for a device that may never take a byte.
      pollfd fds[2] = {{use->Fd(), POLLOUT, 0}, {wake.Get(), POLLIN, 0}};
      std::optional<timespec> left = TimeLeft(deadline);
      int r = ppoll(fds, 2, left ? &*left : nullptr, nullptr);
      if (r < 0 && errno != EINTR) return {0, base::SysError(errno)};
      if (r > 0 && fds[1].revents != 0) return {0, ClosedError()};
      if (r == 0) return {0, WriteTimedOut()};
      continue;
    }
    const int e = errno;
    base::Error err = base::SysError(e);
    if (DeviceGone(e)) markGone(err);
    return {0, err};
  }
}

base::IoResult PortHandle::WriteAll(std::span<const uint8_t> data) {
  {
    base::MutexLock lock(writeMu);
    while (writing && !writeClosed) writeChanged.Wait(writeMu);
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
    base::MutexLock lock(writeMu);
    writing = false;
  }
  writeChanged.NotifyAll();
  return {total, err};
}

base::Error PortHandle::Close() {
  {
    base::MutexLock lock(mu);
    if (closed) return {};
    closed = true;
    changed.NotifyAll();  // reads waiting for their turn
  }
  // Give the device back now, not when the descriptor is released: a write
  // that blocks on a stalled device may hold that off for good, and the next
  // run would find the line busy while anyone else keeps it open.
  if (auto use = dev.Acquire()) {
    (void)ioctl(use->Fd(), TIOCNXCL);
    (void)::flock(use->Fd(), LOCK_UN);
    if (savedFlags) RestoreSerialFlags(use->Fd(), *savedFlags, driver);
  }
  {
    base::MutexLock lock(writeMu);
    writeClosed = true;
  }
  writeChanged.NotifyAll();  // writes waiting for their turn
  base::Error err = dev.Close();
  // The eventfd stays readable from now on, so every read in poll, now or
  // later, sees it.
  const uint64_t one = 1;
  while (::write(wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  base::MutexLock lock(mu);
  while (readers != 0) changed.Wait(mu);
  return err;
}

}  // namespace ambe

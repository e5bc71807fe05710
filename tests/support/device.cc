/*
 * Builds, cuts and moves device packets for end-to-end tests, where a packet is the start byte
 * 0x61, a two-byte big-endian payload length, a type byte and the payload. Hex and Packet make
 * bytes for a test to send. PacketCutter::Feed models a tolerant reader that carries an unfinished
 * packet from one call to the next, while SplitWhole accepts only packets back to back. Pty,
 * OpenRaw and the read helpers give each wait on a terminal a deadline, and MillisLeft turns a
 * deadline into a poll timeout that never goes below zero.
 */
#include "device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/format.h"
#include "raw_terminal.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Characters that are not hex digits, such as spaces, are skipped without breaking a pair, so "6
// 1" gives 0x61; an odd last nibble is dropped.
Bytes Hex(std::string_view hex) {
  Bytes out;
  int nibbles = 0;
  uint8_t cur = 0;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    cur = static_cast<uint8_t>(cur << 4 | v);
    if (++nibbles % 2 == 0) out.push_back(cur);
  }
  return out;
}

// The length bytes hold payload.size() high byte first, so a 300-byte payload gives 01 2C.
Bytes Packet(uint8_t type, const Bytes& payload) {
  Bytes p(4 + payload.size());
  p[0] = 0x61;
  p[1] = static_cast<uint8_t>(payload.size() >> 8);
  p[2] = static_cast<uint8_t>(payload.size());
  p[3] = type;
  std::copy(payload.begin(), payload.end(), p.begin() + 4);
  return p;
}

namespace {

// WholeSize is the size of the packet whose head (4 bytes at least) is head.
size_t WholeSize(std::span<const uint8_t> head) { return 4 + (size_t{head[1]} << 8 | head[2]); }

}  // namespace

// Three bytes are enough to read the length, so a shorter tail waits in current. For example, 61
// 00 02 05 AA fed alone leaves 5 bytes pending, and a following BB completes the 6-byte packet.
std::vector<Bytes> PacketCutter::Feed(std::span<const uint8_t> piece) {
  // Everything not framed yet: the packet begun before, then the new piece.
  Bytes work = std::move(current);
  work.insert(work.end(), piece.begin(), piece.end());
  current = Bytes();
  std::vector<Bytes> done;
  for (auto at = work.begin();;) {
    at = std::find(at, work.end(), uint8_t{0x61});
    const size_t left = static_cast<size_t>(work.end() - at);
    // When no start byte remains, at is end, so the skipped noise is dropped and current stays
    // empty.
    if (left < 3) {
      current.assign(at, work.end());
      return done;
    }
    const size_t payload = size_t{at[1]} << 8 | at[2];
    if (payload > kMaxPayload) {
      refused.push_back(payload);
      // Advancing a single byte lets a 0x61 inside the refused header still begin a packet.
      ++at;
      continue;
    }
    if (left < 4 + payload) {
      current.assign(at, work.end());
      return done;
    }
    done.emplace_back(at, at + static_cast<long>(4 + payload));
    at += static_cast<long>(4 + payload);
  }
}

// Unlike PacketCutter, this has no kMaxPayload check and no skipping; the first stray byte ends
// the cut.
base::Result<std::vector<Bytes>> SplitWhole(std::span<const uint8_t> stream) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream[at] != 0x61) {
      return {std::move(out), base::Errorf("byte %d is %x, not a start byte", at, stream[at])};
    }
    const size_t rest = stream.size() - at;
    // A head shorter than four bytes counts as too long, so a stream ending in 61 00 reports a
    // cut-short packet instead of reading past the end.
    const size_t len = rest < 4 ? SIZE_MAX : WholeSize(stream.subspan(at));
    if (len > rest) {
      return {std::move(out), base::Errorf("stream ends inside a packet that starts at byte %d", at)};
    }
    out.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + len));
    at += len;
  }
  return {std::move(out), {}};
}

// When the line cannot be opened, master and path stay empty, and Ok reports false.
Pty::Pty() {
  auto [line, err] = tools::OpenDeviceLine();
  if (err) return;
  // The line's own open of the terminal (line.keep) closes here.
  master = std::move(line.master);
  path = std::move(line.path);
}

// Polls in 100 ms steps so that the limit is checked at least that often. Each read asks only for
// what is still wanted, so bytes beyond want stay in the master; a read of zero or an error ends
// early with what was got.
Bytes Pty::Read(size_t want, std::chrono::milliseconds limit) {
  Bytes got;
  auto end = Clock::now() + limit;
  uint8_t buf[65536];
  while (got.size() < want && Clock::now() < end) {
    pollfd p{master.Get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(master.Get(), buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// True only when every byte was written.
bool Pty::Write(const Bytes& b) { return !WriteBytes(master.Get(), b); }

base::Result<base::UniqueFd> OpenRaw(const std::string& path) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {{}, base::PathError("open", path, errno)};
  if (base::Error err = tools::MakeRaw(fd.Get())) return {{}, err};
  return {std::move(fd), {}};
}

base::Error WriteBytes(int fd, const Bytes& data) {
  size_t off = 0;
  // Loops over short writes and retries writes interrupted by a signal.
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap("write: ", base::SysError(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// One deadline covers every read, so many small arrivals cannot stretch the wait past timeout; the
// errors say how many of the n bytes had come.
base::Result<Bytes> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
  Bytes out(n);
  size_t got = 0;
  auto deadline = Clock::now() + timeout;
  while (got < n) {
    struct pollfd p {fd, POLLIN, 0};
    int r = poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {{}, base::Wrap("poll: ", base::SysError(errno))};
    if (r == 0) return {{}, base::Errorf("timed out after %d of %d bytes", got, n)};
    ssize_t k = read(fd, out.data() + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return {{}, base::Wrap("read: ", base::SysError(errno))};
    if (k == 0) return {{}, base::Errorf("end of file after %d of %d bytes", got, n)};
    got += static_cast<size_t>(k);
  }
  return {std::move(out), {}};
}

base::Result<Bytes> ReadPacket(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto [head, err] = ReadExactly(fd, 4, timeout);
  if (err) return {{}, err};
  // A wrong start byte returns the four bytes read along with the error.
  if (head[0] != 0x61) return {head, base::Errorf("not a start byte: %x", head[0])};
  size_t len = size_t{head[1]} << 8 | head[2];
  // The payload gets only what is left of the timeout after the head.
  auto [payload, perr] = ReadExactly(fd, len, std::chrono::milliseconds(MillisLeft(deadline)));
  if (perr) return {{}, perr};
  Bytes whole(4 + len);
  std::copy(head.begin(), head.end(), whole.begin());
  std::copy(payload.begin(), payload.end(), whole.begin() + 4);
  return {std::move(whole), {}};
}

// Each poll waits at most quiet, cut shorter near the deadline, and a poll that times out ends the
// read. So with a quiet of 20 ms and a max of 1 s, it returns after the first 20 ms gap or after
// about 1 s of steady data.
Bytes ReadAvailable(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds max) {
  Bytes out;
  auto deadline = Clock::now() + max;
  uint8_t buf[4096];
  while (Clock::now() < deadline) {
    struct pollfd p {fd, POLLIN, 0};
    int r = poll(&p, 1, std::min(static_cast<int>(quiet.count()), MillisLeft(deadline)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) break;
    out.insert(out.end(), buf, buf + k);
  }
  return out;
}

int Exclusive(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on the line; TIOCGEXCL then stores the exclusive flag
  // in excl.
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  int excl = -1;
  if (!fd || ioctl(fd.Get(), TIOCGEXCL, &excl) < 0) return -1;
  return excl;
}

}  // namespace testsupport

// echo-device: the benchmark's device. A pseudo-terminal that sends every
// packet written to it straight back, as fast as it can, so that the relays
// measured between it and the network are what sets the pace.
//
//   echo-device
//
// It prints the path of its terminal device on standard output, then echoes
// until SIGINT or SIGTERM, when it exits 0. Packets are the device's (start
// byte 0x61, 16-bit big-endian payload length, type, payload). Per wake-up
// it makes one read of everything the line holds and one write per whole
// packet, straight from the read buffer; a packet cut across reads waits
// for its rest; bytes outside packets and start bytes with an impossible
// length are dropped, as a device would. No pacing: the line is as fast as
// the kernel's pseudo-terminal.
//
// One thread is enough: each packet costs one write(2), and a second thread
// would only add a hand-off per burst. It keeps its own open of the
// terminal, so relays may close and reopen the line without hanging it up.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambe/parser.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/flag.h"
#include "base/log.h"
#include "base/result.h"
#include "command_line.h"
#include "raw_terminal.h"
#include "stop_signal.h"

namespace {

const char kUsage[] =
    "Usage: echo-device\n"
    "  Prints the path of a new terminal device, then sends back every packet\n"
    "  written to it until SIGINT or SIGTERM.\n";

// Far more than one read of a pseudo-terminal returns, plus the longest
// packet that may wait for its rest.
constexpr size_t kBufferSize = 65536;

// Echoer reads the master and writes back each whole packet.
class Echoer {
 public:
  Echoer(int master, int stop) : master(master), stop(stop), buf(kBufferSize) {}

  // Run echoes until a stop signal (returns no error) or a failure.
  base::Error Run() {
    pollfd fds[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Wrap("poll: ", base::SysError(errno));
      }
      if (fds[1].revents != 0) return {};
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(master, buf.data() + held, buf.size() - held);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Wrap("read: ", base::SysError(errno));
      }
      if (n == 0) return base::Error::New("the line was hung up");
      auto [rest, err] = echoWhole({buf.data(), held + static_cast<size_t>(n)});
      if (err) return err;
      if (rest.data() != buf.data()) std::memmove(buf.data(), rest.data(), rest.size());
      held = rest.size();
    }
  }

 private:
  // echoWhole writes back every whole packet in data and returns what is
  // left at its end: the start of a packet whose rest has not come yet.
  base::Result<std::span<const uint8_t>> echoWhole(std::span<const uint8_t> data) {
    for (;;) {
      auto start = std::find(data.begin(), data.end(), ambe::headerByte);
      data = data.subspan(static_cast<size_t>(start - data.begin()));
      if (data.size() < ambe::headSize) return {data, {}};
      const size_t length = ambe::PayloadLength(data);
      if (length > ambe::maxPayloadLength) {
        // A stray start byte, not a packet: scan on after it.
        data = data.subspan(1);
        continue;
      }
      if (data.size() < ambe::headSize + length) return {data, {}};
      if (base::Error err = writePacket(data.first(ambe::headSize + length))) return {data, err};
      data = data.subspan(ambe::headSize + length);
    }
  }

  // writePacket writes one packet whole: a full line is waited for, and a
  // short count is followed by the rest, since half a packet on the line
  // would garble the stream.
  base::Error writePacket(std::span<const uint8_t> p) {
    while (!p.empty()) {
      ssize_t n = ::write(master, p.data(), p.size());
      if (n >= 0) {
        p = p.subspan(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Wrap("write: ", base::SysError(errno));
      pollfd fds[2] = {{master, POLLOUT, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return base::Wrap("poll: ", base::SysError(errno));
      if (fds[1].revents != 0) return {};
    }
    return {};
  }

  int master;
  int stop;
  std::vector<uint8_t> buf;
  size_t held = 0;  // bytes of an unfinished packet at the start of buf
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags;
  std::vector<std::string> rest;
  if (std::optional<int> status = tools::ParseCommandLine(flags, argc, argv, kUsage, rest)) return *status;
  if (!rest.empty()) {
    base::WriteAll(2, kUsage);
    return 2;
  }
  tools::BlockSignals();
  // Non-blocking: a write that finds the line full waits in poll, where a
  // stop signal is seen too.
  auto [line, lerr] = tools::OpenDeviceLine(O_NONBLOCK);
  if (lerr) {
    base::WriteAll(2, base::Sprintf("echo-device: %v\n", lerr));
    return 1;
  }
  base::WriteAll(1, line.path + "\n");
  if (base::Error err = Echoer(line.master.Get(), tools::SignalFd()).Run()) {
    base::WriteAll(2, base::Sprintf("echo-device: %v\n", err));
    return 1;
  }
  return 0;
}

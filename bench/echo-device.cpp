// echo-device: the benchmark's device. A pseudo-terminal that sends every
// packet written to it straight back, so that the relays measured between
// it and the network are what sets the pace; or, when asked, at the pace of
// a real serial line behind a USB-serial adapter.
//
//   echo-device [--baud N [--chunk N]]
//
// It prints the path of its terminal device on standard output, then echoes
// until SIGINT or SIGTERM, when it exits 0. Packets are the device's (start
// byte 0x61, 16-bit big-endian payload length, type, payload), framed as
// the bridge frames them (bench/framer.h): a packet cut across reads waits
// for its rest; bytes outside packets and start bytes with an impossible
// length are dropped, as a device would. Per wake-up it makes one read of
// everything the line holds.
//
// Without --baud there is no pacing: one write per whole packet, straight
// from the read buffer, and the line is as fast as the kernel's
// pseudo-terminal. With --baud N the line carries ten bits a byte at N
// baud both ways, and the answers reach the host in chunks of --chunk bytes
// (62 unless given), each once its last byte has crossed, as an adapter in
// low-latency mode delivers them (bench/adapter_line.h).
//
// One thread is enough: each packet costs one write(2), and a second thread
// would only add a hand-off per burst. It keeps its own open of the
// terminal, so relays may close and reopen the line without hanging it up.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter_line.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/flag.h"
#include "base/log.h"
#include "base/result.h"
#include "command_line.h"
#include "framer.h"
#include "raw_terminal.h"
#include "stop_signal.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "Usage: echo-device [--baud N [--chunk N]]\n"
    "  Prints the path of a new terminal device, then sends back every packet\n"
    "  written to it until SIGINT or SIGTERM; with --baud, at the pace of a\n"
    "  serial line of that speed whose adapter hands the host --chunk bytes\n"
    "  at a time (default 62).\n";

// Echoer reads the master and writes back each whole packet.
class Echoer {
 public:
  // With line, the answers go at its pace; without, at once.
  Echoer(int master, int stop, std::optional<bench::AdapterLine> line)
      : master(master), stop(stop), line(std::move(line)) {}

  // Run echoes until a stop signal (returns no error) or a failure.
  base::Error Run() {
    pollfd fds[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      const std::optional<Clock::time_point> due = line ? line->NextDue() : std::nullopt;
      timespec wait{};
      if (due) {
        const auto left = std::max<int64_t>((*due - Clock::now()).count(), 0);
        wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      }
      if (ppoll(fds, 2, due ? &wait : nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        return base::Wrap("poll: ", base::SysError(errno));
      }
      if (fds[1].revents != 0) return {};
      if (fds[0].revents != 0) {
        if (base::Error err = take()) return err;
      }
      if (base::Error err = writeDue()) return err;
    }
  }

 private:
  // take reads what the line holds and answers every packet now whole.
  base::Error take() {
    const std::span<uint8_t> space = framer.Space();
    ssize_t n = ::read(master, space.data(), space.size());
    if (n < 0) return errno == EINTR || errno == EAGAIN ? base::Error() : base::Wrap("read: ", base::SysError(errno));
    if (n == 0) return base::Error::New("the line was hung up");
    const Clock::time_point now = Clock::now();
    // The bytes of this read cross the line in one after another; each
    // packet is the device's once its own last byte is through.
    const uint8_t* booked = space.data();
    for (std::span<const uint8_t> p : framer.Add(static_cast<size_t>(n))) {
      if (!line) {
        if (base::Error err = writeAll(p)) return err;
        continue;
      }
      const uint8_t* end = p.data() + p.size();
      line->Send(p, line->Received(now, static_cast<size_t>(end - booked)));
      booked = end;
    }
    if (line) line->Received(now, static_cast<size_t>(space.data() + n - booked));
    return {};
  }

  // writeDue writes every chunk of the paced line that is due by now.
  base::Error writeDue() {
    if (!line) return {};
    for (;;) {
      std::span<const uint8_t> chunk = line->TakeDue(Clock::now());
      if (chunk.empty()) return {};
      if (base::Error err = writeAll(chunk)) return err;
    }
  }

  // writeAll writes bytes whole: a full line is waited for, and a short
  // count is followed by the rest, since half a packet on the line would
  // garble the stream.
  base::Error writeAll(std::span<const uint8_t> p) {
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
  std::optional<bench::AdapterLine> line;
  bench::Framer framer;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags;
  int64_t baud = 0, chunk = 62;
  tools::MustDefine({
      flags.IntVar(&baud, "baud", 0, 0, 100'000'000, "the line's speed; 0: no pacing"),
      flags.IntVar(&chunk, "chunk", 62, 1, 65536, "bytes the adapter hands the host at a time, with --baud"),
  });
  std::vector<std::string> rest;
  if (std::optional<int> status = tools::ParseCommandLine(flags, argc, argv, kUsage, rest)) return *status;
  if (!rest.empty()) {
    base::WriteAll(2, kUsage);
    return 2;
  }
  tools::BlockSignals();
  std::optional<bench::AdapterLine> line;
  if (baud > 0) {
    line.emplace(baud, static_cast<size_t>(chunk));
    // The chunks must come at their times, not up to the default 50 µs
    // later that the kernel may add to a wait to save wake-ups.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  // Non-blocking: a write that finds the line full waits in poll, where a
  // stop signal is seen too.
  auto [dev, lerr] = tools::OpenDeviceLine(O_NONBLOCK);
  if (lerr) {
    base::WriteAll(2, base::Sprintf("echo-device: %v\n", lerr));
    return 1;
  }
  base::WriteAll(1, dev.path + "\n");
  if (base::Error err = Echoer(dev.master.Get(), tools::SignalFd(), std::move(line)).Run()) {
    base::WriteAll(2, base::Sprintf("echo-device: %v\n", err));
    return 1;
  }
  return 0;
}

// ambe-sim: a stand-in for the vocoder device on a pseudo-terminal, so that
// ambe-bridge can be tried, tested and measured without hardware.
//
//   ambe-sim [--link PATH] [--echo] [--baud N] [--delay-us N] [--bits N]
//
// It prints the path of its terminal device on standard output and answers
// the device's packets (start byte 0x61, 16-bit big-endian payload length,
// type, payload) until SIGINT or SIGTERM. It keeps its own end open while
// the bridge closes and reopens the line. SIGUSR1 unplugs the device (the
// line hangs up, the link goes), SIGUSR2 plugs it in again on a new
// terminal, whose path it prints, with the link pointing there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/flag.h"
#include "base/log.h"
#include "command_line.h"
#include "raw_terminal.h"
#include "sim_protocol.h"
#include "stop_signal.h"

namespace {

struct Options {
  std::string link;
  bool echo = false;
  int64_t baud = 0;     // 0: no pacing
  int64_t delayUs = 0;  // processing time per packet
  int64_t bits = 72;    // bits per channel frame
};

// One flag for each, since both may be taken in one wake-up: an unplug
// followed by a replug that came close behind it.
volatile sig_atomic_t unplugAsked = 0;  // SIGUSR1
volatile sig_atomic_t replugAsked = 0;  // SIGUSR2

void OnPlugSignal(int sig) { (sig == SIGUSR1 ? unplugAsked : replugAsked) = 1; }

const char kUsage[] =
    "Usage: ambe-sim [--link PATH] [--echo] [--baud N] [--delay-us N] [--bits N]\n"
    "  --link PATH    also keep a symbolic link PATH to the device\n"
    "  --echo         send every packet back unchanged\n"
    "  --baud N       pace output to a line of N bits per second (10 bits a byte)\n"
    "  --delay-us N   processing delay per packet, in microseconds\n"
    "  --bits N       bits per channel frame in answers to speech (default 72)\n";

// ParseOptions reads the command line into o, or returns the exit status
// when the program is to end now (usage shown, or a bad command line).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  base::FlagSet flags;
  base::Error errs[] = {
      flags.StringVar(&o.link, "link", "", "also keep a symbolic link PATH to the device"),
      flags.BoolVar(&o.echo, "echo", false, "send every packet back unchanged"),
      flags.IntVar(&o.baud, "baud", 0, 1, 100000000, "pace output to a line of N bits per second"),
      flags.IntVar(&o.delayUs, "delay-us", 0, 0, 10000000, "processing delay per packet, in microseconds"),
      flags.IntVar(&o.bits, "bits", 72, 1, 2000, "bits per channel frame in answers to speech"),
  };
  for (const base::Error& err : errs) {
    if (err) base::Fatalf("%v", err);
  }
  std::vector<std::string> rest;
  if (std::optional<int> status = tools::ParseCommandLine(flags, argc, argv, kUsage, rest)) return status;
  if (!rest.empty()) {
    base::WriteAll(2, base::Sprintf("ambe-sim: unknown argument %q\n%s", rest.front(), kUsage));
    return 2;
  }
  return std::nullopt;
}

// Pacer spaces output as a serial line of the given speed would.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pacer(int64_t baud) : baud(baud) {}
  // Ready says that bytes to send exist from t on: a line that has been idle
  // until then starts sending at t. Only the caller knows when the line
  // idles; a writer that merely wakes late has not idled the line.
  void Ready(Clock::time_point t) {
    if (lineFree < t) lineFree = t;
  }
  // Book waits until the line could have sent everything before, then books
  // n more bytes. A writer that wakes late (a busy host) catches up on the
  // next bytes, so the line keeps its rate.
  void Book(size_t n) {
    if (baud <= 0) return;
    std::this_thread::sleep_until(lineFree);
    lineFree += std::chrono::nanoseconds(static_cast<long long>(n) * 10 * 1000000000LL / baud);
  }

 private:
  int64_t baud;
  Clock::time_point lineFree{};
};

// UnplugPending tells whether an unplug waits for the simulator's next wait,
// outside which the plug signals are blocked.
bool UnplugPending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1) == 1;
}

// WritePaced writes all of data to fd, in chunks a paced line would send.
// It gives up between chunks when an unplug is pending: a pulled adapter
// stops in the middle of a packet, and the bridge must cope with the half
// it got.
bool WritePaced(int fd, const std::vector<uint8_t>& data, Pacer& pacer, int64_t baud) {
  const size_t chunk = baud > 0 ? 16 : data.size();
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min(chunk, data.size() - off);
    pacer.Book(n);
    if (UnplugPending()) return false;
    ssize_t w = ::write(fd, data.data() + off, n);
    if (w < 0) {
      if (errno == EINTR) {
        if (tools::StopRequested()) return false;
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

// Line is the device's side of one pseudo-terminal; its own open of the
// device keeps the line up while the bridge closes and reopens it.
using Line = tools::DeviceLine;

// Plug makes a new line, points the link at it and prints its path.
bool Plug(const Options& opt, Line* line) {
  auto [made, err] = tools::OpenDeviceLine();
  if (err) {
    base::WriteAll(2, base::Sprintf("ambe-sim: %v\n", err));
    return false;
  }
  const char* path = made.path.c_str();
  if (!opt.link.empty()) {
    // A new link takes the old one's place in one step, as udev's would.
    const std::string tmp = opt.link + ".new";
    unlink(tmp.c_str());
    if (symlink(path, tmp.c_str()) < 0 || rename(tmp.c_str(), opt.link.c_str()) < 0) {
      base::WriteAll(2, base::Sprintf("ambe-sim: symlink %s: %v\n", opt.link, base::SysError(errno)));
      unlink(tmp.c_str());
      return false;
    }
  }
  base::WriteAll(1, base::Sprintf("%s\n", path));
  *line = std::move(made);
  return true;
}

// Unplug takes the device away as a pulled adapter would: the link goes,
// and the line hangs up for whoever has it open.
void Unplug(const Options& opt, Line* line) {
  if (!opt.link.empty()) unlink(opt.link.c_str());
  *line = Line{};
}

// The signals that unplug and replug the device are blocked except while
// the simulator waits, so that none slips in between a look at the flags
// and the wait.
sigset_t BlockPlugSignals() {
  sigset_t plug, old;
  sigemptyset(&plug);
  sigaddset(&plug, SIGUSR1);
  sigaddset(&plug, SIGUSR2);
  sigprocmask(SIG_BLOCK, &plug, &old);
  return old;
}

int Run(const Options& opt) {
  const sigset_t waitMask = BlockPlugSignals();
  Line line;
  if (!Plug(opt, &line)) return 1;

  sim::Device device(sim::Device::Config{opt.echo, static_cast<int>(opt.bits)});
  Pacer pacer(opt.baud);
  std::vector<uint8_t> buf(4096);
  int status = 0;
  while (!tools::StopRequested()) {
    if (unplugAsked) {
      unplugAsked = 0;
      if (line.master) Unplug(opt, &line);
    }
    if (replugAsked) {
      replugAsked = 0;
      if (!line.master) {
        if (!Plug(opt, &line)) {
          status = 1;
          break;
        }
        // A device that was off starts afresh.
        device = sim::Device(sim::Device::Config{opt.echo, static_cast<int>(opt.bits)});
      }
    }
    struct pollfd p {line.master.Get(), POLLIN, 0};
    const struct timespec halfSecond {0, 500000000};
    int r = ppoll(&p, line.master ? 1 : 0, &halfSecond, &waitMask);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(line.master.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      base::WriteAll(2, base::Sprintf("ambe-sim: read: %v\n", base::SysError(errno)));
      status = 1;
      break;
    }
    const auto arrived = Pacer::Clock::now();
    for (const auto& reply : device.Feed({buf.data(), static_cast<size_t>(n)})) {
      if (opt.delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(opt.delayUs));
      pacer.Ready(opt.delayUs > 0 ? Pacer::Clock::now() : arrived);
      if (!WritePaced(line.master.Get(), reply, pacer, opt.baud)) break;
    }
  }
  if (!opt.link.empty() && line.master) unlink(opt.link.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (std::optional<int> status = ParseOptions(argc, argv, opt)) return *status;
  // From here on SIGINT and SIGTERM end the loop, a write blocked on the
  // terminal included.
  tools::InstallStopHandlers();
  struct sigaction sa {};
  sa.sa_handler = OnPlugSignal;
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
  return Run(opt);
}

// ambe-sim: a stand-in for the vocoder device on a pseudo-terminal, so that
// ambe-bridge can be tried, tested and measured without hardware.
//
//   ambe-sim [--link PATH] [--echo] [--baud N] [--delay-us N] [--bits N]
//            [--silent-after N] [--silent-until reset-packet|reopen] [--reset-packet HEX]
//
// It prints the path of its terminal device on standard output and answers
// the device's packets (start byte 0x61, 16-bit big-endian payload length,
// type, payload) until SIGINT or SIGTERM. It keeps its own end open while
// the bridge closes and reopens the line. SIGUSR1 unplugs the device (the
// line hangs up, the link goes), SIGUSR2 plugs it in again on a new
// terminal, whose path it prints, with the link pointing there. The device
// falls silent after --silent-after answers, or on SIGURG, until its reset
// packet or the next open of its terminal cures it; on SIGRTMIN, until the
// next open whatever --silent-until says. SIGRTMIN+1 makes it forget its
// gain, as a device that resets by itself; SIGRTMIN+2 starts noise on the
// line before its answers, and stops it (sim_signals.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambe/packettext.h"
#include "base/fd.h"
#include "base/flag.h"
#include "base/log.h"
#include "command_line.h"
#include "line_pacing.h"
#include "raw_terminal.h"
#include "sim_noise.h"
#include "sim_protocol.h"
#include "sim_signals.h"
#include "sim_silence.h"
#include "stop_signal.h"

namespace {

struct Options {
  std::string link;
  bool echo = false;
  int64_t baud = 0;     // 0: no pacing
  int64_t delayUs = 0;  // processing time per packet
  int64_t bits = 72;    // bits per channel frame
  sim::Silence::Config silence;  // when the device falls silent, and its cure
};

const char kUsage[] =
    "Usage: ambe-sim [--link PATH] [--echo] [--baud N] [--delay-us N] [--bits N]\n"
    "  --link PATH    also keep a symbolic link PATH to the device\n"
    "  --echo         send every packet back unchanged\n"
    "  --baud N       pace both ways as a line of N bits per second (10 bits a byte)\n"
    "  --delay-us N   processing delay per packet, in microseconds\n"
    "  --bits N       bits per channel frame in answers to speech (default 72)\n"
    "  --silent-after N        fall silent after N answers (SIGURG: at once)\n"
    "  --silent-until CURE     reset-packet (default) or reopen: what makes it answer again\n"
    "  --reset-packet HEX      the reset packet it recognises (default 61 00 01 00 33)\n";

// ParseOptions reads the command line into o, or returns the exit status
// when the program is to end now (usage shown, or a bad command line).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  base::FlagSet flags;
  std::string silentUntil, resetPacket;
  tools::MustDefine({
      flags.StringVar(&o.link, "link", "", "also keep a symbolic link PATH to the device"),
      flags.BoolVar(&o.echo, "echo", false, "send every packet back unchanged"),
      flags.IntVar(&o.baud, "baud", 0, 1, 100000000, "pace both ways as a line of N bits per second"),
      flags.IntVar(&o.delayUs, "delay-us", 0, 0, 10000000, "processing delay per packet, in microseconds"),
      flags.IntVar(&o.bits, "bits", 72, 1, 2000, "bits per channel frame in answers to speech"),
      flags.IntVar(&o.silence.after, "silent-after", 0, 0, 1000000000, "fall silent after N answers"),
      flags.StringVar(&silentUntil, "silent-until", "reset-packet", "what makes it answer again"),
      flags.StringVar(&resetPacket, "reset-packet", "61 00 01 00 33", "the reset packet it recognises"),
  });
  std::vector<std::string> rest;
  if (std::optional<int> status = tools::ParseCommandLine(flags, argc, argv, kUsage, rest)) return status;
  if (!rest.empty()) {
    base::WriteAll(2, base::Sprintf("ambe-sim: unknown argument %q\n%s", rest.front(), kUsage));
    return 2;
  }
  std::optional<sim::Cure> cure = sim::ParseCure(silentUntil);
  if (!cure) {
    base::WriteAll(2, base::Sprintf("ambe-sim: --silent-until takes reset-packet or reopen, not %q\n%s", silentUntil,
                                    kUsage));
    return 2;
  }
  o.silence.cure = *cure;
  auto [packet, err] = ambe::ParsePacketText(resetPacket);
  if (err) {
    base::WriteAll(2, base::Sprintf("ambe-sim: --reset-packet: %q is not one whole device packet: %v\n%s",
                                    resetPacket, err, kUsage));
    return 2;
  }
  o.silence.resetPacket = std::move(packet);
  return std::nullopt;
}

// WriteChunk writes all of chunk to fd (non-blocking), waiting for room on
// a full line. False when a stop signal came meanwhile; a failed write drops
// the chunk (the bridge may have the line closed). The other signals that
// come meanwhile wait, taken, until the main loop looks at them.
bool WriteChunk(int fd, std::span<const uint8_t> chunk) {
  for (size_t off = 0; off < chunk.size();) {
    ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return true;
    struct pollfd p[2] = {{fd, POLLOUT, 0}, {tools::SignalFd(), POLLIN, 0}};
    (void)poll(p, 2, -1);
    if (tools::StopRequested()) return false;
  }
  return true;
}

// WriteDue writes the chunks of answers whose time on the line has come.
// False when a stop signal interrupted a write.
bool WriteDue(int fd, sim::PacedLine& paced) {
  for (;;) {
    std::span<const uint8_t> chunk = paced.TakeDue(sim::Clock::now());
    if (chunk.empty()) return true;
    if (!WriteChunk(fd, chunk)) return false;
  }
}

// Quiet plays a device that has stopped answering: it keeps the Silence,
// says on standard error when the device falls silent and when it answers
// again, and in Reopen mode watches the terminal for the next open, which
// the bridge's open shows by discarding the terminal's stale input: the
// master, in packet mode, reports that flush.
class Quiet {
 public:
  explicit Quiet(sim::Silence::Config c) : silence(std::move(c)) {}

  bool Silent() const { return silence.Silent(); }

  // MayAnswer lets an answer out, or starts the silence when the allowance
  // of answers is used up.
  bool MayAnswer(int master) {
    if (silence.MayAnswer()) return true;
    if (!told) Fell(master);
    return false;
  }

  void Fall(int master, std::optional<sim::Cure> cure = std::nullopt) {
    if (silence.Silent()) return;
    silence.Fall(cure);
    Fell(master);
  }

  // Heard takes what a read of the master gave while silent (with the
  // packet mode's status byte first in Reopen mode) and returns the bytes
  // the cured device is to answer, once it is cured.
  std::optional<std::vector<uint8_t>> Heard(int master, std::span<const uint8_t> read) {
    if (silence.CuredBy() == sim::Cure::Reopen) {
      if (read.empty() || read[0] == TIOCPKT_DATA || (read[0] & TIOCPKT_FLUSHREAD) == 0) return std::nullopt;
      silence.Reopened();
      Cured(master, "a reopen");
      return std::vector<uint8_t>{};
    }
    std::optional<std::vector<uint8_t>> rest = silence.Listen(read);
    if (rest) Cured(master, "the reset packet");
    return rest;
  }

  // Replugged: a device that was off starts afresh, answering.
  void Replugged(sim::Silence::Config c) {
    silence = sim::Silence(std::move(c));
    told = false;
  }

 private:
  void Fell(int master) {
    told = true;
    base::WriteAll(2, "ambe-sim: silent\n");
    if (silence.CuredBy() == sim::Cure::Reopen) PacketMode(master, true);
  }

  void Cured(int master, const char* by) {
    told = false;
    if (silence.CuredBy() == sim::Cure::Reopen) PacketMode(master, false);
    base::WriteAll(2, base::Sprintf("ambe-sim: answering again after %s\n", by));
  }

  static void PacketMode(int master, bool on) {
    int flag = on ? 1 : 0;
    (void)ioctl(master, TIOCPKT, &flag);
  }

  sim::Silence silence;
  bool told = false;
};

// Loose is the noise on the line while it is on: a burst before each
// answer. It says on standard error when it starts and ends, with the
// noise's counts of that spell.
class Loose {
 public:
  void Toggle() {
    on = !on;
    if (on) {
      bytesBefore = noise.Bytes();
      startBytesBefore = noise.StartBytes();
      base::WriteAll(2, "ambe-sim: noise starts\n");
      return;
    }
    base::WriteAll(2, base::Sprintf("ambe-sim: noise ends: %d bytes, %d of them 0x61\n", noise.Bytes() - bytesBefore,
                                    noise.StartBytes() - startBytesBefore));
  }

  // Before puts the noise due in front of answer.
  std::vector<uint8_t> Before(std::vector<uint8_t> answer) {
    if (!on) return answer;
    std::vector<uint8_t> burst = noise.Burst();
    burst.insert(burst.end(), answer.begin(), answer.end());
    return burst;
  }

 private:
  sim::Noise noise;
  bool on = false;
  uint64_t bytesBefore = 0, startBytesBefore = 0;
};

// TakeRequests feeds the bytes just read to the device one at a time, each
// at the moment it has crossed the line in, and queues the answers that
// quiet lets out, with the noise before them. An answer is due no sooner
// than its request's last byte has arrived.
void TakeRequests(std::span<const uint8_t> bytes, sim::Device& device, sim::PacedLine& paced, Quiet& quiet,
                  Loose& loose, int master) {
  const auto arrived = sim::Clock::now();
  for (size_t i = 0; i < bytes.size(); i++) {
    const auto crossed = paced.Received(arrived, 1);
    for (auto& reply : device.Feed(bytes.subspan(i, 1))) {
      if (quiet.MayAnswer(master)) paced.Answer(loose.Before(std::move(reply)), crossed);
    }
  }
}

// WaitTime is the wait for ppoll: until due, if sooner than half a second
// from now, else half a second.
struct timespec WaitTime(std::optional<sim::Clock::time_point> due) {
  std::chrono::nanoseconds left = std::chrono::milliseconds(500);
  if (due) left = std::clamp(std::chrono::nanoseconds(*due - sim::Clock::now()), std::chrono::nanoseconds(0), left);
  return {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
}

// Line is the device's side of one pseudo-terminal; its own open of the
// device keeps the line up while the bridge closes and reopens it.
using Line = tools::DeviceLine;

// Plug makes a new line, points the link at it and prints its path.
bool Plug(const Options& opt, Line* line) {
  // Non-blocking: a write that finds the line full waits in poll, where the
  // signals are seen too.
  auto [made, err] = tools::OpenDeviceLine(O_NONBLOCK);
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

int Run(const Options& opt) {
  Line line;
  if (!Plug(opt, &line)) return 1;

  sim::Device device(sim::Device::Config{opt.echo, static_cast<int>(opt.bits)});
  Quiet quiet(opt.silence);
  Loose loose;
  // Both directions are paced, and a pulled adapter loses what it had not
  // sent yet: an unplug between two chunks cuts an answer short.
  sim::PacedLine paced(opt.baud, std::chrono::microseconds(opt.delayUs));
  std::vector<uint8_t> buf(4096);
  int status = 0;
  while (!tools::StopRequested()) {
    // Both may be taken in one wake-up: an unplug followed by a replug that
    // came close behind it.
    const tools::Arrived arrived = tools::TakeArrived();
    if (arrived.Has(sim::UnplugSignal())) {
      if (line.master) Unplug(opt, &line);
      paced.Reset();
    }
    if (arrived.Has(sim::ReplugSignal())) {
      if (!line.master) {
        if (!Plug(opt, &line)) {
          status = 1;
          break;
        }
        // A device that was off starts afresh.
        device = sim::Device(sim::Device::Config{opt.echo, static_cast<int>(opt.bits)});
        paced.Reset();
        quiet.Replugged(opt.silence);
      }
    }
    if (arrived.Has(sim::SilenceSignal()) && line.master) quiet.Fall(line.master.Get());
    if (arrived.Has(sim::SilenceUntilReopenSignal()) && line.master) quiet.Fall(line.master.Get(), sim::Cure::Reopen);
    if (arrived.Has(sim::ForgetSignal())) {
      device.ForgetSettings();
      base::WriteAll(2, "ambe-sim: settings forgotten\n");
    }
    if (arrived.Has(sim::NoiseSignal())) loose.Toggle();
    // Wait for requests or a signal, or until the next chunk of an answer is
    // due.
    struct pollfd p[2] = {{tools::SignalFd(), POLLIN, 0}, {line.master.Get(), POLLIN, 0}};
    const struct timespec wait = WaitTime(line.master ? paced.NextDue() : std::nullopt);
    int r = ppoll(p, line.master ? 2 : 1, &wait, nullptr);
    if (r < 0 && errno != EINTR) break;
    if (r < 0) continue;
    if (line.master && p[1].revents != 0) {
      ssize_t n = ::read(line.master.Get(), buf.data(), buf.size());
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        base::WriteAll(2, base::Sprintf("ambe-sim: read: %v\n", base::SysError(errno)));
        status = 1;
        break;
      }
      std::span<const uint8_t> heard(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
      std::vector<uint8_t> cure;
      if (n > 0 && quiet.Silent()) {
        std::optional<std::vector<uint8_t>> rest = quiet.Heard(line.master.Get(), heard);
        heard = {};
        if (rest) {
          // Cured as a reset cures: from a clean start.
          device = sim::Device(sim::Device::Config{opt.echo, static_cast<int>(opt.bits)});
          cure = std::move(*rest);
          heard = cure;
        }
      }
      if (!heard.empty()) TakeRequests(heard, device, paced, quiet, loose, line.master.Get());
    }
    if (line.master && !WriteDue(line.master.Get(), paced)) break;
  }
  if (!opt.link.empty() && line.master) unlink(opt.link.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (std::optional<int> status = ParseOptions(argc, argv, opt)) return *status;
  // From here on SIGINT and SIGTERM end the loop, a wait for room on a full
  // terminal included; the others are the device's faults.
  tools::BlockSignals({sim::UnplugSignal(), sim::ReplugSignal(), sim::SilenceSignal(), sim::SilenceUntilReopenSignal(),
                       sim::ForgetSignal(), sim::NoiseSignal()});
  return Run(opt);
}

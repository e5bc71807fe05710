/*
 * Runs the programs a soak run needs. Rig starts `ambe-sim` on a link path in its directory, then
 * starts the bridge with that path as its serial port. While the run goes on, Rig reports a
 * program that ended by itself, hands over the bridge's new standard-error lines, and asks the
 * bridge for its counters with SIGUSR1. At the end it stops the bridge and then the simulator.
 * Ping wraps one run of `ambe-ping` against the bridge's port and counts the answers it printed.
 */
#include "rig.h"

#include <thread>

#include "base/format.h"
#include "ledger.h"
#include "logkinds.h"
#include "senders.h"
#include "support/launch.h"
#include "support/netstats.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Stream;

// kStartBound also limits the wait for a counters line in AskCounters, and that error message
// reports it in whole seconds.
constexpr std::chrono::milliseconds kStartBound = 10s;
constexpr std::chrono::milliseconds kStopBound = 10s;

}  // namespace

// The simulator must start first, because startSim sets the device path that startBridge writes
// into the bridge's configuration. On either failure, the first error is returned with no Rig.
base::Result<std::unique_ptr<Rig>> Rig::Start(const Programs& programs) {
  std::unique_ptr<Rig> rig(new Rig);
  if (base::Error serr = rig->startSim(programs)) return {nullptr, serr};
  if (base::Error berr = rig->startBridge(programs)) return {nullptr, berr};
  return {std::move(rig), {}};
}

base::Error Rig::startSim(const Programs& programs) {
  device = dir.Join("device");
  auto [c, err] = Child::Spawn({.path = programs.sim,
                                .argv = {"ambe-sim", "--link", device, "--baud", std::to_string(kBaud), "--bits",
                                         std::to_string(kChannelBits), "--silent-until", "reset-packet"}});
  if (err) return err;
  sim = std::move(c);
  // The simulator counts as up once its standard output holds a first line end. Otherwise its
  // standard error is returned in the error.
  if (!sim->WaitForOutput(Stream::Stdout, "\n", kStartBound)) {
    return base::Errorf("ambe-sim did not come up; its standard error: %q", sim->Stderr());
  }
  return {};
}

base::Error Rig::startBridge(const Programs& programs) {
  // The soak's clients send from 127.0.0.1, the stranger from another
  // address. The simulator takes the device's reset packet.
  const std::string network = base::Sprintf("address = 127.0.0.1\nallow = %s", kClientAddress);
  auto [running, err] = testsupport::LaunchBridge({.serialPort = device,
                                                   .speed = kBaud,
                                                   .network = network,
                                                   .ambe = "resetPacket = 61 00 01 00 33",
                                                   .program = programs.bridge,
                                                   .config = dir.Join("bridge.ini"),
                                                   .comment = "written by ambe-soak for one run",
                                                   .workDir = dir.Path()},
                                                  kStartBound);
  if (err) return err;
  bridge = std::move(running.child);
  port = running.port;
  return {};
}

std::string Rig::Ended() const {
  // The simulator is checked before the bridge, and only the first program found ended is
  // reported.
  for (const auto& [c, name] : {std::pair{sim.get(), "ambe-sim"}, std::pair{bridge.get(), "ambe-bridge"}}) {
    if (c != nullptr && c->Ended()) {
      return base::Sprintf("%s ended by itself; its standard error: %q", name, c->Stderr());
    }
  }
  return "";
}

uint64_t Rig::KernelDrops() const {
  std::optional<testsupport::SocketQueue> q = testsupport::LoopbackQueue(port);
  // When no queue is found for the port, the drops count as zero.
  return q ? q->drops : 0;
}

std::vector<std::string> Rig::LineReader::Take(const testsupport::Child& c) {
  const std::string more = c.OutputFrom(Stream::Stderr, taken);
  // Whole lines only: the rest comes with the next call.
  const size_t whole = more.rfind('\n') + 1;  // 0 when there is no line end
  taken += whole;
  return SplitLines(std::string_view(more).substr(0, whole));
}

base::Result<std::string> Rig::AskCounters() {
  // The search starts where standard error ended before the signal, so an older counters line is
  // never returned.
  const size_t before = bridge->Stderr().size();
  // The signal is counted before it is sent, so one that fails to send still counts.
  usr1Sent++;
  if (base::Error err = bridge->Signal(SIGUSR1)) return {"", err};
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = bridge->Stderr();
    const size_t at = log.find("Counters: ", before);
    // The line must be complete, with its line end, before it is taken. Until then the loop polls
    // every 10 ms until the deadline.
    const size_t end = at == std::string::npos ? at : log.find('\n', at);
    if (end != std::string::npos) return {log.substr(at, end - at), {}};
    std::this_thread::sleep_for(10ms);
  }
  return {"", base::Errorf("no counters line within %d s of SIGUSR1", static_cast<int>(kStartBound.count() / 1000))};
}

std::vector<std::string> Rig::Stop() {
  std::vector<std::string> problems;
  // The bridge is stopped before the simulator. A failure to stop one program is recorded, and the
  // other is still stopped.
  for (auto& [c, name] : {std::pair{bridge.get(), "ambe-bridge"}, std::pair{sim.get(), "ambe-sim"}}) {
    if (c == nullptr) continue;
    if (base::Error err = testsupport::StopChild(*c, name, kStopBound)) problems.push_back(err.Text());
  }
  return problems;
}

base::Result<std::unique_ptr<Ping>> Ping::Start(const std::string& program, uint16_t port) {
  auto [c, err] = Child::Spawn(
      {.path = program, .argv = {"ambe-ping", "-n", "1", "-t", "500", "127.0.0.1", std::to_string(port)}});
  if (err) return {nullptr, err};
  std::unique_ptr<Ping> ping(new Ping);
  ping->child = std::move(c);
  return {std::move(ping), {}};
}

bool Ping::Ended() const { return child->Ended(); }

int Ping::Answered() {
  (void)child->Wait(kStopBound);
  // One line for each answer: "product: ..." and "version: ...".
  const std::string out = child->Stdout();
  int answered = 0;
  for (size_t at = 0; at < out.size();) {
    // For a last line with no line end, find gives npos and substr keeps the rest of the text. The
    // step past that line's end then ends the loop.
    const std::string_view line = std::string_view(out).substr(at, out.find('\n', at) - at);
    if (line.starts_with("product: ") || line.starts_with("version: ")) answered++;
    at += line.size() + 1;
  }
  return answered;
}

}  // namespace soak

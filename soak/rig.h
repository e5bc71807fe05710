// The processes of a soak run: the simulated device (ambe-sim, paced like a
// real line), the bridge in front of it on a free loopback port (with an
// allow list and the device's reset packet), and the short runs of
// ambe-ping; the lines the bridge and the simulator write, as they come.
//
// Every process is a testsupport::Child: destroying one that still runs
// kills and reaps it, so no path out of the run leaves one behind. One
// thread at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/process.h"
#include "support/files.h"

namespace soak {

// The line speed of the simulated device and of the bridge's setting.
inline constexpr int kBaud = 460800;

struct Programs {
  std::string bridge;
  std::string sim;
  std::string ping;
};

class Rig {
 public:
  // Start starts the simulator and the bridge, and waits (bounded) until
  // the bridge has said it runs. Errors: a process that could not start or
  // did not come up (with what it wrote).
  static base::Result<std::unique_ptr<Rig>> Start(const Programs& programs);

  uint16_t Port() const { return port; }
  pid_t BridgePid() const { return bridge->Pid(); }

  // SignalSim sends the simulator one of its signals (sim_signals.h): the
  // device's faults.
  base::Error SignalSim(int sig) { return sim->Signal(sig); }
  // Usr1 sends the bridge SIGUSR1, for its counters line, which comes
  // among the bridge's lines.
  base::Error Usr1() {
    usr1Sent++;
    return bridge->Signal(SIGUSR1);
  }

  // NewBridgeLines and NewSimLines return the whole lines that the bridge
  // wrote to standard error, or the simulator, since the last call.
  std::vector<std::string> NewBridgeLines() { return bridgeLog.Take(*bridge); }
  std::vector<std::string> NewSimLines() { return simLog.Take(*sim); }

  // KernelDrops is the count of datagrams the kernel has dropped at the
  // bridge's socket (127.0.0.1 and its port), its receive queue full; 0
  // when /proc does not say. Exact: each datagram sent to the bridge
  // reaches it or is counted here.
  uint64_t KernelDrops() const;

  // Ended describes a process that has ended by itself, or is empty.
  std::string Ended() const;

  // AskCounters has the bridge log its counters and returns that line.
  // Error: it did not come within a few seconds.
  base::Result<std::string> AskCounters();
  // Usr1Sent counts the SIGUSR1 sent to the bridge, AskCounters' included.
  uint64_t Usr1Sent() const { return usr1Sent; }

  // Stop ends the bridge, then the simulator, with SIGTERM (SIGKILL after a
  // bound) and lists what went wrong: a process that had to be killed or
  // did not exit with status 0.
  std::vector<std::string> Stop();

  std::string BridgeOut() const { return bridge->Stdout(); }
  std::string BridgeLog() const { return bridge->Stderr(); }

 private:
  Rig() = default;
  base::Error startSim(const Programs& programs);
  base::Error startBridge(const Programs& programs);

  // Declared first, so that it goes last, once the processes have ended.
  testsupport::TempDir dir{"ambe-soak"};
  std::unique_ptr<testsupport::Child> sim;
  std::unique_ptr<testsupport::Child> bridge;
  // LineReader follows a process's standard error as it grows.
  class LineReader {
   public:
    std::vector<std::string> Take(const testsupport::Child& c);

   private:
    size_t taken = 0;  // bytes of whole lines returned so far
  };

  std::string device;  // the simulator's link, which follows it across replugs
  uint16_t port = 0;
  LineReader bridgeLog, simLog;
  uint64_t usr1Sent = 0;
};

// Ping is one run of `ambe-ping -n 1` against the bridge.
class Ping {
 public:
  static base::Result<std::unique_ptr<Ping>> Start(const std::string& program, uint16_t port);
  // Ended tells whether it has ended, without waiting.
  bool Ended() const;
  // Answered waits for its end (bounded) and returns how many of its
  // requests it saw answered.
  int Answered();

 private:
  std::unique_ptr<testsupport::Child> child;
};

}  // namespace soak

// The processes of a soak run: the simulated device (ambe-sim, paced like a
// real line), the bridge in front of it on a free loopback port, and the
// short runs of ambe-ping.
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

  // Unplug and Replug pull the simulated device out and plug it in again.
  base::Error Unplug() { return sim->Signal(SIGUSR1); }
  base::Error Replug() { return sim->Signal(SIGUSR2); }

  // Ended describes a process that has ended by itself, or is empty.
  std::string Ended() const;

  // AskCounters has the bridge log its counters and returns that line.
  // Error: it did not come within a few seconds.
  base::Result<std::string> AskCounters();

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
  std::string device;  // the simulator's link, which follows it across replugs
  uint16_t port = 0;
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

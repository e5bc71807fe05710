// An ambe-bridge started for a test or for a run of the benchmark or the
// soak: its configuration written, the program started, its start banner
// awaited. Free of any test framework, so that all of them share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "support/process.h"

namespace testsupport {

// BridgeOptions says how to run one bridge and what its configuration
// holds.
struct BridgeOptions {
  std::string serialPort;               // the device path
  uint16_t port = 0;                    // 0: LaunchBridge picks a free one
  int32_t speed = 460800;               // serialSpeed
  std::vector<std::string> runAs = {};  // a command prefix, e.g. {"/usr/bin/setpriv", ...}
  std::vector<std::string> env = {};    // "NAME=value" added to the program's environment
  std::string network = {};             // more lines for the [NETWORK] section
  std::string ambe = {};                // more lines for the [AMBE] section
  std::string program = {};             // the ambe-bridge executable
  std::string config = {};              // where the configuration file is written
  std::string comment = {};             // a comment at the top of the file; empty: none
  std::string workDir = {};             // empty: the caller's own
};

// StartBridge writes the configuration to opts.config and starts
// opts.program with it (port as given, 0 included), without waiting.
// Errors: writing the file, or starting the program.
base::Result<std::unique_ptr<Child>> StartBridge(const BridgeOptions& opts);

// Interrupt, when given to a wait, is asked every few milliseconds; an
// error from it ends the wait with that error (a stop requested).
using Interrupt = std::function<base::Error()>;

// AwaitBanner waits up to limit for the end of the bridge's start banner,
// by which it has opened the device and bound its port.
// Errors: the bridge ended, or was not up within limit (each with what it
// wrote to standard error), or interrupt's.
base::Error AwaitBanner(Child& bridge, std::chrono::milliseconds limit, const Interrupt& interrupt = {});

struct RunningBridge {
  std::unique_ptr<Child> child;
  uint16_t port = 0;
};

// LaunchBridge starts the bridge and waits for its banner as StartBridge
// and AwaitBanner do. With port 0 it picks a free port, and another when a
// program took that one first, a few times over. Errors: as those two,
// and finding a free port.
base::Result<RunningBridge> LaunchBridge(BridgeOptions opts, std::chrono::milliseconds limit,
                                         const Interrupt& interrupt = {});

}  // namespace testsupport

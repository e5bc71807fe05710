// The processes the benchmark runs: the echo device and the relays.
//
// Every process is a testsupport::Child: destroying one that still runs
// kills and reaps it, so no path out of the driver leaves one behind.
// Ownership: each object owns its process or folder. One thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "support/process.h"
#include "support/files.h"

namespace bench {

// How long a process may take to come up or to go down.
inline constexpr std::chrono::seconds kStartBound{10};
inline constexpr std::chrono::seconds kStopBound{5};

using testsupport::TempDir;

// Device is the running echo device (echo-device, or `ambe-sim --echo`
// when asked for): every relay of the run takes turns on its terminal.
class Device {
 public:
  // Start runs argv and waits (bounded) for the path of the terminal, the
  // first line of its standard output.
  static base::Result<std::unique_ptr<Device>> Start(const std::vector<std::string>& argv);
  const std::string& Path() const { return path; }
  pid_t Pid() const { return child->Pid(); }
  // Name is the program's name, for messages.
  const std::string& Name() const { return name; }
  // Alive tells whether the device still runs.
  bool Alive();
  // Stop ends it with SIGTERM (SIGKILL after kStopBound). Error: it had to
  // be killed, or did not exit with status 0.
  base::Error Stop();

 private:
  std::unique_ptr<testsupport::Child> child;
  std::string path;
  std::string name;
};

// Subject is what a column of the results measures: the device driven
// directly on its terminal, or one relay between a UDP port and it.
enum class Subject { DeviceAlone, Bridge, BridgeAllow, BridgeBaseline, Floor, Socat };

// SubjectName is the subject's name in the results.
std::string_view SubjectName(Subject s);

// IsBridge tells whether the subject runs an ambe-bridge, whose figures are
// judged against the targets.
bool IsBridge(Subject s);

// Programs names the executables the relays run, and the settings of the
// bridges.
struct Programs {
  std::string bridge;
  std::string baselineBridge;  // for BridgeBaseline
  std::string floor;
  std::string socat;
  std::string allowLines;  // added to [NETWORK] for BridgeAllow
};

// SocatArgs is socat's command line for a port and a device: a UDP
// listener that answers the peer of the first datagram, and the device
// opened as a raw terminal.
std::vector<std::string> SocatArgs(const std::string& socat, const std::string& port, const std::string& device);

// Relay is one running relay between a free UDP port on the loopback
// address and the device.
class Relay {
 public:
  // Start picks a free UDP port, starts the relay and waits (bounded) until
  // it has bound the port: for a bridge the end of its start banner, for
  // the floor relay its ready line, for socat the port in /proc/net/udp
  // (socat opens the device on the first datagram). Errors: no free port,
  // the process could not start, or it was not ready in time (with what it
  // wrote to standard error).
  // kind must not be Subject::DeviceAlone.
  static base::Result<std::unique_ptr<Relay>> Start(Subject kind, const Programs& programs,
                                                    const std::string& device, const TempDir& dir);

  Subject Kind() const { return kind; }
  pid_t Pid() const { return child->Pid(); }
  uint16_t Port() const { return port; }
  std::string Stderr() const { return child->Stderr(); }

  // Stop sends SIGTERM and waits up to kStopBound, then kills. Returns how
  // the process ended; error when it had to be killed.
  base::Result<testsupport::ExitStatus> Stop();

 private:
  Relay(Subject k, std::unique_ptr<testsupport::Child> c, uint16_t p)
      : kind(k), child(std::move(c)), port(p) {}
  base::Error waitReady();

  Subject kind;
  std::unique_ptr<testsupport::Child> child;
  uint16_t port;
};

// FlushDevice throws away whatever waits in the device's queues, so that
// no echo from one relay's run reaches the next relay.
base::Error FlushDevice(const std::string& device);

// RunAndCapture runs a short command and returns its standard output
// (bounded by kStartBound). Error: it could not run or did not exit 0.
base::Result<std::string> RunAndCapture(const std::vector<std::string>& argv);

}  // namespace bench

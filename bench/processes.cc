/*
 * Starts and stops the benchmark's processes: the echo device, whose first line of output names
 * its terminal, and one relay per subject. A relay is either a bridge launched through
 * testsupport::LaunchBridge, or the floor relay or socat spawned on a free UDP port. Every start
 * waits through WaitFor, which gives up on a stop request, when the child ends, or after
 * kStartBound, and quotes the child's standard error when it fails. FlushDevice clears the
 * terminal between relays, and RunAndCapture runs short commands for their output.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "support/freeport.h"
#include "support/launch.h"
#include "support/procstat.h"
#include "stop.h"

namespace bench {
namespace {

using testsupport::Child;
using testsupport::UdpPortBound;

// WaitFor checks cond every 10 ms until it holds, the child has ended, a
// stop is requested or kStartBound has passed.
base::Error WaitFor(Child& child, const std::function<bool()>& cond, std::string_view what) {
  // The deadline is fixed before the first check, so the whole wait is kStartBound plus at most
  // one 10 ms sleep and one call to cond.
  auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!cond()) {
    // The stop check comes before the exit check, so a Ctrl+C during start-up reports
    // ErrInterrupted rather than the child's exit.
    if (StopRequested()) return ErrInterrupted();
    if (child.Ended()) return base::Errorf("%s ended at start; its standard error: %q", what, child.Stderr());
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Errorf("%s did not come up within %d s; its standard error: %q", what,
                          static_cast<int>(kStartBound.count()), child.Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

bool HasOutput(Child& child, std::string_view text) { return child.Stdout().find(text) != std::string::npos; }

base::Result<std::unique_ptr<Child>> Spawn(std::vector<std::string> argv, const std::string& workDir = "") {
  // argv[0] is copied before argv is moved into the options and serves as the executable's path,
  // so argv must not be empty.
  std::string path = argv[0];
  return Child::Spawn({.path = path, .argv = std::move(argv), .workDir = workDir});
}

}  // namespace

base::Result<std::unique_ptr<Device>> Device::Start(const std::vector<std::string>& argv) {
  auto [child, err] = Spawn(argv);
  if (err) return {nullptr, err};
  Child& c = *child;
  // The last path component names the program in messages; for example, "/usr/bin/echo-device"
  // gives "echo-device".
  const std::string name = std::filesystem::path(argv[0]).filename();
  // Ready means one whole line has arrived; a path without its newline keeps the wait going.
  if (base::Error werr = WaitFor(c, [&c] { return c.Stdout().find('\n') != std::string::npos; }, name)) {
    return {nullptr, werr};
  }
  std::unique_ptr<Device> device(new Device);
  std::string out = child->Stdout();
  // Only the first line is kept; output "/dev/pts/7\nready\n" gives "/dev/pts/7".
  device->path = out.substr(0, out.find('\n'));
  device->name = name;
  device->child = std::move(child);
  return {std::move(device), {}};
}

bool Device::Alive() { return !child->Ended(); }

base::Error Device::Stop() { return testsupport::StopChild(*child, name, kStopBound); }

std::string_view SubjectName(Subject s) {
  switch (s) {
    case Subject::DeviceAlone: return "device alone";
    case Subject::Bridge: return "ambe-bridge";
    case Subject::BridgeAllow: return "ambe-bridge with allow list";
    case Subject::BridgeBaseline: return "ambe-bridge (baseline)";
    case Subject::Floor: return "floor";
    case Subject::Socat: return "socat";
  }
  return "?";
}

bool IsBridge(Subject s) {
  return s == Subject::Bridge || s == Subject::BridgeAllow || s == Subject::BridgeBaseline;
}

std::vector<std::string> SocatArgs(const std::string& socat, const std::string& port, const std::string& device) {
  // For example, port "40000" and device "/dev/pts/7" give {socat, "UDP4-LISTEN:40000",
  // "OPEN:/dev/pts/7,rawer"}.
  return {socat, "UDP4-LISTEN:" + port, "OPEN:" + device + ",rawer"};
}

base::Result<std::unique_ptr<Relay>> Relay::Start(Subject kind, const Programs& programs, const std::string& device,
                                                  const TempDir& dir) {
  if (IsBridge(kind)) {
    // LaunchBridge picks the bridge's port itself. Only BridgeAllow gets the allow lines, and
    // BridgeBaseline differs only in the program it runs. The callback lets the launch's wait end
    // with ErrInterrupted.
    auto [bridge, err] = testsupport::LaunchBridge(
        {.serialPort = device,
         .network = kind == Subject::BridgeAllow ? programs.allowLines : "",
         .program = kind == Subject::BridgeBaseline ? programs.baselineBridge : programs.bridge,
         .config = dir.Join("bridge.ini"),
         .comment = "written by ambe-bench for one run",
         .workDir = dir.Path()},
        kStartBound, [] { return StopRequested() ? ErrInterrupted() : base::Error(); });
    if (err) return {nullptr, err};
    return {std::unique_ptr<Relay>(new Relay(kind, std::move(bridge.child), bridge.port)), {}};
  }
  // The floor relay and socat are told the port on their command lines, so it is chosen here,
  // before they are spawned.
  auto [port, perr] = testsupport::FindFreeUdpPort();
  if (perr) return {nullptr, perr};
  base::Result<std::unique_ptr<Child>> spawned;
  if (kind == Subject::Floor) {
    spawned = Spawn({programs.floor, "--port", std::to_string(port), "--device", device});
  } else if (kind == Subject::Socat) {
    spawned = Spawn(SocatArgs(programs.socat, std::to_string(port), device));
  } else {
    // DeviceAlone ends here, before any process is spawned.
    return {nullptr, base::Error::New("the device alone has no relay")};
  }
  if (spawned.err) return {nullptr, spawned.err};
  std::unique_ptr<Relay> relay(new Relay(kind, std::move(spawned.value), port));
  // If the relay is not ready, relay goes out of scope and its Child is killed and reaped.
  if (base::Error err = relay->waitReady()) return {nullptr, err};
  return {std::move(relay), {}};
}

base::Error Relay::waitReady() {
  Child& c = *child;
  const uint16_t p = port;
  std::string name(SubjectName(kind));
  // The floor relay announces itself on standard output. socat prints no ready line, so its wait
  // polls UdpPortBound instead.
  if (kind == Subject::Floor) return WaitFor(c, [&c] { return HasOutput(c, "ready port"); }, name);
  return WaitFor(c, [p] { return UdpPortBound(p); }, name);
}

base::Result<testsupport::ExitStatus> Relay::Stop() {
  (void)child->Signal(SIGTERM);
  return child->Wait(kStopBound);
}

base::Error FlushDevice(const std::string& device) {
  // O_NONBLOCK keeps open from blocking on the terminal, and O_NOCTTY keeps the terminal from
  // becoming this process's controlling one. The descriptor closes when fd leaves scope.
  base::UniqueFd fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::PathError("open", device, errno);
  // TCIOFLUSH drops both input that has not been read and output that has not been sent.
  if (tcflush(fd.Get(), TCIOFLUSH) < 0) return base::Wrap("tcflush: ", base::SysError(errno));
  return {};
}

base::Result<std::string> RunAndCapture(const std::vector<std::string>& argv) {
  auto [child, err] = Spawn(argv);
  if (err) return {"", err};
  auto [status, werr] = child->Wait(kStartBound);
  if (werr) return {"", werr};
  // Any other ending, whether a non-zero code or a signal, fails with the command's standard error
  // quoted.
  if (status != testsupport::Exited(0)) return {"", base::Errorf("%s failed: %q", argv[0], child->Stderr())};
  return {child->Stdout(), {}};
}

}  // namespace bench

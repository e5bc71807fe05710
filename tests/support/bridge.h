// The whole bridge as a real process for end-to-end tests: a pseudo-terminal
// whose master a FakeDevice plays, a configuration file in a temporary
// directory, a free UDP port, and the running ambe-bridge.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "support/device.h"
#include "support/launch.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testsupport {

// FakeDevice plays the vocoder on a Pty's master: a thread reads what the
// bridge writes, records every byte, cuts it into packets and answers each
// with Answer's reply (none when the reply is empty).
class FakeDevice {
 public:
  using Answer = std::function<Bytes(const Bytes& packet)>;

  // The master must stay open while the device runs; Stop or destruction
  // ends the thread.
  FakeDevice(int master, Answer answer);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Received returns every byte the bridge has written so far.
  Bytes Received() const;
  // Packets returns the whole packets found in what was received.
  std::vector<Bytes> Packets() const;
  // WaitForBytes waits (bounded) until at least n bytes have arrived.
  bool WaitForBytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Send writes bytes to the bridge as the device.
  void Send(const Bytes& bytes);
  // Stop ends the reading thread; the master stays open.
  void Stop();

 private:
  void Run();

  int master;
  Answer answer;
  base::UniqueFd stopFd;  // eventfd that ends the thread's poll

  mutable std::mutex mu;  // guards received and writes to the master
  mutable std::condition_variable grew;
  Bytes received;

  // Last, so that it starts once everything it uses has been built: a
  // master that already holds bytes sends it straight to mu.
  std::thread reader;
};

// AnswerProbe answers the two start-up requests (product identification
// and version) as a device would, and nothing else.
Bytes AnswerProbe(const Bytes& packet);

// AnswerProbeAndEcho answers the start-up requests as AnswerProbe does and
// sends every other packet back as it came.
Bytes AnswerProbeAndEcho(const Bytes& packet);

// FreeUdpPort returns a port that nothing on this host has bound just now.
uint16_t FreeUdpPort();

// Bridge is a running ambe-bridge with its own configuration file.
class Bridge {
 public:
  // Start writes the configuration into dir and starts this build's
  // ambe-bridge (opts.program and opts.config unset), on a free port when
  // opts.port is 0; WaitReady then waits for the last line of the start
  // banner and the receive loop's listening line.
  static std::unique_ptr<Bridge> Start(const TempDir& dir, const BridgeOptions& opts);
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(20));
  Child& Process() { return *child; }
  uint16_t Port() const { return port; }
  const std::string& ConfigPath() const { return config; }

  // Stop sends sig and waits (bounded) for the exit.
  ExitStatus Stop(int sig);

 private:
  std::unique_ptr<Child> child;
  uint16_t port = 0;
  std::string config;
};

// WithHeldLines is log, its prefixes masked, with each summary of lines
// held back by the bridge's limit ("<log> Suppressed N more lines like:
// TEXT") replaced by the N lines of want that it stands for, want being the
// log as it would be without the limit. It equals want exactly when the
// bridge wrote, held back and summed up what it should have.
std::string WithHeldLines(std::string_view log, std::string_view want);

// ProcessCpuSeconds returns the user and system time pid has used.
double ProcessCpuSeconds(pid_t pid);

// CpuShare measures the share of one CPU that pid uses over the window
// that starts now (0.05 is 5%). It takes the whole window.
double CpuShare(pid_t pid, std::chrono::milliseconds window);

// Memory is a process's resident memory as /proc/<pid>/status gives it, in
// bytes: now (VmRSS) and at its highest so far (VmHWM).
struct Memory {
  size_t rss = 0;
  size_t peak = 0;
};

// ProcessMemory reads pid's resident memory; none once it has gone.
std::optional<Memory> ProcessMemory(pid_t pid);

// Banner is the start banner that a bridge on port prints for a device at
// 460800 baud on device, as the tests' configurations set it.
std::string Banner(uint16_t port, const std::string& device);

// Shutdown is what the bridge prints on standard output at an orderly stop.
inline constexpr char kShutdown[] = "\nShutting down server...\nServer stopped\n";

// ShutdownLimit is how long a shutdown may take from the signal to the exit.
// The thread checker's runtime pauses a second of its own at exit
// (atexit_sleep_ms).
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kShutdownLimit{2};
#else
inline constexpr std::chrono::seconds kShutdownLimit{1};
#endif

// WaitCpuLimit is the share of a CPU the bridge may use while it waits for
// a device (away, or silent between resets) and a client sends 50 packets
// a second. The sanitizers multiply the work done for each packet several
// times over, so their builds only look for a busy loop.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kWaitCpuLimit = 0.05;
#else
inline constexpr double kWaitCpuLimit = 0.01;
#endif

}  // namespace testsupport

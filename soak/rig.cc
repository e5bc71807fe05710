#include "rig.h"

#include <sys/wait.h>

#include <thread>

#include "base/format.h"
#include "ledger.h"
#include "support/freeport.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ExitStatus;
using testsupport::Stream;

constexpr std::chrono::milliseconds kStartBound = 10s;
constexpr std::chrono::milliseconds kStopBound = 10s;
// A free port may be taken by another program before the bridge binds it.
constexpr int kPortTries = 5;

std::string Describe(const ExitStatus& s) {
  return s.exited ? base::Sprintf("exit status %d", s.code) : base::Sprintf("signal %d", s.signal);
}

// StopChild ends c with SIGTERM and says what went wrong, if anything.
std::string StopChild(Child& c, const char* name) {
  (void)c.Signal(SIGTERM);
  auto [status, err] = c.Wait(kStopBound);
  if (err) return base::Sprintf("%s: %v", name, err);
  if (status != testsupport::Exited(0)) {
    return base::Sprintf("%s ended with %s; its standard error: %q", name, Describe(status), c.Stderr());
  }
  return "";
}

}  // namespace

bool HasEnded(pid_t pid) {
  siginfo_t si{};
  return waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

base::Result<std::unique_ptr<Rig>> Rig::Start(const Programs& programs) {
  std::unique_ptr<Rig> rig(new Rig);
  auto [dir, err] = testsupport::ScratchDir::Make("ambe-soak");
  if (err) return {nullptr, err};
  rig->dir = std::move(dir);
  if (base::Error serr = rig->startSim(programs)) return {nullptr, serr};
  if (base::Error berr = rig->startBridge(programs)) return {nullptr, berr};
  return {std::move(rig), {}};
}

base::Error Rig::startSim(const Programs& programs) {
  device = dir->Join("device");
  auto [c, err] = Child::Spawn({.path = programs.sim,
                                .argv = {"ambe-sim", "--link", device, "--baud", std::to_string(kBaud), "--bits",
                                         std::to_string(kChannelBits)}});
  if (err) return err;
  sim = std::move(c);
  if (!sim->WaitForOutput(Stream::Stdout, "\n", kStartBound)) {
    return base::Errorf("ambe-sim did not come up; its standard error: %q", sim->Stderr());
  }
  return {};
}

base::Error Rig::startBridge(const Programs& programs) {
  base::Error last;
  for (int attempt = 0; attempt < kPortTries; attempt++) {
    auto [p, perr] = testsupport::FindFreeUdpPort();
    if (perr) return perr;
    port = p;
    const std::string config = dir->Join("bridge.ini");
    const std::string text = base::Sprintf(
        "; written by ambe-soak for one run\n[AMBE]\nserialPort = %s\nserialSpeed = %d\n\n"
        "[NETWORK]\nport = %d\naddress = 127.0.0.1\n",
        device, kBaud, port);
    if (base::Error werr = testsupport::ReplaceFile(config, text)) return werr;
    auto [c, err] = Child::Spawn({.path = programs.bridge, .argv = {"ambe-bridge", "-c", config},
                                  .workDir = dir->Path()});
    if (err) return err;
    bridge = std::move(c);
    if (bridge->WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.\n", kStartBound)) return {};
    const std::string log = bridge->Stderr();
    last = base::Errorf("ambe-bridge did not come up; its standard error: %q", log);
    bridge.reset();
    if (log.find("address already in use") == std::string::npos) break;
  }
  return last;
}

std::string Rig::Ended() const {
  for (const auto& [c, name] : {std::pair{sim.get(), "ambe-sim"}, std::pair{bridge.get(), "ambe-bridge"}}) {
    if (c != nullptr && HasEnded(c->Pid())) {
      return base::Sprintf("%s ended by itself; its standard error: %q", name, c->Stderr());
    }
  }
  return "";
}

base::Result<std::string> Rig::AskCounters() {
  const size_t before = bridge->Stderr().size();
  if (base::Error err = bridge->Signal(SIGUSR1)) return {"", err};
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = bridge->Stderr();
    const size_t at = log.find("Counters: ", before);
    const size_t end = at == std::string::npos ? at : log.find('\n', at);
    if (end != std::string::npos) return {log.substr(at, end - at), {}};
    std::this_thread::sleep_for(10ms);
  }
  return {"", base::Errorf("no counters line within %d s of SIGUSR1", static_cast<int>(kStartBound.count() / 1000))};
}

std::vector<std::string> Rig::Stop() {
  std::vector<std::string> problems;
  for (auto& [c, name] : {std::pair{bridge.get(), "ambe-bridge"}, std::pair{sim.get(), "ambe-sim"}}) {
    if (c == nullptr) continue;
    if (std::string p = StopChild(*c, name); !p.empty()) problems.push_back(p);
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

bool Ping::Ended() const { return HasEnded(child->Pid()); }

int Ping::Answered() {
  (void)child->Wait(kStopBound);
  // One line for each answer: "product: ..." and "version: ...".
  const std::string out = child->Stdout();
  int answered = 0;
  for (size_t at = 0; at < out.size();) {
    const std::string_view line = std::string_view(out).substr(at, out.find('\n', at) - at);
    if (line.starts_with("product: ") || line.starts_with("version: ")) answered++;
    at += line.size() + 1;
  }
  return answered;
}

}  // namespace soak

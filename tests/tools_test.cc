// The tools around the bridge, run as real processes: ambe-ping against a
// bridge with the simulator and against a silent port, and scripts/run's
// simulated setup from start to Ctrl+C.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/udpclient.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kPing[] = AMBE_PING_PATH;
const char kSim[] = AMBE_SIM_PATH;

struct PingRun {
  ExitStatus status;
  std::string out, err;
};

PingRun RunPing(std::vector<std::string> args) {
  args.insert(args.begin(), "ambe-ping");
  auto [child, err] = Child::Spawn({.path = kPing, .argv = args});
  EXPECT_FALSE(err) << err.Text();
  if (err) return {};
  auto [status, werr] = child->Wait(30s);
  EXPECT_FALSE(werr) << werr.Text();
  return {status, child->Stdout(), child->Stderr()};
}

class PingTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto [c, err] = Child::Spawn({.path = kSim, .argv = {"ambe-sim"}});
    ASSERT_FALSE(err) << err.Text();
    sim = std::move(c);
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stdout, "\n", 20s));
    std::string out = sim->Stdout();
    bridge = Bridge::Start(dir, {.serialPort = out.substr(0, out.find('\n'))});
    ASSERT_TRUE(bridge && bridge->WaitReady()) << (bridge ? bridge->Process().Stderr() : "");
  }
  void TearDown() override {
    if (bridge) {
      EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    }
    ASSERT_FALSE(sim->Signal(SIGTERM));
    EXPECT_EQ(sim->Wait(20s).value, Exited(0));
  }

  std::unique_ptr<Child> sim;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(PingTest, BothAnswersOverEachFamilyAndByName) {
  const std::regex answers(
      "product: \"AMBESIM-1\"  time=[0-9]+\\.[0-9]{3} ms\n"
      "version: \"ambe-sim 1\\.0\\.2\"  time=[0-9]+\\.[0-9]{3} ms\n");
  for (std::string host : {"127.0.0.1", "::1", "localhost"}) {
    SCOPED_TRACE(host);
    if (host == "::1" && !UdpClient::Open(AF_INET6)) continue;
    PingRun r = RunPing({host, std::to_string(bridge->Port())});
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, answers)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PingTest, RepeatsAndSummarises) {
  PingRun r = RunPing({"-n", "3", "127.0.0.1", std::to_string(bridge->Port())});
  EXPECT_EQ(r.status, Exited(0)) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\n6 of 6 answered, rtt min/median/max = [0-9.]+/[0-9.]+/[0-9.]+ ms\n$")))
      << r.out;
}

// The simulator pulled out and plugged in again behind its link, as a USB
// stick that comes back: the bridge follows it, and ambe-ping gets answers
// again within 2 s of the replug, with nothing restarted.
TEST_F(TempDirTest, BridgeFollowsTheSimulatorOutAndBackIn) {
  const std::string link = dir.Join("ambe0");
  auto [sim, err] = Child::Spawn({.path = kSim, .argv = {"ambe-sim", "--link", link}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(sim->WaitForOutput(Stream::Stdout, "\n", 20s));
  std::unique_ptr<Bridge> bridge = Bridge::Start(dir, {.serialPort = link});
  ASSERT_TRUE(bridge && bridge->WaitReady()) << (bridge ? bridge->Process().Stderr() : "");
  const std::string port = std::to_string(bridge->Port());
  EXPECT_EQ(RunPing({"127.0.0.1", port}).status, Exited(0));

  ASSERT_FALSE(sim->Signal(SIGUSR1));
  ASSERT_TRUE(bridge->Process().WaitForOutput(Stream::Stderr, "went away", 20s));
  EXPECT_EQ(RunPing({"-t", "300", "127.0.0.1", port}).status, Exited(1));

  ASSERT_FALSE(sim->Signal(SIGUSR2));
  const auto replugged = std::chrono::steady_clock::now();
  ExitStatus answered;
  while ((answered = RunPing({"-t", "100", "127.0.0.1", port}).status) != Exited(0) &&
         std::chrono::steady_clock::now() - replugged < 20s) {
  }
  EXPECT_EQ(answered, Exited(0));
  EXPECT_LT(std::chrono::steady_clock::now() - replugged, 2s);
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  const std::string probe = "AMBE device response -> Type: 0x0, Length: 11, Data: 0AMBESIM-1";
  const std::string out = bridge->Process().Stdout();
  EXPECT_NE(out.find(probe, out.find("Press Ctrl+C to stop.")), std::string::npos)
      << "the device is probed again: " << out;
  EXPECT_NE(bridge->Process().Stderr().find("Serial port " + link + " is back\n"), std::string::npos);
  ASSERT_FALSE(sim->Signal(SIGTERM));
  EXPECT_EQ(sim->Wait(20s).value, Exited(0));
}

TEST(PingFailureTest, SilentPortTimesOutAndUnknownHostFails) {
  std::optional<UdpClient> silent = UdpClient::Open(AF_INET);  // bound, never answers
  ASSERT_TRUE(silent);
  PingRun r = RunPing({"-t", "300", "127.0.0.1", std::to_string(silent->Local().Port())});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ambe-ping: no product answer within 300 ms\nambe-ping: no version answer within 300 ms\n");

  r = RunPing({"no-such-host.invalid"});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(r.err.rfind("ambe-ping: cannot resolve no-such-host.invalid port 2460: ", 0), 0u) << r.err;

  r = RunPing({"-n", "0", "127.0.0.1"});
  EXPECT_EQ(r.status, Exited(2));
}

TEST(RunScriptTest, SimulatedSetupAnswersAndStopsCleanlyOnCtrlC) {
  const uint16_t port = FreeUdpPort();
  auto [child, err] = Child::Spawn({
      .path = "/bin/bash",
      .argv = {"bash", AMBE_SOURCE_DIR "/scripts/run"},
      .env = {"AMBE_BIN_DIR=" AMBE_BINARY_DIR, base::Sprintf("AMBE_RUN_PORT=%d", port)},
      .newProcessGroup = true,
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(child->WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.\n", 30s)) << child->Stderr();
  std::string out = child->Stdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("serial port (/[^ ]+)/device at 460800 baud"))) << out;
  const std::string tmp = m[1];
  EXPECT_NE(out.find(base::Sprintf("ambe-ping 127.0.0.1 %d\n", port)), std::string::npos) << out;

  PingRun ping = RunPing({"127.0.0.1", std::to_string(port)});
  EXPECT_EQ(ping.status, Exited(0)) << ping.err;

  ASSERT_FALSE(child->SignalGroup(SIGINT));  // Ctrl+C
  auto [status, werr] = child->Wait(30s);
  ASSERT_FALSE(werr) << werr.Text();
  EXPECT_EQ(status, Exited(0)) << child->Stderr();
  out = child->Stdout();
  const std::string end = "Press Ctrl+C to stop.\n\nShutting down server...\nServer stopped\n";
  ASSERT_GE(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end);
  struct stat st {};
  EXPECT_NE(stat(tmp.c_str(), &st), 0) << "the temporary folder stays behind";
  EXPECT_TRUE(errno == ENOENT);
  EXPECT_NE(kill(-child->Pid(), 0), 0) << "a process of the setup is still running";
}

}  // namespace
}  // namespace testsupport

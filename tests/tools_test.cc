// The tools around the bridge, run as real processes: ambe-ping against a
// bridge with the simulator and against a silent port, and scripts/run's
// simulated setup from start to Ctrl+C.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/device.h"
#include "support/process.h"
#include "support/procstat.h"
#include "support/tempdir.h"
#include "support/udpclient.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kPing[] = AMBE_PING_PATH;
const char kSim[] = AMBE_SIM_PATH;

// The usage texts of the two tools, written out apart from the code that
// prints them.
const char kPingUsage[] = "Usage: ambe-ping [-n COUNT] [-t MILLISECONDS] HOST [PORT]\n";
const char kSimUsage[] =
    "Usage: ambe-sim [--link PATH] [--echo] [--baud N] [--delay-us N] [--bits N]\n"
    "  --link PATH    also keep a symbolic link PATH to the device\n"
    "  --echo         send every packet back unchanged\n"
    "  --baud N       pace both ways as a line of N bits per second (10 bits a byte)\n"
    "  --delay-us N   processing delay per packet, in microseconds\n"
    "  --bits N       bits per channel frame in answers to speech (default 72)\n"
    "  --silent-after N        fall silent after N answers (SIGURG: at once)\n"
    "  --silent-until CURE     reset-packet (default) or reopen: what makes it answer again\n"
    "  --reset-packet HEX      the reset packet it recognises (default 61 00 01 00 33)\n";

struct ToolRun {
  ExitStatus status;
  std::string out, err;
};

// RunTool runs the program at path with args until it ends.
ToolRun RunTool(const char* path, std::string name, std::vector<std::string> args) {
  args.insert(args.begin(), std::move(name));
  auto [child, err] = Child::Spawn({.path = path, .argv = args});
  EXPECT_FALSE(err) << err.Text();
  if (err) return {};
  auto [status, werr] = child->Wait(30s);
  EXPECT_FALSE(werr) << werr.Text();
  return {status, child->Stdout(), child->Stderr()};
}

ToolRun RunPing(std::vector<std::string> args) { return RunTool(kPing, "ambe-ping", std::move(args)); }

// Help goes to standard output with status 0; a bad command line gets the
// option parser's error line and the usage text on standard error, and
// status 2.
TEST(ToolOptionsTest, HelpAndBadCommandLines) {
  const std::string sim = kSimUsage, ping = kPingUsage;
  struct Case {
    const char* path;
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {kSim, "ambe-sim", {"-h"}, 0, sim, ""},
      {kSim, "ambe-sim", {"--help"}, 0, sim, ""},
      {kSim, "ambe-sim", {"--echo", "-help"}, 0, sim, ""},
      {kSim, "ambe-sim", {"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + sim},
      {kSim, "ambe-sim", {"--baud", "0"}, 2, "",
       "invalid value \"0\" for -baud: not a whole number from 1 to 100000000\n" + sim},
      {kSim, "ambe-sim", {"--delay-us=fast"}, 2, "",
       "invalid value \"fast\" for -delay-us: not a whole number from 0 to 10000000\n" + sim},
      {kSim, "ambe-sim", {"--bits", "2001"}, 2, "",
       "invalid value \"2001\" for -bits: not a whole number from 1 to 2000\n" + sim},
      {kSim, "ambe-sim", {"--bits"}, 2, "", "flag needs an argument: -bits\n" + sim},
      {kSim, "ambe-sim", {"--echo", "extra"}, 2, "", "ambe-sim: unknown argument \"extra\"\n" + sim},
      {kSim, "ambe-sim", {"--silent-until", "never"}, 2, "",
       "ambe-sim: --silent-until takes reset-packet or reopen, not \"never\"\n" + sim},
      {kSim, "ambe-sim", {"--reset-packet", "61 00 01 00"}, 2, "",
       "ambe-sim: --reset-packet: \"61 00 01 00\" is not one whole device packet: its head declares 1 payload "
       "bytes, it holds 0\n" + sim},
      {kSim, "ambe-sim", {"--silent-after", "-1"}, 2, "",
       "invalid value \"-1\" for -silent-after: not a whole number from 0 to 1000000000\n" + sim},
      {kPing, "ambe-ping", {"-h"}, 0, ping, ""},
      {kPing, "ambe-ping", {"127.0.0.1", "--help"}, 0, ping, ""},
      {kPing, "ambe-ping", {}, 2, "", ping},
      {kPing, "ambe-ping", {"a", "b", "c"}, 2, "", ping},
      {kPing, "ambe-ping", {"-n", "0", "127.0.0.1"}, 2, "",
       "invalid value \"0\" for -n: not a whole number from 1 to 1000000\n" + ping},
      {kPing, "ambe-ping", {"127.0.0.1", "-t", "1000001"}, 2, "",
       "invalid value \"1000001\" for -t: not a whole number from 1 to 1000000\n" + ping},
      {kPing, "ambe-ping", {"-x", "127.0.0.1"}, 2, "", "flag provided but not defined: -x\n" + ping},
  };
  for (const Case& c : cases) {
    std::string trace = c.name;
    for (const std::string& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    ToolRun r = RunTool(c.path, c.name, c.args);
    EXPECT_EQ(r.status, Exited(c.status));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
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
    ToolRun r = RunPing({host, std::to_string(bridge->Port())});
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, answers)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PingTest, RepeatsAndSummarises) {
  // Options may also stand after the host.
  const std::string port = std::to_string(bridge->Port());
  for (auto args : {std::vector<std::string>{"-n", "3", "127.0.0.1", port},
                    std::vector<std::string>{"127.0.0.1", "-n", "3", port}}) {
    SCOPED_TRACE(args[0]);
    ToolRun r = RunPing(args);
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n6 of 6 answered, rtt min/median/max = [0-9.]+/[0-9.]+/[0-9.]+ ms\n$")))
        << r.out;
  }
}

// A device, or anything else on the port, may send what is no answer to
// the request: ambe-ping skips it and waits on for its answer, whose text
// it shows as far as the datagram holds it.
TEST(PingAnswerTest, SkipsWhatIsNotItsAnswer) {
  std::optional<UdpClient> device = UdpClient::Open(AF_INET);
  ASSERT_TRUE(device);
  auto [child, err] = Child::Spawn(
      {.path = kPing, .argv = {"ambe-ping", "-t", "20000", "127.0.0.1", std::to_string(device->Local().Port())}});
  ASSERT_FALSE(err) << err.Text();
  const Bytes notAnswers[] = {
      Hex("61 00 00 00 30"),     // an empty packet, a stray field byte after it
      Hex("61 00"),              // shorter than a head
      Hex("62 00 01 00 30"),     // no start byte
      Hex("61 00 01 01 30"),     // not a control packet
      Hex("61 00 02 00 31 00"),  // the other request's field
  };
  udpserver::UDPAddr ping;
  std::optional<Bytes> request = device->Recv(&ping);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, Hex("61 00 01 00 30"));
  for (const Bytes& d : notAnswers) device->SendTo(ping.Port(), d);
  device->SendTo(ping.Port(), Hex("61 00 03 00 30 41 00"));
  request = device->Recv(&ping);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, Hex("61 00 01 00 31"));
  device->SendTo(ping.Port(), Hex("61 00 10 00 31 42 43"));  // cut short of its length

  auto [status, werr] = child->Wait(30s);
  ASSERT_FALSE(werr) << werr.Text();
  EXPECT_EQ(status, Exited(0)) << child->Stderr();
  EXPECT_TRUE(std::regex_match(child->Stdout(), std::regex("product: \"A\"  time=[0-9.]+ ms\n"
                                                           "version: \"BC\"  time=[0-9.]+ ms\n")))
      << child->Stdout();
}

// The simulator pulled out and plugged in again behind its link, as a USB
// stick that comes back: the bridge follows it, and ambe-ping gets answers
// again within 2 s of the replug, with nothing restarted.
class SimReplugTest : public TempDirTest {};

TEST_F(SimReplugTest, BridgeFollowsTheSimulatorOutAndBackIn) {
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
  ToolRun r = RunPing({"-t", "300", "127.0.0.1", std::to_string(silent->Local().Port())});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ambe-ping: no product answer within 300 ms\nambe-ping: no version answer within 300 ms\n");

  r = RunPing({"no-such-host.invalid"});
  EXPECT_EQ(r.status, Exited(1));
  EXPECT_EQ(r.err.rfind("ambe-ping: cannot resolve no-such-host.invalid port 2460: ", 0), 0u) << r.err;

  r = RunPing({"-n", "0", "127.0.0.1"});
  EXPECT_EQ(r.status, Exited(2));
}

// GroupCommandLines returns the argument vectors of the processes in the
// process group pgid, from /proc.
std::vector<std::vector<std::string>> GroupCommandLines(pid_t pgid) {
  std::vector<std::vector<std::string>> lines;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return lines;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string proc = std::string("/proc/") + e->d_name;
    auto [stat, err] = ReadWholeFile(proc + "/stat");
    if (err) continue;  // gone meanwhile
    // After the command's name in parentheses: state, parent, group.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t parent = 0, group = 0;
    if (!(fields >> state >> parent >> group) || group != pgid) continue;
    auto [cmdline, cerr] = ReadWholeFile(proc + "/cmdline");
    if (cerr) continue;
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    lines.push_back(std::move(argv));
  }
  closedir(dir);
  return lines;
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
  // The simulator sends at the line speed the bridge is configured for;
  // its process id is printed, for the unplug signals.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\(ambe-sim, process ([0-9]+): kill -USR1 ([0-9]+) unplugs it")))
      << out;
  ASSERT_EQ(m[1], m[2]);
  const pid_t simPid = std::stoi(m[1]);
  auto [cmdline, cerr] = ReadWholeFile(base::Sprintf("/proc/%d/cmdline", simPid));
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_NE(cmdline.find("/ambe-sim"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(std::string("--baud") + '\0' + "460800" + '\0'), std::string::npos) << "no --baud 460800";
  // Ctrl+C must not reach the simulator: were it to end before the bridge,
  // the bridge would log the device's hang-up on its way out.
  for (const std::vector<std::string>& argv : GroupCommandLines(child->Pid())) {
    EXPECT_FALSE(!argv.empty() && argv[0].ends_with("/ambe-sim")) << "the simulator is in Ctrl+C's reach";
  }

  ToolRun ping = RunPing({"127.0.0.1", std::to_string(port)});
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
  EXPECT_NE(kill(simPid, 0), 0) << "the simulator is still running";
  EXPECT_EQ(child->Stderr().find("went away"), std::string::npos) << child->Stderr();
}

// A port in use is found before anything starts, and the message says how
// to choose another.
TEST(RunScriptTest, APortInUseIsNamedWithTheWayToAnother) {
  std::optional<UdpClient> holder = UdpClient::Open(AF_INET);
  ASSERT_TRUE(holder);
  const uint16_t port = holder->Local().Port();
  auto [child, err] = Child::Spawn({
      .path = "/bin/bash",
      .argv = {"bash", AMBE_SOURCE_DIR "/scripts/run"},
      .env = {"AMBE_BIN_DIR=" AMBE_BINARY_DIR, base::Sprintf("AMBE_RUN_PORT=%d", port)},
      .newProcessGroup = true,
  });
  ASSERT_FALSE(err) << err.Text();
  auto [status, werr] = child->Wait(30s);
  ASSERT_FALSE(werr) << werr.Text();
  EXPECT_EQ(status, Exited(1));
  EXPECT_EQ(child->Stdout(), "") << "a hint to talk to a bridge that never ran";
  EXPECT_EQ(child->Stderr(), base::Sprintf("UDP port %d is in use; choose another with AMBE_RUN_PORT, as in: "
                                           "AMBE_RUN_PORT=%d %s\n",
                                           port, port == 65535 ? 2461 : port + 1, AMBE_SOURCE_DIR "/scripts/run"));
}

}  // namespace
}  // namespace testsupport

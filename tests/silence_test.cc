// A device that stays plugged in and stops answering, with the real
// program and ambe-sim in silent mode: the bridge notices, says so once,
// resets the device step by step and lets the traffic through again, with
// a real client and real signals.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/notifylistener.h"
#include "support/traffic.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kSim[] = AMBE_SIM_PATH;
const char kPing[] = AMBE_PING_PATH;

// The bridge's start-up probe of ambe-sim, as printed.
std::string SimProbe() {
  return "AMBE device response -> Type: 0x0, Length: 11, Data: 0AMBESIM-1" + std::string(1, '\0') + "\n" +
         "AMBE device response (2) -> Type: 0x0, Length: 16, Data: 1ambe-sim 1.0.2" + std::string(1, '\0') + "\n";
}

class SilenceTest : public TempDirTest {
 protected:
  void TearDown() override {
    traffic.reset();
    if (bridge) (void)bridge->Process().Signal(SIGKILL);
    if (sim) {
      (void)sim->Signal(SIGTERM);
      (void)sim->Wait(20s);
    }
  }

  // Run starts ambe-sim with args behind a link, then the bridge on it with
  // the [AMBE] lines given.
  void Run(std::vector<std::string> args, const std::string& ambe, std::vector<std::string> env = {}) {
    link = dir.Join("ambe0");
    args.insert(args.begin(), {"ambe-sim", "--link", link});
    auto [child, err] = Child::Spawn({.path = kSim, .argv = args});
    ASSERT_FALSE(err) << err.Text();
    sim = std::move(child);
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stdout, "\n", 20s)) << sim->Stderr();
    bridge = Bridge::Start(dir, {.serialPort = link, .env = std::move(env), .ambe = ambe});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
  }

  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(kBound)) {
    return bridge->Process().WaitForOutput(Stream::Stderr, text, limit);
  }

  // Log is the bridge's log without time prefixes, its numbers of packets
  // and milliseconds in the silence line masked as <N> and <T>, and the
  // count of dropped packets as <D>; Numbers holds what was masked.
  std::string Log() {
    std::string text = MaskLogPrefixes(bridge->Process().Stderr());
    Mask(text, "stopped answering: ", " packets", "N");
    Mask(text, " without an answer in ", " ms;", "T");
    Mask(text, "<log> Dropped ", " packets while", "D");
    return text;
  }
  void Mask(std::string& text, const std::string& before, const std::string& after, const std::string& name) {
    const size_t at = text.find(before);
    if (at == std::string::npos) return;
    const size_t from = at + before.size(), to = text.find(after, from);
    if (to == std::string::npos) return;
    numbers[name] = std::stoul(text.substr(from, to - from));
    text.replace(from, to - from, "<" + name + ">");
  }

  std::string Line(const std::string& what) { return "<log> Device on " + link + " " + what + "\n"; }
  std::string Listening() { return base::Sprintf("<log> UDP server listening on port %d\n", bridge->Port()); }
  std::string Banner() {
    return testsupport::Banner(bridge->Port(), link);
  }

  // Counter asks for the counters and returns one of them.
  std::string Counter(const std::string& name) {
    const size_t before = bridge->Process().Stderr().size();
    EXPECT_FALSE(bridge->Process().Signal(SIGUSR1));
    std::string line;
    EXPECT_TRUE(WaitUntil([&] {
      const std::string log = bridge->Process().Stderr();
      const size_t at = log.find("Counters: ", before);
      if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
      line = log.substr(at, log.find('\n', at) - at) + " ";
      return true;
    }));
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
  }

  // StopWithin sends SIGTERM and checks that the bridge ends with status 0
  // within limit.
  void StopWithin(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    EXPECT_LT(Clock::now() - start, limit) << "the shutdown took too long";
  }

  // Ping runs ambe-ping against the bridge and returns its exit status.
  ExitStatus Ping() {
    auto [child, err] =
        Child::Spawn({.path = kPing, .argv = {"ambe-ping", "127.0.0.1", std::to_string(bridge->Port())}});
    EXPECT_FALSE(err) << err.Text();
    if (err) return {};
    return child->Wait(20s).value;
  }

  // Cure runs a silence under traffic to its cure by the step named, and
  // checks what the client and the log see.
  void Cure(const std::string& cureLine, const std::string& step) {
    traffic.emplace(bridge->Port());
    ASSERT_TRUE(traffic->FirstAnswerAfter(Clock::now())) << "the device answers at first";
    ASSERT_TRUE(WaitForLog("stopped answering"));
    ASSERT_TRUE(sim->WaitForOutput(Stream::Stderr, cureLine, std::chrono::seconds(kBound)));
    const auto cured = Clock::now();
    std::optional<Clock::time_point> answered = traffic->FirstAnswerAfter(cured);
    ASSERT_TRUE(answered) << "no answer after the cure";
    ASSERT_TRUE(WaitForLog("while the serial port was away"));
    traffic.reset();
    EXPECT_EQ(Ping(), Exited(0));
    const auto pinged = Clock::now();
    EXPECT_LT(*answered - cured, 2s) << "answers came back too late";
    EXPECT_LT(pinged - cured, 2s) << "ambe-ping got its answers too late";
    EXPECT_EQ(Counter("device_silent"), "1");
    const std::string dropped = Counter("away_dropped");
    ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));

    EXPECT_EQ(Log().substr(0, Log().find("<log> Counters: ")),
              Listening() + Line("stopped answering: <N> packets without an answer in <T> ms; resetting it") +
                  Line("answers again after " + step) + "<log> Dropped <D> packets while the serial port was away\n");
    EXPECT_EQ(std::to_string(numbers["D"]), dropped);
    EXPECT_GE(numbers["T"], 2000u);
    EXPECT_GE(numbers["N"], 50u) << "two seconds of 50 packets a second";
    EXPECT_EQ(bridge->Process().Stdout(), SimProbe() + Banner() + SimProbe() + kShutdown)
        << "the device is probed again after its cure, and only then";
    const std::string log = Log();
    const std::string told = log.substr(Listening().size(), log.find("<log> Counters: ") - Listening().size());
    std::printf("cured by %s: %zu lines, %lu packets without an answer, %lu packets dropped, first answer %.0f ms "
                "after the cure\n",
                step.c_str(), static_cast<size_t>(std::count(told.begin(), told.end(), '\n')), numbers["N"],
                numbers["D"], std::chrono::duration<double, std::milli>(*answered - cured).count());
  }

  std::string link;
  std::unique_ptr<Child> sim;
  std::unique_ptr<Bridge> bridge;
  std::optional<Traffic> traffic;
  std::map<std::string, unsigned long> numbers;
};

TEST_F(SilenceTest, SilentAfterSomePacketsCuredByTheResetPacket) {
  ASSERT_NO_FATAL_FAILURE(Run({"--silent-after", "30"}, "resetPacket = 61 00 01 00 33\n"));
  ASSERT_NO_FATAL_FAILURE(Cure("answering again after the reset packet", "the reset packet"));
}

TEST_F(SilenceTest, CuredOnlyByTheReopen) {
  ASSERT_NO_FATAL_FAILURE(
      Run({"--silent-after", "30", "--silent-until", "reopen"}, "resetPacket = 61 00 01 00 33\n"));
  ASSERT_NO_FATAL_FAILURE(Cure("answering again after a reopen", "a reopen"));
  EXPECT_NE(sim->Stderr().find("answering again after a reopen"), std::string::npos);
}

// Nothing the bridge may do cures it: the pauses grow, each change is told
// once, the bridge waits without spinning while the client keeps sending,
// and a shutdown in a pause is the usual one.
TEST_F(SilenceTest, NeverCuredThePausesGrowQuietly) {
  ASSERT_NO_FATAL_FAILURE(Run({"--silent-after", "30"}, ""));
  traffic.emplace(bridge->Port());
  ASSERT_TRUE(WaitForLog("stopped answering"));
  ASSERT_TRUE(WaitForLog("next reset in 4 s", 20s));
  const double cpu = CpuShare(bridge->Process().Pid(), 3s);
  EXPECT_LT(cpu, kWaitCpuLimit) << "CPU share while the device is silent";
  traffic.reset();
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(Log(), Listening() + Line("stopped answering: <N> packets without an answer in <T> ms; resetting it") +
                       Line("still silent; next reset in 1 s") + Line("still silent; next reset in 2 s") +
                       Line("still silent; next reset in 4 s") +
                       "<log> Dropped <D> packets while the serial port was away\n");
  EXPECT_EQ(bridge->Process().Stdout(), SimProbe() + Banner() + kShutdown) << "no probe was answered";
  EXPECT_GE(numbers["D"], 300u) << "seven seconds of 50 packets a second";
  std::printf("never cured: CPU %.3f%% in a pause, %lu packets dropped\n", cpu * 100, numbers["D"]);
}

// A shutdown while the reset packet's answer is awaited: the step ends, no
// other follows, and the shutdown is the usual one.
TEST_F(SilenceTest, ShutdownDuringAStepIsTheUsualOne) {
  // Two answers: the start-up probe's.
  ASSERT_NO_FATAL_FAILURE(Run({"--silent-after", "2"}, "resetPacket = 61 00 01 00 34\n"));
  UdpClient client = *UdpClient::Open(AF_INET);
  for (uint8_t n = 0; n < 3; n++) client.SendTo(bridge->Port(), Packet(0x00, {0x40, n}));
  ASSERT_TRUE(WaitForLog("stopped answering"));
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(Log(), Listening() + Line("stopped answering: <N> packets without an answer in <T> ms; resetting it"));
  EXPECT_EQ(bridge->Process().Stdout(), SimProbe() + Banner() + kShutdown);
}

// Under a service manager, the status sentence tells of the reset while it
// lasts, and of the device answering again after it.
TEST_F(SilenceTest, TheServiceStatusTellsOfTheReset) {
  std::unique_ptr<NotifyListener> listener = NotifyListener::Bind(dir.Join("notify"));
  ASSERT_TRUE(listener);
  ASSERT_NO_FATAL_FAILURE(Run({"--silent-after", "2"}, "resetPacket = 61 00 01 00 33\n",
                              {"NOTIFY_SOCKET=" + listener->Address()}));
  UdpClient client = *UdpClient::Open(AF_INET);
  client.SendTo(bridge->Port(), Packet(0x00, {0x40, 1}));
  ASSERT_TRUE(WaitForLog("answers again after the reset packet"));
  const std::string serving = "STATUS=Serving " + client.Local().String() + "; device " + link + " answers";
  const std::string silent = "STATUS=Device " + link + " stopped answering; resetting it";
  std::vector<std::string> statuses;
  EXPECT_TRUE(WaitUntil([&] {
    statuses.clear();
    for (const std::string& note : listener->Texts()) {
      const size_t at = note.find("STATUS=");
      if (at == std::string::npos) continue;
      const std::string status = note.substr(at, note.find('\n', at) - at);
      // Packet counts that a slow run's refresh may add are not the point.
      const std::string kind = status.rfind(serving, 0) == 0 ? serving : status;
      if (statuses.empty() || statuses.back() != kind) statuses.push_back(kind);
    }
    return !statuses.empty() && statuses.back() == serving && statuses.size() >= 3;
  })) << ::testing::PrintToString(listener->Texts());
  EXPECT_EQ(statuses, (std::vector<std::string>{"STATUS=Waiting for the first client; device " + link + " answers",
                                                serving, silent, serving}));
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
}

// A device that takes its time but answers within the limit, and a device
// that nothing is asked of, are left alone.
TEST_F(SilenceTest, SlowAndIdleDevicesAreNeverReset) {
  // 1.2 s for each answer, under the default limit of 2 s.
  ASSERT_NO_FATAL_FAILURE(Run({"--delay-us", "1200000"}, ""));
  UdpClient client = *UdpClient::Open(AF_INET);
  int answers = 0;
  for (uint8_t n = 0; n < 4; n++) {
    client.SendTo(bridge->Port(), Packet(0x00, {0x40, n}));
    if (client.Recv(1s)) answers++;
  }
  while (client.Recv(3s)) answers++;
  EXPECT_EQ(answers, 4 + 2) << "each request's answer, and the start-up probe's two late ones";
  EXPECT_EQ(Counter("device_silent"), "0");
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(bridge->Process().Stderr().find("stopped answering"), std::string::npos) << bridge->Process().Stderr();

  // Idle: one exchange, then nothing asked for four times the limit.
  sim->Signal(SIGTERM);
  (void)sim->Wait(20s);
  // A limit of 1 s, not less: the ping's own answers must come within it on
  // a loaded machine under the sanitizers.
  ASSERT_NO_FATAL_FAILURE(Run({}, "answerTimeoutMs = 1000\n"));
  EXPECT_EQ(Ping(), Exited(0));
  std::this_thread::sleep_for(4000ms);  // the idle time itself
  EXPECT_EQ(Counter("device_silent"), "0");
  EXPECT_EQ(Ping(), Exited(0));
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(MaskLogPrefixes(bridge->Process().Stderr()).find("Device on"), std::string::npos);
}

TEST(SilenceKeysTest, BadValuesEndTheStartWithTheKeyAndTheText) {
  TempDir dir;
  Pty pty;
  ASSERT_TRUE(pty.Ok());
  struct Case {
    std::string ambe;
    std::string log;
  } cases[] = {
      {"answerTimeoutMs = 600001\n",
       "Error reading AMBE.answerTimeoutMs: value '600001' for 'AMBE.answerTimeoutMs' is not from 0 to 600000"},
      {"answerTimeoutMs = -1\n",
       "Error reading AMBE.answerTimeoutMs: value '-1' for 'AMBE.answerTimeoutMs' is not from 0 to 600000"},
      {"answerTimeoutMs = 2s\n",
       "Error reading AMBE.answerTimeoutMs: value '2s' for 'AMBE.answerTimeoutMs' is not a valid integer: integer "
       "conversion: parsing \"2s\": invalid syntax"},
      {"resetPacket = 61 00 01 00\n",
       "Error reading AMBE.resetPacket: \"61 00 01 00\" is not one whole device packet: its head declares 1 payload "
       "bytes, it holds 0"},
      {"resetPacket = 61 00 01 00 3\n",
       "Error reading AMBE.resetPacket: \"61 00 01 00 3\" is not one whole device packet: byte 5 is not two "
       "hexadecimal digits: \"3\""},
      {"resetPacket = 33\n",
       "Error reading AMBE.resetPacket: \"33\" is not one whole device packet: it starts with 33, not with the start "
       "byte 61"},
      {"usbReset = maybe\n", "Error reading AMBE.usbReset: value 'maybe' for 'AMBE.usbReset' is not true or false"},
      // The keys are known ones: a slip in one is named at start.
      {"usbreset = true\nanswerTimeoutMs = 0\nresetPacket = 33\n",
       "Unknown key 'usbreset' in section AMBE (did you mean 'usbReset'?); it is ignored\n<log> Error reading "
       "AMBE.resetPacket: \"33\" is not one whole device packet: it starts with 33, not with the start byte 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ambe);
    std::unique_ptr<Bridge> bridge = Bridge::Start(dir, {.serialPort = pty.Path(), .ambe = c.ambe});
    ASSERT_TRUE(bridge);
    auto [status, err] = bridge->Process().Wait(20s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(status, Exited(1));
    EXPECT_EQ(MaskLogPrefixes(bridge->Process().Stderr()), "<log> " + c.log + "\n");
    EXPECT_EQ(bridge->Process().Stdout(), "");
  }
}

}  // namespace
}  // namespace testsupport

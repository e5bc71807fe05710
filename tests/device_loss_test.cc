// The device goes away and comes back while the bridge runs: the real
// program, a pseudo-terminal behind a symbolic link (unplug is the close of
// its master, replug a new terminal that the link points at, as udev's
// by-id links do), real clients and real signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/devicelink.h"
#include "support/traffic.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProbe = "AMBE device response -> Type: 0x0, Length: 6, Data: 0AMBE" + std::string(1, '\0') +
                           "\n" + "AMBE device response (2) -> Type: 0x0, Length: 4, Data: 1V1" +
                           std::string(1, '\0') + "\n";

class DeviceLossTest : public DeviceLinkTest {
 protected:
  // Log is the bridge's log without time prefixes, the cause of a loss
  // masked as "<cause>": a hung-up line shows either the hang-up or the
  // error of a read that met it first, by timing.
  std::string Log() {
    std::string text = MaskLogPrefixes(bridge->Process().Stderr());
    for (const char* cause : {"(hang-up)", "(input/output error)"}) {
      for (size_t at; (at = text.find(cause)) != std::string::npos;) text.replace(at, strlen(cause), "(<cause>)");
    }
    return text;
  }

  std::string Line(const std::string& what) { return "<log> Serial port " + link + " " + what + "\n"; }
  std::string Listening() { return base::Sprintf("<log> UDP server listening on port %d\n", bridge->Port()); }
  std::string Banner() {
    return testsupport::Banner(bridge->Port(), link);
  }

  // StopWithin sends SIGTERM and checks that the bridge ends with status 0
  // within limit.
  void StopWithin(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
    EXPECT_LT(Clock::now() - start, limit) << "the shutdown took too long";
  }

};

TEST_F(DeviceLossTest, UnplugUnderTrafficIsOneLineAndAReplugAnswersAgain) {
  ASSERT_NO_FATAL_FAILURE(Run());
  std::optional<Traffic> traffic(std::in_place, bridge->Port());
  ASSERT_TRUE(traffic->FirstAnswerAfter(Clock::now()));

  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_TRUE(WaitForLog("went away"));
  ASSERT_TRUE(WaitForLog("is not back yet"));
  // Away, with the client still sending 50 packets a second: no busy loop.
  const double cpu = CpuShare(bridge->Process().Pid(), 4s);
  EXPECT_LT(cpu, kWaitCpuLimit) << "CPU share while the device is away";

  const auto replugged = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Plug());
  std::optional<Clock::time_point> answered = traffic->FirstAnswerAfter(replugged);
  ASSERT_TRUE(answered) << "no answer after the device came back";
  EXPECT_LT(*answered - replugged, 2s) << "answers came back too late";
  ASSERT_TRUE(WaitForLog("while the serial port was away"));
  traffic.reset();  // datagrams during the shutdown would add lines of their own
  ASSERT_FALSE(bridge->Process().Signal(SIGUSR1));
  ASSERT_TRUE(WaitForLog("Counters: "));
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));

  EXPECT_EQ(bridge->Process().Stdout(), kProbe + Banner() + kProbe + kShutdown)
      << "the returned device is probed as at the start";
  const std::string log = Log();
  const size_t dropsAt = log.find("<log> Dropped ");
  ASSERT_NE(dropsAt, std::string::npos) << log;
  EXPECT_EQ(log.substr(0, dropsAt), Listening() + Line("went away (<cause>); reopening it once a second") +
                                        Line("is not back yet: no such file or directory") + Line("is back"));
  unsigned dropped = 0;
  ASSERT_EQ(sscanf(log.c_str() + dropsAt, "<log> Dropped %u packets while the serial port was away\n", &dropped), 1);
  EXPECT_GE(dropped, 150u) << "four seconds of 50 packets a second";
  // Then only the counters, which say the same.
  const std::string counters = log.substr(log.find('\n', dropsAt) + 1);
  EXPECT_EQ(counters.rfind("<log> Counters: ", 0), 0u) << log;
  EXPECT_NE(counters.find(base::Sprintf(" device_lost=1 device_back=1 away_dropped=%d ", dropped)), std::string::npos)
      << counters;
  EXPECT_EQ(std::count(counters.begin(), counters.end(), '\n'), 1) << "nothing else after the drops: " << log;
  std::printf("away: CPU %.3f%%, %u packets dropped, first answer %.0f ms after the replug\n", cpu * 100, dropped,
              std::chrono::duration<double, std::milli>(*answered - replugged).count());
}

TEST_F(DeviceLossTest, ShutdownWhileAwayIsTheUsualOne) {
  ASSERT_NO_FATAL_FAILURE(Run());
  UdpClient c = *UdpClient::Open(AF_INET);
  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_TRUE(WaitForLog("went away"));
  c.SendTo(bridge->Port(), Hex("61 00 00 01 61 00 00 02"));
  // The first reopen attempt comes a second after the loss, long after the
  // two packets have been handed on.
  ASSERT_TRUE(WaitForLog("is not back yet"));
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(bridge->Process().Stdout(), kProbe + Banner() + kShutdown);
  EXPECT_EQ(Log(), Listening() + Line("went away (<cause>); reopening it once a second") +
                       Line("is not back yet: no such file or directory") +
                       "<log> Dropped 2 packets while the serial port was away\n")
      << "the drops of the last absence are reported at the end";
}

// A signal while the returned device is being probed: the probe finishes,
// then the usual shutdown follows.
TEST_F(DeviceLossTest, ShutdownDuringAReopenLetsTheProbeFinish) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_TRUE(WaitForLog("went away"));
  ASSERT_NO_FATAL_FAILURE(Plug());
  ASSERT_TRUE(device->WaitForBytes(1)) << "the bridge never reopened the device";
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(bridge->Process().Stdout(), kProbe + Banner() + kProbe + kShutdown);
  EXPECT_EQ(device->Packets(), (std::vector<Bytes>{Hex("61 00 01 00 30"), Hex("61 00 01 00 31")}));
}

// A device that is still booting when it comes back: packets of its own at
// power-up, more than the probe's two reads take, and its answers to the
// probe behind them. None of it may reach the client, which asked for none
// of it; the bridge discards it and counts the bytes.
TEST_F(DeviceLossTest, WhatTheDeviceSaysAfterAReturnBeforeTheLineIsQuietReachesNoClient) {
  ASSERT_NO_FATAL_FAILURE(Run());
  UdpClient c = *UdpClient::Open(AF_INET);
  c.SendTo(bridge->Port(), Packet(0x02, {1}));
  ASSERT_EQ(c.Recv(), Packet(0x02, {1})) << "the client is the one that gets the device's packets";
  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_TRUE(WaitForLog("went away"));

  // Five power-up packets, sent at once on the first request: about 3 KB
  // where the probe's two reads take at most 2 KB.
  Bytes powerUp;
  for (uint8_t i = 0; i < 5; i++) {
    const Bytes p = Packet(0x00, Bytes(590, static_cast<uint8_t>(0x40 + i)));
    powerUp.insert(powerUp.end(), p.begin(), p.end());
  }
  const Bytes productId = Hex("61 00 01 00 30");
  ASSERT_NO_FATAL_FAILURE(Plug([powerUp, productId](const Bytes& packet) {
    if (packet != productId) return AnswerProbeAndEcho(packet);
    Bytes reply = powerUp;
    const Bytes answer = AnswerProbe(packet);
    reply.insert(reply.end(), answer.begin(), answer.end());
    return reply;
  }));
  ASSERT_TRUE(WaitForLog("is back"));

  c.SendTo(bridge->Port(), Packet(0x02, {2}));
  EXPECT_EQ(c.Recv(), Packet(0x02, {2})) << "the first datagram after the return answers the client's packet";
  ASSERT_FALSE(bridge->Process().Signal(SIGUSR1));
  ASSERT_TRUE(WaitForLog("Counters: "));
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));

  const std::string log = Log();
  unsigned logged = 0, counted = 0;
  const size_t lineAt = log.find("<log> Discarded ");
  ASSERT_NE(lineAt, std::string::npos) << log;
  ASSERT_EQ(sscanf(log.c_str() + lineAt, "<log> Discarded %u ", &logged), 1) << log;
  const std::string lines =
      base::Sprintf("<log> Discarded %d bytes from serial port %s that nobody asked for\n", logged, link) +
      Line("is back");
  EXPECT_EQ(log.substr(lineAt, lines.size()), lines) << "the probe's bytes are gone before the port is back";
  const size_t countAt = log.find("return_discarded_bytes=");
  ASSERT_NE(countAt, std::string::npos) << log;
  ASSERT_EQ(sscanf(log.c_str() + countAt, "return_discarded_bytes=%u ", &counted), 1);
  EXPECT_EQ(counted, logged);
  const size_t sent = powerUp.size() + AnswerProbe(productId).size() + AnswerProbe(Hex("61 00 01 00 31")).size();
  EXPECT_GE(logged, sent - 2 * 1024) << "what the probe's reads left behind";
  EXPECT_LE(logged, sent);
  EXPECT_EQ(log.find("Discarded "), log.rfind("Discarded ")) << "one line: " << log;
}

// A device that takes no bytes when it comes back (its output is full):
// the probe's write waits, and a shutdown meanwhile cuts it short instead
// of waiting for ever.
TEST_F(DeviceLossTest, ShutdownDuringAReopenOfADeviceThatTakesNoBytesIsPrompt) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_TRUE(WaitForLog("went away"));
  pty = std::make_unique<Pty>();
  ASSERT_TRUE(pty->Ok());
  // Nobody reads the master, and the terminal's output is full before the
  // bridge opens it.
  auto [filler, err] = OpenRaw(pty->Path());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(fcntl(filler.Get(), F_SETFL, O_NONBLOCK), 0);
  // The terminal moves written bytes on to the master's side in the
  // background, which makes room again for a while: full is when no room
  // comes for a good while.
  const std::vector<uint8_t> chunk(4096, 0x55);
  for (pollfd room{filler.Get(), POLLOUT, 0}; poll(&room, 1, 300) > 0;) {
    while (write(filler.Get(), chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
  ASSERT_NO_FATAL_FAILURE(LinkToPty());
  ASSERT_TRUE(WaitUntil([&] { return Exclusive(pty->Path()) == 1; })) << "the bridge never reopened the device";

  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(bridge->Process().Stdout(), kProbe + Banner() + kShutdown);
  const std::string log = Log();
  EXPECT_NE(log.find("<log> Error writing to serial port for check: Port has been closed\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("is back"), std::string::npos) << log;
}

// The path comes back as something that cannot be used yet, one cause
// after the other: each cause is logged once, when it appears.
TEST_F(DeviceLossTest, EachCauseOfAFailedReopenIsLoggedOnceUntilTheDeviceIsFree) {
  // Exclusive use and permissions hold only against unprivileged users, so
  // as root the bridge runs as nobody.
  std::vector<std::string> runAs;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop to nobody";
    runAs = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  }
  ASSERT_EQ(chmod(pty->Path().c_str(), 0666), 0);
  bridge = Bridge::Start(dir, {.serialPort = link, .runAs = runAs});
  ASSERT_TRUE(bridge);
  ASSERT_EQ(chmod(bridge->ConfigPath().c_str(), 0644), 0);
  ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();

  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_TRUE(WaitForLog("is not back yet: no such file or directory"));

  const std::string file = dir.WriteFile("not-a-terminal", "");
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WaitForLog("is not back yet: Invalid serial port: error getting term settings"));

  ASSERT_NO_FATAL_FAILURE(Plug());
  ASSERT_EQ(chmod(pty->Path().c_str(), 0), 0);
  ASSERT_TRUE(WaitForLog("is not back yet: Permission denied"));

  // Another program has the device in exclusive use.
  auto [holder, err] = OpenRaw(pty->Path());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(ioctl(holder.Get(), TIOCEXCL), 0);
  ASSERT_EQ(chmod(pty->Path().c_str(), 0666), 0);
  ASSERT_TRUE(WaitForLog("is not back yet: Serial port busy"));
  ASSERT_EQ(ioctl(holder.Get(), TIOCNXCL), 0);
  ASSERT_TRUE(WaitForLog("is back"));
  holder.Reset();
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(Log(), Listening() + Line("went away (<cause>); reopening it once a second") +
                       Line("is not back yet: no such file or directory") +
                       Line("is not back yet: Invalid serial port: error getting term settings: inappropriate ioctl "
                            "for device") +
                       Line("is not back yet: Permission denied") + Line("is not back yet: Serial port busy") +
                       Line("is back"));
}

// Control packets for the bounds of what is remembered: each a field and
// a value byte.
Bytes Setting(uint8_t value) { return Packet(0x00, {0x50, value}); }

// The device's settings are replayed at its return, each after the answer
// to the one before, ahead of any client packet: at most 64 of them, the
// least recently sent going first, and one sent again moves to the end.
TEST_F(DeviceLossTest, TheLatest64SettingsAreReplayedInTheOrderOfTheirLatestSending) {
  ASSERT_NO_FATAL_FAILURE(Run());
  UdpClient c = *UdpClient::Open(AF_INET);
  for (int i = 0; i < 65; i++) c.SendTo(bridge->Port(), Setting(static_cast<uint8_t>(i)));
  c.SendTo(bridge->Port(), Setting(1));
  c.SendTo(bridge->Port(), Packet(0x02, {0x00, 0xa0}));  // speech: no setting
  ASSERT_TRUE(WaitUntil([&] { return device->Packets().size() == 2 + 67; })) << device->Packets().size();
  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_TRUE(WaitForLog("is not back yet"));
  ASSERT_NO_FATAL_FAILURE(Plug());
  ASSERT_TRUE(WaitForLog("is back"));

  std::vector<Bytes> want = {Hex("61 00 01 00 30"), Hex("61 00 01 00 31")};
  for (int i = 2; i < 65; i++) want.push_back(Setting(static_cast<uint8_t>(i)));
  want.push_back(Setting(1));
  EXPECT_EQ(device->Packets(), want) << "the probe, then the settings, nothing else";
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(Log(), Listening() + Line("went away (<cause>); reopening it once a second") +
                       Line("is not back yet: no such file or directory") + "<log> Restored 64 device settings on " +
                       link + "\n" + Line("is back"));
}

// Turned off, a return is what it was before: the probe and nothing else
// reaches the device, and the output, the counters line included, is the
// same byte for byte.
TEST_F(DeviceLossTest, WithRestoreSettingsFalseAReturnIsAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Run({}, "restoreSettings = false\n"));
  UdpClient c = *UdpClient::Open(AF_INET);
  c.SendTo(bridge->Port(), Setting(7));
  ASSERT_TRUE(c.Recv());
  ASSERT_NO_FATAL_FAILURE(Unplug());
  ASSERT_TRUE(WaitForLog("is not back yet"));
  ASSERT_NO_FATAL_FAILURE(Plug());
  ASSERT_TRUE(WaitForLog("is back"));
  ASSERT_FALSE(bridge->Process().Signal(SIGUSR1));
  ASSERT_TRUE(WaitForLog("Counters: "));
  ASSERT_NO_FATAL_FAILURE(StopWithin(kShutdownLimit));
  EXPECT_EQ(device->Packets(), (std::vector<Bytes>{Hex("61 00 01 00 30"), Hex("61 00 01 00 31")}));
  EXPECT_EQ(bridge->Process().Stdout(), kProbe + Banner() + kProbe + kShutdown);
  const std::string log = Log();
  const std::string counters = base::Sprintf(
      "<log> Counters: datagrams_in=1 bytes_in=6 cut=0 refused=0 backlog_dropped=0 udp_parse_errors=0 "
      "packets_to_device=1 device_write_errors=0 packets_from_device=1 serial_parse_errors=0 datagrams_out=1 "
      "send_errors=0 no_client_dropped=0 device_lost=1 device_back=1 away_dropped=0 device_silent=0 "
      "return_discarded_bytes=0 client=%s client_idle_ms=",
      c.Local().String());
  const size_t at = log.find(counters);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.substr(0, at), Listening() + Line("went away (<cause>); reopening it once a second") +
                                   Line("is not back yet: no such file or directory") + Line("is back"));
  const std::string idle = log.substr(at + counters.size());
  EXPECT_EQ(idle.find_first_not_of("0123456789"), idle.size() - 1) << "the line ends with the idle time: " << idle;
}

}  // namespace
}  // namespace testsupport

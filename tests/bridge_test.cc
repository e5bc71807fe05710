// The whole bridge as a real process: a pseudo-terminal plays the device,
// real UDP clients on loopback play the clients, real signals stop it.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;



// BytesRead returns how many bytes pid has read with read(2) and its kin.
long long BytesRead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

class BridgeTest : public TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.Ok()); }

  // Run starts the bridge with the device answering as answer does, and
  // waits for its banner.
  void Run(FakeDevice::Answer answer) {
    device = std::make_unique<FakeDevice>(pty.Master(), std::move(answer));
    bridge = Bridge::Start(dir, {.serialPort = pty.Path()});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stdout() << bridge->Process().Stderr();
  }

  UdpClient Client(int family = AF_INET) {
    std::optional<UdpClient> c = UdpClient::Open(family);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::string Log() { return MaskLogPrefixes(bridge->Process().Stderr()); }

  Pty pty;
  std::unique_ptr<FakeDevice> device;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, ProbePrintsRepliesAndRunsUntilSignalled) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
    const std::string probe =
        "AMBE device response -> Type: 0x0, Length: 6, Data: 0AMBE" + std::string(1, '\0') + "\n" +
        "AMBE device response (2) -> Type: 0x0, Length: 4, Data: 1V1" + std::string(1, '\0') + "\n";
    EXPECT_EQ(Exclusive(pty.Path()), 1) << "the bridge holds the line in exclusive use";
    EXPECT_EQ(bridge->Stop(sig), Exited(0));
    EXPECT_EQ(bridge->Process().Stdout(), probe + Banner(bridge->Port(), pty.Path()) + kShutdown);
    EXPECT_EQ(Log(), base::Sprintf("<log> UDP server listening on port %d\n", bridge->Port()));
    EXPECT_EQ(device->Packets(), (std::vector<Bytes>{Hex("61 00 01 00 30"), Hex("61 00 01 00 31")}))
        << "the device received exactly the two requests";
    EXPECT_EQ(device->Received().size(), 10u);
    EXPECT_EQ(Exclusive(pty.Path()), 0) << "the device is released after the exit";
    device.reset();
  }
}

TEST_F(BridgeTest, ProbeShowsRepliesThatAreNotPacketsRaw) {
  // The device's thread outlives this body, so it keeps its own count.
  auto asked = std::make_shared<int>(0);
  ASSERT_NO_FATAL_FAILURE(Run([asked](const Bytes&) {
    // A reply that is no packet; then two packets in one reply, of which
    // only the first is shown.
    return ++*asked == 1 ? Bytes{'h', 'i', 0, '\n', 0xff} : Hex("61 00 01 00 31 61 00 00 07");
  }));
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(bridge->Process().Stdout(),
            std::string("Raw response from AMBE device: ") + std::string("hi\0\n\xff", 5) + "\n" +
                "AMBE device response (2) -> Type: 0x0, Length: 1, Data: 1\n" +
                Banner(bridge->Port(), pty.Path()) + kShutdown);
}

TEST_F(BridgeTest, SilentDevicePrintsNothingAndTheBridgeStarts) {
  ASSERT_NO_FATAL_FAILURE(Run(nullptr));
  EXPECT_EQ(bridge->Stop(SIGINT), Exited(0));
  EXPECT_EQ(bridge->Process().Stdout(), Banner(bridge->Port(), pty.Path()) + kShutdown);
  EXPECT_EQ(device->Packets().size(), 2u);
}

TEST_F(BridgeTest, SecondSignalDuringShutdownChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  ASSERT_FALSE(bridge->Process().Signal(SIGINT));
  ASSERT_FALSE(bridge->Process().Signal(SIGINT));
  auto [status, err] = bridge->Process().Wait(20s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(status, Exited(0));
  std::string out = bridge->Process().Stdout();
  EXPECT_EQ(out.substr(out.size() - std::string(kShutdown).size()), kShutdown);
}

TEST_F(BridgeTest, DatagramsReachTheDeviceAsWholePackets) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  UdpClient c = Client();
  struct Step {
    Bytes datagram;
  } steps[] = {
      {Hex("61 00 01 01 aa 61 00 02 02 bb cc")},  // two packets in one datagram
      {Hex("61 00 03 01 01")},                    // a packet split over two datagrams
      {Hex("02 03")},
      {Hex("00 00 61 00 00 01")},                 // bytes before the start byte
      {Bytes{}},                                  // an empty datagram changes nothing
  };
  for (const auto& s : steps) c.SendTo(bridge->Port(), s.datagram);
  // A burst keeps its order.
  std::vector<Bytes> burst;
  for (int i = 0; i < 200; i++) {
    burst.push_back(Packet(0x02, Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
    c.SendTo(bridge->Port(), burst.back());
  }
  std::vector<Bytes> want = {Hex("61 00 01 01 aa"), Hex("61 00 02 02 bb cc"), Hex("61 00 03 01 01 02 03"),
                             Hex("61 00 00 01")};
  want.insert(want.end(), burst.begin(), burst.end());
  size_t wantBytes = 10;  // the probe's two requests
  for (const auto& p : want) wantBytes += p.size();
  ASSERT_TRUE(device->WaitForBytes(wantBytes));
  std::vector<Bytes> got = device->Packets();
  got.erase(got.begin(), got.begin() + 2);  // the probe
  EXPECT_EQ(got, want);
  EXPECT_EQ(device->Received().size(), wantBytes) << "nothing but the packets reached the device";
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
}

TEST_F(BridgeTest, DevicePacketsGoToTheMostRecentSender) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  // Before any client has sent anything, packets from the device are dropped.
  const long long readBefore = BytesRead(bridge->Process().Pid());
  device->Send(Hex("61 00 00 01"));
  // Nothing else reads now, so once the process has read 4 more bytes the
  // serial side has the packet.
  ASSERT_TRUE(WaitUntil([&] { return BytesRead(bridge->Process().Pid()) >= readBefore + 4; }));
  UdpClient a = Client(AF_INET);
  a.SendTo(bridge->Port(), Hex("61 00 00 09"));
  ASSERT_TRUE(device->WaitForBytes(10 + 4));
  device->Send(Hex("ee 61 00 02 00 30 31 61 00 00 02"));  // junk, then two packets
  EXPECT_EQ(a.Recv(), Hex("61 00 02 00 30 31"));
  EXPECT_EQ(a.Recv(), Hex("61 00 00 02"));

  std::optional<UdpClient> b = UdpClient::Open(AF_INET6);
  if (b) {
    b->SendTo(bridge->Port(), Bytes{});
    // Wait until the bridge has taken b as its client: its replies go to b.
    ASSERT_TRUE(WaitUntil([&] {
      device->Send(Hex("61 00 00 03"));
      return b->Recv(50ms).has_value();
    }));
    while (a.Recv(50ms) || b->Recv(50ms)) {  // what was sent before b took over
    }
    device->Send(Hex("61 00 00 04"));
    EXPECT_EQ(b->Recv(), Hex("61 00 00 04"));
    EXPECT_FALSE(a.Recv(100ms)) << "the earlier client gets nothing more";
  }
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(Log(), base::Sprintf("<log> UDP server listening on port %d\n", bridge->Port()));
}

TEST_F(BridgeTest, FatalWhenTheUdpPortIsTaken) {
  UdpClient holder = Client(AF_INET6);
  uint16_t port = holder.Local().Port();
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  base::UniqueFd inotify(watch);
  ASSERT_GE(inotify_add_watch(watch, pty.Path().c_str(), IN_OPEN), 0);
  bridge = Bridge::Start(dir, {.serialPort = pty.Path(), .port = port});
  ASSERT_TRUE(bridge);
  auto [status, err] = bridge->Process().Wait(20s);
  ASSERT_FALSE(err);
  EXPECT_EQ(status, Exited(1));
  EXPECT_EQ(Log(), base::Sprintf("<log> Failed to create UDP server: bind UDP port %d: address already in use\n",
                                 port));
  EXPECT_EQ(bridge->Process().Stdout(), "");
  char buf[4096];
  EXPECT_LT(read(watch, buf, sizeof buf), 0) << "the device was opened";
}

TEST_F(BridgeTest, FatalWhenTheDeviceCannotBeOpened) {
  bridge = Bridge::Start(dir, {.serialPort = dir.Join("no-such-device")});
  ASSERT_TRUE(bridge);
  auto [status, err] = bridge->Process().Wait(20s);
  ASSERT_FALSE(err);
  EXPECT_EQ(status, Exited(1));
  EXPECT_EQ(Log(), "<log> Failed to open serial port: no such file or directory\n");
}

TEST_F(BridgeTest, SecondInstanceFindsTheDeviceBusy) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  // Exclusive use holds against unprivileged users; root passes through it,
  // so as root the second instance runs as nobody.
  std::vector<std::string> runAs;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop to nobody";
    runAs = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(pty.Path().c_str(), 0666), 0);
  }
  auto second = Bridge::Start(dir, {.serialPort = pty.Path(), .runAs = runAs});
  ASSERT_TRUE(second);
  ASSERT_EQ(chmod(second->ConfigPath().c_str(), 0644), 0);
  auto [status, err] = second->Process().Wait(20s);
  ASSERT_FALSE(err);
  EXPECT_EQ(status, Exited(1)) << second->Process().Stderr();
  EXPECT_EQ(MaskLogPrefixes(second->Process().Stderr()), "<log> Failed to open serial port: Serial port busy\n");
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
}

// Run by the same user as the first (root, where the tests run as root),
// whom exclusive use does not stop, the second instance is kept off the
// device by the first one's lock, and the first goes on answering alone.
TEST_F(BridgeTest, SecondInstanceOfTheSameUserFindsTheDeviceBusy) {
  ASSERT_NO_FATAL_FAILURE(Run(AnswerProbe));
  auto second = Bridge::Start(dir, {.serialPort = pty.Path()});
  ASSERT_TRUE(second);
  auto [status, err] = second->Process().Wait(20s);
  ASSERT_FALSE(err);
  EXPECT_EQ(status, Exited(1)) << second->Process().Stderr();
  EXPECT_EQ(second->Process().Stdout(), "") << "the second instance probed the device";
  EXPECT_EQ(MaskLogPrefixes(second->Process().Stderr()), "<log> Failed to open serial port: Serial port busy\n");
  EXPECT_EQ(device->Packets(), (std::vector<Bytes>{Hex("61 00 01 00 30"), Hex("61 00 01 00 31")}))
      << "only the first instance wrote to the device";
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
}

}  // namespace
}  // namespace testsupport

// Who may use the bridge, and packets too long to be real, with the real
// program: a pseudo-terminal plays the device, loopback clients of several
// addresses play the clients.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/bridge.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

class AccessTest : public TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.Ok()); }

  void Run(const std::string& network) {
    device = std::make_unique<FakeDevice>(pty.Master(), AnswerProbeAndEcho);
    bridge = Bridge::Start(dir, {.serialPort = pty.Path(), .network = network});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stderr();
    ASSERT_TRUE(device->WaitForBytes(10));
  }

  std::string Log() { return MaskLogPrefixes(bridge->Process().Stderr()); }
  std::string Listening() { return base::Sprintf("<log> UDP server listening on port %d\n", bridge->Port()); }

  Pty pty;
  std::unique_ptr<FakeDevice> device;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(AccessTest, BadValuesEndTheStartWithTheKeyAndTheText) {
  struct Case {
    std::string network;
    std::string log;
  } cases[] = {
      {"address = 10.0.0.300\n", "<log> Error reading NETWORK.address: cannot resolve \"10.0.0.300\": "},
      {"address = localhost, ::1\n", "<log> Error reading NETWORK.address: cannot resolve \"localhost, ::1\": "},
      {"allow = 10.0.0.0/33\n",
       "<log> Error reading NETWORK.allow: prefix length \"33\" out of range in \"10.0.0.0/33\" (0 to 32 for IPv4, 0 "
       "to 128 for IPv6)\n"},
      {"allow = 10.0.0.1,,::1\n", "<log> Error reading NETWORK.allow: empty entry in \"10.0.0.1,,::1\"\n"},
      {"allow = example.org\n", "<log> Error reading NETWORK.allow: \"example.org\" is not an IPv4 or IPv6 address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    bridge = Bridge::Start(dir, {.serialPort = pty.Path(), .network = c.network});
    ASSERT_TRUE(bridge);
    auto [status, err] = bridge->Process().Wait(20s);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(status, Exited(1));
    const std::string log = Log();
    EXPECT_EQ(log.rfind(c.log, 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(bridge->Process().Stdout(), "");
  }
}

// A sender outside the list gets nothing and changes nothing: the device
// never sees its bytes (a reset, here), the allowed client keeps getting
// every answer, and the refusals are reported, at once and at the end.
TEST_F(AccessTest, ASenderOutsideTheListIsIgnored) {
  std::optional<UdpClient> stranger = UdpClient::OpenOn("127.0.0.2");
  if (!stranger) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  ASSERT_NO_FATAL_FAILURE(Run("allow = 127.0.0.1, ::1\n"));
  UdpClient client = *UdpClient::Open(AF_INET);
  for (int i = 0; i < 3; i++) {
    const Bytes request = Packet(0x02, {static_cast<uint8_t>(i)});
    client.SendTo(bridge->Port(), request);
    EXPECT_EQ(client.Recv(), request);
    stranger->SendTo(bridge->Port(), Hex("61 00 01 00 33"));
  }
  client.SendTo(bridge->Port(), Hex("61 00 00 07"));
  EXPECT_EQ(client.Recv(), Hex("61 00 00 07")) << "the answers still go to the allowed client";
  EXPECT_FALSE(stranger->Recv(100ms)) << "the stranger got an answer";
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  std::vector<Bytes> want = {Hex("61 00 01 00 30"), Hex("61 00 01 00 31")};
  for (int i = 0; i < 3; i++) want.push_back(Packet(0x02, {static_cast<uint8_t>(i)}));
  want.push_back(Hex("61 00 00 07"));
  EXPECT_EQ(device->Packets(), want) << "the device saw bytes of the stranger";
  const std::string from = stranger->Local().String();
  EXPECT_EQ(Log(), "<log> Taking datagrams only from 127.0.0.1, ::1\n" + Listening() +
                       "<log> Ignored 1 datagrams from senders not allowed, the latest from " + from + "\n" +
                       "<log> Ignored 2 datagrams from senders not allowed, the latest from " + from + "\n");
}

TEST_F(AccessTest, ListensOnTheAddressGivenOnly) {
  ASSERT_NO_FATAL_FAILURE(Run("address = 127.0.0.1\n"));
  if (std::optional<UdpClient> six = UdpClient::Open(AF_INET6)) {
    six->SendTo(bridge->Port(), Hex("61 00 01 00 39"));
    EXPECT_FALSE(six->Recv(300ms)) << "a datagram to ::1 got an answer";
  }
  UdpClient four = *UdpClient::Open(AF_INET);
  four.SendTo(bridge->Port(), Hex("61 00 01 00 39"));
  EXPECT_EQ(four.Recv(), Hex("61 00 01 00 39"));
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(Log(), "<log> Listening on 127.0.0.1 only\n" + Listening());
  EXPECT_EQ(device->Packets().size(), 3u);
}

// Misspelled, the two keys that close the bridge down would be ignored
// without a word, and it would listen everywhere and take every sender: it
// still does (a configuration that runs today keeps running), but says so
// first. Another program's section in the same file stays silent.
TEST_F(AccessTest, MisspelledKeysAreNamedWithTheKeyMeant) {
  ASSERT_NO_FATAL_FAILURE(Run("adress = 127.0.0.1\nalow = 127.0.0.1\nlisten = yes\n[OTHER]\nadress = x\n"));
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(Log(),
            "<log> Unknown key 'adress' in section NETWORK (did you mean 'address'?); it is ignored\n"
            "<log> Unknown key 'alow' in section NETWORK (did you mean 'allow'?); it is ignored\n"
            "<log> Unknown key 'listen' in section NETWORK; it is ignored\n" +
                Listening());
}

// A start byte that declares a packet longer than any real one is noise in
// either direction: it is logged and skipped, and the good packet right
// behind it goes through whole.
TEST_F(AccessTest, TooLongALengthIsNoiseInBothDirections) {
  ASSERT_NO_FATAL_FAILURE(Run(""));
  UdpClient client = *UdpClient::Open(AF_INET);
  client.SendTo(bridge->Port(), Hex("61 ff ff 00"));
  client.SendTo(bridge->Port(), Hex("61 00 01 00 30"));
  EXPECT_EQ(client.Recv(), AnswerProbe(Hex("61 00 01 00 30")));
  client.SendTo(bridge->Port(), Hex("61 00 01 00 31"));
  EXPECT_EQ(client.Recv(), AnswerProbe(Hex("61 00 01 00 31"))) << "the next request is answered";

  device->Send(Hex("61 04 00 00 61 00 02 05 aa bb"));
  EXPECT_EQ(client.Recv(), Hex("61 00 02 05 aa bb"));
  EXPECT_EQ(bridge->Stop(SIGTERM), Exited(0));
  EXPECT_EQ(device->Received(), Hex("61 00 01 00 30 61 00 01 00 31 61 00 01 00 30 61 00 01 00 31"))
      << "the refused start byte or its bytes reached the device";
  EXPECT_EQ(Log(), Listening() + "<log> Error parsing UDP data: packet length 65535 exceeds the limit of 1020 bytes\n" +
                       "<log> Error parsing serial data: packet length 1024 exceeds the limit of 1020 bytes\n");
}

}  // namespace
}  // namespace testsupport

/*
 * Tests the UDP server through real sockets: each test makes a server, most on a system-chosen
 * port, runs its receive loop with a recording handler, sends from client sockets, and checks what
 * the handler got, what LastClient says, what the log holds and which descriptors stay open. Stop
 * is checked to wake a waiting loop, to let datagrams already queued still reach the handler, and
 * to refuse later sends and starts. Send and SendEach are checked for their exact error texts and
 * for sending one datagram per payload, in order.
 */
#include "udpserver/udpserver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/liveness.h"
#include "support/server_testing.h"

namespace udpserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Built anew for each test, so the log lines each test counts come from its own server alone.
class ServerTest : public ::testing::Test {
 protected:
  LogCapture log;
};

// One server serves both families in turn; for each, the handler's sender must equal the client's
// own address, and a reply sent to LastClient must come back from the server's port.
TEST_F(ServerTest, ClientsOfBothFamiliesGetRepliesAtTheLastClient) {
  auto server = MustNewServer("0");
  ASSERT_TRUE(server);
  Recorder rec;
  Running run(server, rec.For(server.get()));
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    std::optional<Client> client = Client::Open(family);
    // An IPv6 client cannot reach an AF_INET socket, so on a host without IPv6 only the IPv4 pass
    // runs, noted as a test property rather than a failure.
    if (!client || (family == AF_INET6 && server->Family() != AF_INET6)) {
      RecordProperty("ipv6", "absent: only IPv4 tested");
      continue;
    }
    // Calls from the earlier pass stay recorded, so the wait counts from here: in the IPv6 pass
    // before is 1 and the wait is for 2 calls.
    size_t before = rec.Count();
    client->SendTo(server->LocalPort(), "request");
    ASSERT_TRUE(rec.WaitForCalls(before + 1));
    Call call = rec.Calls().back();
    EXPECT_EQ(call.data, Bytes("request"));
    EXPECT_EQ(call.addr, client->Local());
    EXPECT_EQ(call.addr.String(), client->Local().String());
    // On the dual-stack socket the IPv4 sender arrives in mapped form, yet the checks above expect
    // it to compare equal to, and print the same as, the client's plain IPv4 address.
    if (family == AF_INET && server->Family() == AF_INET6) {
      EXPECT_TRUE(call.addr.IsV4Mapped()) << "IPv4 arrives on the dual-stack socket as mapped";
    }

    std::optional<UDPAddr> last = server->LastClient();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, client->Local());
    ASSERT_FALSE(server->Send(Bytes("reply"), last));
    UDPAddr from;
    EXPECT_EQ(client->Recv(&from), Bytes("reply"));
    EXPECT_EQ(from.Port(), server->LocalPort());

    // An address made outside the server, in the client's own family.
    ASSERT_FALSE(server->Send(Bytes("again"), client->Local()));
    EXPECT_EQ(client->Recv(), Bytes("again"));
  }
}

// Four datagrams alternate between two clients, and each is awaited before the next is sent, so
// calls line up with sends; the recorded last client, equal to each call's sender, shows the
// server set it before that datagram's handler ran.
TEST_F(ServerTest, LastClientIsTheLatestSenderAndIsSetBeforeItsHandler) {
  auto server = MustNewServer("0");
  ASSERT_TRUE(server);
  std::optional<Client> a = Client::Open(AF_INET);
  // On a dual-stack server b uses IPv6, so senders of both families replace each other as the last
  // client.
  std::optional<Client> b = Client::Open(server->Family() == AF_INET6 ? AF_INET6 : AF_INET);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(server->LastClient());
  Recorder rec;
  Running run(server, rec.For(server.get()));

  struct Send {
    const Client& from;
    std::string text;
  } sends[] = {{*a, "one"}, {*b, ""}, {*a, "three"}, {*b, ""}};
  for (size_t i = 0; i < std::size(sends); i++) {
    sends[i].from.SendTo(server->LocalPort(), sends[i].text);
    ASSERT_TRUE(rec.WaitForCalls(i + 1));
  }
  std::vector<Call> calls = rec.Calls();
  ASSERT_EQ(calls.size(), std::size(sends));
  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].data, Bytes(sends[i].text));
    EXPECT_EQ(calls[i].addr, sends[i].from.Local());
    EXPECT_EQ(calls[i].last, sends[i].from.Local()) << "the sender was the last client already";
  }
  EXPECT_EQ(server->LastClient(), b->Local());
  // One line only, the listening line: taking datagrams logs nothing.
  EXPECT_EQ(log.Count("\n"), 1) << log.Text();
}

// Sizes around the 327-byte buffer: 326 and 327 arrive whole, 328 and above arrive as their first
// 327 bytes, up to 65507, the largest IPv4 UDP payload.
TEST_F(ServerTest, LongDatagramsAreCutAtTheReceiveBuffer) {
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  Recorder rec;
  Running run(server, rec.For(server.get()));
  const size_t sizes[] = {1, 326, 327, 328, 390, 1400, 65507};
  for (size_t i = 0; i < std::size(sizes); i++) {
    SCOPED_TRACE(sizes[i]);
    std::vector<uint8_t> sent(sizes[i]);
    // The fill depends on i as well as j, so bytes left in a buffer from an earlier, longer
    // datagram would not match.
    for (size_t j = 0; j < sent.size(); j++) sent[j] = static_cast<uint8_t>(j * 7 + i);
    client->SendTo(server->LocalPort(), sent);
    ASSERT_TRUE(rec.WaitForCalls(i + 1));
    // The expected bytes: 1400 sent gives 327 expected; 1 sent gives 1.
    sent.resize(std::min(sent.size(), kReceiveBufferSize));
    EXPECT_EQ(rec.Calls()[i].data, sent);
  }
  // The cut is counted, never logged.
  EXPECT_EQ(log.Count("\n"), 1) << "nothing but the listening line: " << log.Text();
}

// The receive loop's mark: waiting in its wait for datagrams, however
// long; working, and stuck to a watcher, while it hangs on a datagram (here
// in the fast handler, which must never wait).
TEST_F(ServerTest, TheReceiveLoopWaitsHealthilyAndHangsVisibly) {
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  base::LivenessCheck check;
  check.Watch("the receive loop", &server->ReceiveLive());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The fast handler takes every datagram and blocks until released, pinning the loop on its own
  // thread; the plain handler never runs, so it does nothing.
  auto loop = std::async(std::launch::async, [&, s = server] {
    return s->Start([](auto, const auto&) {},
                    [released](auto, const auto&) {
                      released.wait();
                      return true;
                    });
  });
  ASSERT_TRUE(WaitUntil([&] { return server->ReceiveLive().Mark() >= 3; })) << "no wait begun";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(check.Stuck(), std::vector<std::string>{}) << "waiting for datagrams is healthy";

  client->SendTo(server->LocalPort(), "hang");
  // The mark's parity tells the loop's state, as the checks here and below rely on: even while
  // working on a datagram, odd once back in its wait.
  ASSERT_TRUE(WaitUntil([&] { return server->ReceiveLive().Mark() % 2 == 0; })) << "working on the datagram";
  (void)check.Stuck();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(check.Stuck(), std::vector<std::string>{"the receive loop"});

  // Once released, the fast handler returns true, the loop goes back to its wait, nothing is
  // stuck, and Stop ends Start with no error.
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return server->ReceiveLive().Mark() % 2 == 1; }));
  EXPECT_EQ(check.Stuck(), std::vector<std::string>{});
  ASSERT_FALSE(server->Stop());
  ASSERT_EQ(loop.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(loop.get());
}

TEST_F(ServerTest, StopEndsAWaitingLoopAtOnceAndClosesTheSocket) {
  std::map<int, std::string> before = OpenFds();
  auto server = MustNewServer("0");
  ASSERT_TRUE(server);
  std::map<int, std::string> withServer = OpenFds();
  std::optional<Client> client = Client::Open(AF_INET);
  ASSERT_TRUE(client);
  Recorder rec;
  Running run(server, rec.For(server.get()));
  // The datagram, once handled, proves the loop is running and back in its receive, so Stop has to
  // wake a receive that waits.
  client->SendTo(server->LocalPort(), "x");
  ASSERT_TRUE(rec.WaitForCalls(1)) << "the loop runs, and goes back to its wait";

  EXPECT_FALSE(server->Stop());
  ASSERT_TRUE(run.WaitEnded()) << "Stop must wake the waiting receive";
  EXPECT_FALSE(run.Result());
  EXPECT_EQ(log.Count("Error reading from UDP"), 0) << log.Text();

  // The socket is gone once Start has returned; the wake-up eventfd stays
  // with the server object.
  std::map<int, std::string> after = OpenFds();
  // Only socket descriptors that NewServer opened are checked, which leaves out the eventfd and
  // whatever was open before; a descriptor closed, or reused for something else, no longer matches
  // what.
  for (const auto& [fd, what] : withServer) {
    if (before.count(fd) || what.rfind("socket:", 0) != 0) continue;
    EXPECT_NE(after[fd], what) << "descriptor " << fd << " still open";
  }

  // After Stop, a second Stop is no error, while Send and Start fail with the stopped texts; the
  // refused Start logs no second listening line.
  EXPECT_FALSE(server->Stop()) << "a second Stop does nothing";
  EXPECT_EQ(server->Send(Bytes("late"), client->Local()).Text(), "UDP server is stopped");
  EXPECT_EQ(server->Start(rec.For(server.get())).Text(),
            "UDP server is stopped; it cannot start again");
  EXPECT_EQ(log.Count("UDP server listening on port"), 1);
}

// shutdown() of a UDP socket makes every receive return zero bytes with no
// sender. Those wake-ups must never pass for empty datagrams.
TEST_F(ServerTest, AWakeUpWithoutSenderIsNotADatagram) {
  std::map<int, std::string> before = OpenFds();
  auto server = MustNewServer("0");
  ASSERT_TRUE(server);
  // The server's socket is found as a socket descriptor that appeared with NewServer; the map is
  // ordered by descriptor, so with several the highest wins.
  int sock = -1;
  for (const auto& [fd, what] : OpenFds()) {
    if (!before.count(fd) && what.rfind("socket:", 0) == 0) sock = fd;
  }
  ASSERT_GE(sock, 0);
  std::optional<Client> client = Client::Open(AF_INET);
  ASSERT_TRUE(client);
  Recorder rec;
  Running run(server, rec.For(server.get()));
  // Waiting for the listening line makes sure the loop has begun before the socket is shut down
  // under it.
  ASSERT_TRUE(log.WaitFor("UDP server listening on port"));
  // Linux answers ENOTCONN for an unconnected socket, yet shuts it down.
  (void)shutdown(sock, SHUT_RD);
  client->SendTo(server->LocalPort(), "real");
  ASSERT_TRUE(rec.WaitForCalls(1));
  // The shutdown's wake-ups carry no sender; had one passed for a datagram, the first call would
  // have empty data.
  EXPECT_EQ(rec.Calls()[0].data, Bytes("real")) << "the first call must be the real datagram";
  EXPECT_EQ(server->LastClient(), client->Local());
  EXPECT_FALSE(server->Stop());
  ASSERT_TRUE(run.WaitEnded());
  // Still one call after Stop: no sender-less wake-up reached the handler at any point.
  EXPECT_EQ(rec.Count(), 1u);
  EXPECT_EQ(log.Count("Error reading from UDP"), 0) << log.Text();
}

// A second Start returns at once with no error and its handler never gets a datagram, while the
// first loop keeps serving.
TEST_F(ServerTest, SecondStartWhileRunningReturnsAtOnce) {
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  Recorder rec, other;
  Running run(server, rec.For(server.get()));
  // The log names the configured port, 0, not the port the system chose.
  ASSERT_TRUE(log.WaitFor("UDP server listening on port 0"));

  auto second = std::async(std::launch::async, [&] { return server->Start(other.For(server.get())); });
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(second.get());

  client->SendTo(server->LocalPort(), "still served");
  ASSERT_TRUE(rec.WaitForCalls(1));
  EXPECT_EQ(rec.Calls()[0].data, Bytes("still served"));
  EXPECT_EQ(other.Count(), 0u);
  EXPECT_EQ(log.Count("UDP server listening on port"), 1) << log.Text();
}

// Stop on a server never started leaves its socket bound, so a datagram sent before Start waits in
// it and is the first the loop receives.
TEST_F(ServerTest, StopBeforeStartLeavesTheSocketOpen) {
  auto server = MustNewServer("");
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->Stop());
  std::optional<Client> client = Client::Open(AF_INET);
  ASSERT_TRUE(client);
  client->SendTo(server->LocalPort(), "sent before Start");
  Recorder rec;
  Running run(server, rec.For(server.get()));
  ASSERT_TRUE(rec.WaitForCalls(1));
  EXPECT_EQ(rec.Calls()[0].data, Bytes("sent before Start"));
  EXPECT_EQ(log.Count("UDP server listening on port 0\n"), 1) << log.Text();
}

TEST_F(ServerTest, DatagramsQueuedAtStopStillReachTheHandler) {
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  Recorder rec;
  // With the handler held in its first datagram, the five that follow pile up in the backlog: five
  // one-byte texts, so 5 datagrams and 5 bytes.
  rec.HoldFirst();
  Running run(server, rec.For(server.get()));
  const std::string texts[] = {"0", "1", "2", "3", "4", "5"};
  for (const std::string& t : texts) client->SendTo(server->LocalPort(), t);
  ASSERT_TRUE(rec.WaitHeld());
  ASSERT_TRUE(WaitUntil([&] { return server->QueuedDatagrams() == 5; }));
  EXPECT_EQ(server->QueuedBytes(), 5u);

  // Stop refuses sends at once, yet Start returns only after all six datagrams, the five queued
  // ones included, have reached the handler.
  EXPECT_FALSE(server->Stop());
  EXPECT_EQ(server->Send(Bytes("x"), client->Local()).Text(), "UDP server is stopped");
  rec.Release();
  ASSERT_TRUE(run.WaitEnded());
  EXPECT_FALSE(run.Result());
  std::vector<Call> calls = rec.Calls();
  ASSERT_EQ(calls.size(), std::size(texts));
  for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i].data, Bytes(texts[i]));
}

TEST_F(ServerTest, SendFailuresComeBackAsErrors) {
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  std::string to = client->Local().String();
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::optional<UDPAddr> addr;
    std::string wantErr;
  } cases[] = {
      {"no address", Bytes("x"), std::nullopt, "no client address to send to"},
      {"empty address", Bytes("x"), UDPAddr(), "no client address to send to"},
      {"too long for a datagram", std::vector<uint8_t>(70000), client->Local(),
       "send to " + to + ": message too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server->Send(c.data, c.addr).Text(), c.wantErr);
  }
  // None of them reached the client; this one does, as one datagram.
  ASSERT_FALSE(server->Send(Bytes(""), client->Local()));
  EXPECT_EQ(client->Recv(), Bytes(""));
}

// Several datagrams in one call leave as datagrams of their own, in order;
// one that fails is reported with its place and the rest still go.
TEST_F(ServerTest, SendEachSendsEveryDatagramOnItsOwn) {
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  std::vector<std::vector<uint8_t>> data;
  // Lengths run 0 to 6 bytes, each filled with its own index, so a datagram lost, merged or
  // reordered shows up in the receives below.
  for (int i = 0; i < 100; i++) data.push_back(std::vector<uint8_t>(static_cast<size_t>(i % 7), static_cast<uint8_t>(i)));
  data[40] = std::vector<uint8_t>(70000);  // too long for any datagram
  std::vector<std::span<const uint8_t>> spans(data.begin(), data.end());
  std::vector<std::pair<size_t, std::string>> failed;
  const size_t sent = server->SendEach(spans, client->Local(), [&](size_t i, const base::Error& err) {
    failed.emplace_back(i, err.Text());
  });
  // Only index 40 fails, and the 99 sent after and before it arrive in order: one failure stops
  // none of the rest.
  EXPECT_EQ(sent, 99u);
  EXPECT_EQ(failed, (std::vector<std::pair<size_t, std::string>>{
                        {40, "send to " + client->Local().String() + ": message too long"}}));
  for (size_t i = 0; i < data.size(); i++) {
    if (i == 40) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(client->Recv(), data[i]);
  }
  failed.clear();
  // With no address nothing is sent, and onError hears of every datagram, 100 calls in all.
  EXPECT_EQ(server->SendEach(spans, std::nullopt, [&](size_t i, const base::Error& err) {
    failed.emplace_back(i, err.Text());
  }), 0u);
  EXPECT_EQ(failed.size(), data.size()) << "no address: each one fails";
}

}  // namespace
}  // namespace udpserver

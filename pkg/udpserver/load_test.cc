#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/netstats.h"
#include "support/server_testing.h"
#include "udpserver/udpserver.h"

namespace udpserver {
namespace {

using namespace testing;

using testsupport::KernelQueue;
using testsupport::ReportedDrops;
using testsupport::SocketQueue;

std::vector<uint8_t> Numbered(uint32_t i) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                            static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  d.resize(4 + i % 200, static_cast<uint8_t>(i));
  return d;
}

TEST(ServerLoadTest, TenThousandDatagramsReachTheHandlerInOrder) {
  constexpr uint32_t kCount = 10000;
  // Few enough in flight that the socket's receive queue never overflows.
  constexpr uint32_t kWindow = 64;
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  Recorder rec;
  Running run(server, rec.For(server.get()));
  for (uint32_t i = 0; i < kCount; i++) {
    if (i >= kWindow) {
      ASSERT_TRUE(rec.WaitForCalls(i - kWindow + 1)) << "at " << i;
    }
    client->SendTo(server->LocalPort(), Numbered(i));
  }
  ASSERT_TRUE(rec.WaitForCalls(kCount));
  std::vector<Call> calls = rec.Calls();
  ASSERT_EQ(calls.size(), kCount);
  for (uint32_t i = 0; i < kCount; i++) {
    ASSERT_EQ(calls[i].data, Numbered(i)) << "datagram " << i << " out of order or damaged";
  }
}

// The fast path runs the handling on the receive loop's thread when the
// handler is idle; mixed with the handler thread, order must still hold.
TEST(ServerLoadTest, FastPathAndHandlerThreadTogetherKeepArrivalOrder) {
  constexpr uint32_t kCount = 4000;
  constexpr uint32_t kWindow = 64;
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  std::mutex mu;
  std::condition_variable grew;
  std::vector<std::vector<uint8_t>> handled;
  size_t fast = 0, slow = 0;
  auto record = [&](std::vector<uint8_t> d, bool viaFast) {
    std::lock_guard lock(mu);
    handled.push_back(std::move(d));
    (viaFast ? fast : slow)++;
    grew.notify_all();
  };
  Handler handler = [&](std::span<const uint8_t> data, const UDPAddr&) {
    // A slow handler now and then, so that datagrams queue behind it.
    if (data[3] % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    record(std::vector<uint8_t>(data.begin(), data.end()), false);
  };
  TryHandler tryHandler = [&](std::span<const uint8_t> data, const UDPAddr& addr) {
    EXPECT_EQ(server->LastClient(), addr) << "the sender is the last client before its handling";
    if (data[3] % 3 == 0) return false;  // as if it would have to wait
    record(std::vector<uint8_t>(data.begin(), data.end()), true);
    return true;
  };
  auto loop = std::async(std::launch::async, [&] { return server->Start(handler, tryHandler); });
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mu);
    return grew.wait_for(lock, kBound, [&] { return handled.size() >= n; });
  };
  for (uint32_t i = 0; i < kCount; i++) {
    // Mostly a window of datagrams in flight, so that they queue; now and
    // then one at a time, so that the handler is found idle.
    const uint32_t inFlight = i % 100 < 20 ? 1 : kWindow;
    if (i >= inFlight) {
      ASSERT_TRUE(waitFor(i - inFlight + 1)) << "at " << i;
    }
    client->SendTo(server->LocalPort(), Numbered(i));
  }
  ASSERT_TRUE(waitFor(kCount));
  EXPECT_FALSE(server->Stop());
  ASSERT_EQ(loop.wait_for(kBound), std::future_status::ready);
  std::lock_guard lock(mu);
  ASSERT_EQ(handled.size(), kCount);
  for (uint32_t i = 0; i < kCount; i++) {
    ASSERT_EQ(handled[i], Numbered(i)) << "datagram " << i << " out of order or damaged";
  }
  EXPECT_GT(fast, 0u);
  EXPECT_GT(slow, 0u);
}

TEST(ServerLoadTest, FloodLeavesTheBacklogAtItsBoundAndCountsEveryDrop) {
  constexpr int kBatch = 50;
  constexpr size_t kSize = 200;
  const size_t maxBytes = kBacklogCapacity * kReceiveBufferSize;
  LogCapture log;
  auto [server, client] = NewServerAndClient();
  ASSERT_TRUE(server && client);
  Recorder rec;
  rec.HoldFirst();
  Running run(server, rec.For(server.get()));
  client->SendTo(server->LocalPort(), "first");
  ASSERT_TRUE(rec.WaitHeld()) << "the handler holds the first datagram";

  // Flood in batches until the backlog is full and drops are logged; the
  // socket's own queue may overflow too, which the kernel counts.
  const std::vector<uint8_t> payload(kSize, 0x61);
  unsigned long long sent = 0;
  auto batch = [&] {
    for (int i = 0; i < kBatch; i++) client->SendTo(server->LocalPort(), payload);
    sent += kBatch;
    EXPECT_LE(server->QueuedDatagrams(), kBacklogCapacity);
    EXPECT_LE(server->QueuedBytes(), maxBytes);
  };
  ASSERT_TRUE(WaitUntil([&] {
    batch();
    return server->QueuedDatagrams() == kBacklogCapacity && log.Count("backlog full") > 0;
  }));
  batch();  // more drops, most within a second of the first line
  EXPECT_EQ(server->QueuedDatagrams(), kBacklogCapacity);
  EXPECT_EQ(server->QueuedBytes(), kBacklogCapacity * kSize);

  // Every datagram the socket took is either with the handler (1 + the
  // backlog) or counted on a drop line; drops after the last line are
  // logged once a second has passed, without further traffic.
  int lines = 0;
  std::optional<SocketQueue> kq;
  ASSERT_TRUE(WaitUntil([&] {
    kq = KernelQueue(server->LocalPort());
    return !kq || kq->rxQueue == 0;
  }));
  if (kq) {
    unsigned long long received = 1 + sent - kq->drops;
    unsigned long long wantDropped = received - (1 + kBacklogCapacity);
    EXPECT_TRUE(WaitUntil([&] { return ReportedDrops(log.Text(), &lines) == wantDropped; }))
        << "reported " << ReportedDrops(log.Text(), &lines) << " of " << wantDropped << " drops\n"
        << log.Text().substr(0, 2000);
  } else {
    EXPECT_GE(ReportedDrops(log.Text(), &lines), 1u);
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(server->QueuedBytes(), maxBytes);

  rec.Release();
  ASSERT_TRUE(rec.WaitForCalls(1 + kBacklogCapacity));
  ASSERT_FALSE(server->Stop());
  ASSERT_TRUE(run.WaitEnded());
  EXPECT_EQ(rec.Count(), 1 + kBacklogCapacity) << "nothing beyond the bound was kept";
  EXPECT_EQ(log.Count("Error reading from UDP"), 0);
}

}  // namespace
}  // namespace udpserver

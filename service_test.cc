#include "service.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "support/notifylistener.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace ambebridge {
namespace {

using namespace std::chrono_literals;
using ambe::DeviceState;

TEST(StatusSentenceTest, EachStateAndTheCounts) {
  const std::string dev = "/dev/serial/by-id/usb-ambe";
  struct Case {
    DeviceState device;
    std::optional<std::string> client;
    std::optional<std::pair<uint64_t, uint64_t>> counts;
    std::string want;
  } cases[] = {
      {DeviceState::Open, std::nullopt, std::nullopt, "Waiting for the first client; device " + dev + " answers"},
      {DeviceState::Open, "192.0.2.7:40000", std::nullopt, "Serving 192.0.2.7:40000; device " + dev + " answers"},
      {DeviceState::Open, "[2001:db8::1]:40000", std::pair<uint64_t, uint64_t>{12345, 12340},
       "Serving [2001:db8::1]:40000; device " + dev + " answers; 12,345 packets to the device, 12,340 back"},
      {DeviceState::Away, "192.0.2.7:40000", std::nullopt, "Device " + dev + " went away; waiting for it"},
      {DeviceState::Away, std::nullopt, std::pair<uint64_t, uint64_t>{1000, 0},
       "Device " + dev + " went away; waiting for it; 1,000 packets to the device, 0 back"},
      {DeviceState::Silent, "192.0.2.7:40000", std::pair<uint64_t, uint64_t>{250, 120},
       "Device " + dev + " stopped answering; resetting it; 250 packets to the device, 120 back"},
      {DeviceState::Open, std::nullopt, std::pair<uint64_t, uint64_t>{0, 0},
       "Waiting for the first client; device " + dev + " answers"},  // no traffic, no counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StatusSentence({.portName = dev, .device = c.device, .client = c.client, .counts = c.counts}), c.want);
  }
}

TEST(GroupedTest, CommasBetweenThousands) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {999999, "999,999"}, {1000000, "1,000,000"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(Grouped(n), want);
}

// The fixture is a service manager's socket and the bridge's side of it.
class ServiceTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    listener = testsupport::NotifyListener::Bind(dir.Join("notify"));
    ASSERT_TRUE(listener);
  }

  // Make makes the status, with a watchdog of the given interval if any.
  void Make(const char* watchdogUsec = nullptr) {
    notifier = notify::Notifier::Make(listener->Address().c_str(), watchdogUsec, nullptr, getpid());
    status = std::make_shared<ServiceStatus>(notifier, "/dev/ttyUSB0", [this] { return traffic; });
  }

  // Received waits (bounded) for n notifications in all and returns them.
  std::vector<std::string> Received(size_t n) {
    EXPECT_TRUE(listener->WaitForCount(n)) << "only " << listener->Texts().size() << " of " << n;
    return listener->Texts();
  }

  std::unique_ptr<testsupport::NotifyListener> listener;
  std::shared_ptr<notify::Notifier> notifier;
  std::shared_ptr<ServiceStatus> status;
  Traffic traffic;
};

// A sentence goes out for each change, once; counts only with a refresh
// that asks for them; nothing before READY=1 and nothing after STOPPING=1.
TEST_F(ServiceTest, ASentenceForEachChangeOnly) {
  Make();
  status->DeviceChanged(DeviceState::Away);  // before the start: kept, not sent
  status->DeviceChanged(DeviceState::Open);
  status->Ready();
  status->Refresh();  // nothing new
  traffic = {"127.0.0.1:5000", 3, 2};
  status->Refresh();  // the first client
  status->Refresh();
  status->Refresh(true);
  traffic = {"127.0.0.1:5001", 9, 8};
  status->DeviceChanged(DeviceState::Away);  // counts as last refreshed
  status->DeviceChanged(DeviceState::Away);
  status->DeviceChanged(DeviceState::Open);
  status->Stopping();
  status->Refresh(true);
  status->DeviceChanged(DeviceState::Away);
  status->Stopping();
  const std::vector<std::string> want = {
      "READY=1\nSTATUS=Waiting for the first client; device /dev/ttyUSB0 answers",
      "STATUS=Serving 127.0.0.1:5000; device /dev/ttyUSB0 answers",
      "STATUS=Serving 127.0.0.1:5000; device /dev/ttyUSB0 answers; 3 packets to the device, 2 back",
      "STATUS=Device /dev/ttyUSB0 went away; waiting for it; 3 packets to the device, 2 back",
      "STATUS=Serving 127.0.0.1:5001; device /dev/ttyUSB0 answers; 3 packets to the device, 2 back",
      "STOPPING=1",
  };
  EXPECT_EQ(Received(want.size()), want);
}

// Ticks, with the time passed in: a ping every half interval while every
// part moves or waits, none while one is stuck, and the counts every 10 s.
TEST_F(ServiceTest, PingsWhileThePartsLiveAndCountsEveryTenSeconds) {
  testsupport::LogCapture log;
  Make("4000000");  // 4 s: a look and a ping every 2 s
  base::Liveness pump, loop;
  base::LivenessCheck check;
  check.Watch("the UDP pump", &pump);
  check.Watch("the receive loop", &loop);
  const auto t0 = ServiceTicks::Clock::now();
  status->Ready();
  ServiceTicks ticks(*notifier, *status, std::move(check), t0);
  EXPECT_EQ(ticks.Until(t0), 2000ms);

  traffic = {"127.0.0.1:5000", 1500, 1499};
  struct Step {
    std::chrono::milliseconds at;
    std::function<void()> before;
    std::vector<std::string> sent;  // by the tick at `at`
  } steps[] = {
      {1999ms, {}, {}},
      {2000ms, [&] { pump.Working(); }, {"WATCHDOG=1"}},  // working since the last look only
      {4000ms, {}, {}},                                    // working, with no mark for a whole look
      {6000ms, [&] { loop.Working(); }, {}},               // the receive loop starts working too
      {8000ms, [&] { pump.Waiting(); }, {}},
      {10000ms, [&] { loop.Waiting(); },
       {"WATCHDOG=1", "STATUS=Serving 127.0.0.1:5000; device /dev/ttyUSB0 answers; 1,500 packets to the device, "
                      "1,499 back"}},
      {12000ms, {}, {"WATCHDOG=1"}},
      {20000ms, {}, {"WATCHDOG=1"}},  // the counts have not changed
  };
  size_t count = 1;  // READY=1
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at.count());
    if (st.before) st.before();
    ticks.Tick(t0 + st.at);
    count += st.sent.size();
    std::vector<std::string> got = Received(count);
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(std::vector<std::string>(got.end() - long(st.sent.size()), got.end()), st.sent);
  }
  EXPECT_EQ(testsupport::MaskLogPrefixes(log.Text()),
            "<log> No progress in the UDP pump for 2000 ms: no more watchdog pings, so the service manager will "
            "restart the bridge\n"
            "<log> Watchdog pings resume\n");
  EXPECT_EQ(ticks.Until(t0 + 20000ms), 2000ms);
}

TEST_F(ServiceTest, WithoutAWatchdogOnlyTheCounts) {
  Make();
  base::Liveness stuck;
  stuck.Working();
  base::LivenessCheck check;
  check.Watch("the UDP pump", &stuck);
  const auto t0 = ServiceTicks::Clock::now();
  status->Ready();
  ServiceTicks ticks(*notifier, *status, std::move(check), t0);
  EXPECT_EQ(ticks.Until(t0), 10000ms);
  traffic.toDevice = 1;
  ticks.Tick(t0 + 10s);
  const std::vector<std::string> want = {
      "READY=1\nSTATUS=Waiting for the first client; device /dev/ttyUSB0 answers",
      "STATUS=Waiting for the first client; device /dev/ttyUSB0 answers; 1 packet to the device, 0 back",
  };
  EXPECT_EQ(Received(want.size()), want);
}

}  // namespace
}  // namespace ambebridge

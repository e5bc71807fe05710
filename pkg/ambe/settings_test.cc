// The remembered settings as a table, and their replay on a real
// pseudo-terminal whose master a thread plays as the device.
#include "ambe/settings.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/device.h"
#include "support/logcapture.h"
#include "support/process.h"

namespace ambe {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::Hex;

// Control packets with a field and a value byte, told apart by both.
Bytes Setting(uint8_t field, uint8_t value) { return testsupport::Packet(0x00, {field, value}); }

// Big is a control packet of the longest payload the parser lets through,
// 1024 bytes in all, told apart by n.
Bytes Big(uint8_t n) {
  Bytes payload(1020, n);
  payload[0] = 0x50;
  return testsupport::Packet(0x00, payload);
}

std::vector<Bytes> Numbered(Bytes (*make)(uint8_t), int from, int to) {
  std::vector<Bytes> out;
  for (int i = from; i < to; i++) out.push_back(make(static_cast<uint8_t>(i)));
  return out;
}

Bytes Small(uint8_t n) { return Setting(0x51, n); }

std::vector<Bytes> Join(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<Bytes> Remembered(const SettingsMemory& m, uint64_t since = 0) {
  std::vector<Bytes> out;
  for (const SettingsMemory::Entry& e : m.Since(since)) out.push_back(e.Bytes);
  return out;
}

TEST(SettingsMemoryTest, KeepsEachControlPacketOnceInTheOrderOfItsLatestSending) {
  const Bytes a = Setting(0x40, 5), b = Setting(0x41, 1), a6 = Setting(0x40, 6);
  struct Case {
    const char* name;
    std::vector<Bytes> sent;
    std::vector<Bytes> want;
  } cases[] = {
      {"nothing sent", {}, {}},
      {"speech and channel packets are no settings", {Hex("61 00 02 02 00 a0"), Hex("61 00 01 01 48")}, {}},
      {"no whole head", {Hex("61 00"), Hex("")}, {}},
      {"control packets in the order sent", {a, b}, {a, b}},
      {"an empty control packet", {Hex("61 00 00 00")}, {Hex("61 00 00 00")}},
      {"one sent again moves to the end", {a, b, a}, {b, a}},
      {"the latest sent again stays where it is", {a, b, b, b}, {a, b}},
      {"another value of the same field is another packet", {a, a6, a}, {a6, a}},
      {"64 distinct packets all stay", Numbered(Small, 0, 64), Numbered(Small, 0, 64)},
      {"the 65th pushes out the least recently sent", Numbered(Small, 0, 65), Numbered(Small, 1, 65)},
      {"one sent again is saved, the next oldest goes",
       Join({Numbered(Small, 0, 64), {Small(0)}, {Small(64)}}),
       Join({Numbered(Small, 2, 64), {Small(0)}, {Small(64)}})},
      {"16 KiB exactly all stay", Numbered(Big, 0, 16), Numbered(Big, 0, 16)},
      {"past 16 KiB the least recently sent goes", Numbered(Big, 0, 17), Numbered(Big, 1, 17)},
      {"a large packet pushes out as many as it needs",
       Join({{Small(1), Small(2), Small(3)}, Numbered(Big, 0, 16)}), Numbered(Big, 0, 16)},
      {"speech between settings changes nothing", {a, Hex("61 00 02 02 00 a0"), b}, {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsMemory m;
    for (const Bytes& p : c.sent) m.Remember(p);
    EXPECT_EQ(Remembered(m), c.want);
  }
}

TEST(SettingsMemoryTest, SinceGivesThoseSentAfterASending) {
  const Bytes a = Setting(0x40, 5), b = Setting(0x41, 1);
  SettingsMemory m;
  m.Remember(a);                       // sending 1
  m.Remember(Hex("61 00 02 02 00 a0"));  // no sending: not a control packet
  m.Remember(b);                       // 2
  m.Remember(a);                       // 3
  const std::vector<SettingsMemory::Entry> all = m.Since(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Sent, 2u);
  EXPECT_EQ(all[1].Sent, 3u);
  EXPECT_EQ(Remembered(m, 2), std::vector<Bytes>{a});
  EXPECT_TRUE(Remembered(m, 3).empty());
}

TEST(RestoreLineTest, SaysWhatCameBack) {
  struct Case {
    RestoreResult r;
    std::string want;
  } cases[] = {
      {{0, 0}, ""},
      {{1, 1}, "Restored 1 device settings on /dev/ttyUSB0"},
      {{3, 5}, "Restored 3 of 5 device settings on /dev/ttyUSB0; 2 got no answer"},
      {{0, 2}, "Restored 0 of 2 device settings on /dev/ttyUSB0; 2 got no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RestoreLine(c.r, "/dev/ttyUSB0"), c.want);
  }
}

// The fixture opens a port on a pseudo-terminal; Play runs a device on its
// master that hands every packet it reads to a function.
class RestoreTest : public ::testing::Test {
 protected:
  using Device = std::function<void(const Bytes& packet, int master)>;

  void SetUp() override {
    ASSERT_TRUE(pty.Ok());
    auto [p, err] = PortHandle::Open(pty.Path(), LineMode{});
    ASSERT_FALSE(err) << err.Text();
    port = std::move(p);
    ASSERT_FALSE(port->SetReadTimeout(50ms));
  }
  void TearDown() override {
    stop = true;
    if (device.joinable()) device.join();
    if (port) (void)port->Close();
  }

  void Play(Device play) {
    device = std::thread([this, play = std::move(play)] {
      while (!stop) {
        auto [packet, err] = testsupport::ReadPacket(pty.Master(), 50ms);
        if (err) continue;
        {
          std::lock_guard lock(mu);
          received.push_back(packet);
        }
        play(packet, pty.Master());
      }
    });
  }

  std::vector<Bytes> Received() {
    std::lock_guard lock(mu);
    return received;
  }

  std::string Log() const { return testsupport::MaskLogPrefixes(log.Text()); }

  testsupport::LogCapture log;
  testsupport::Pty pty;
  std::shared_ptr<PortHandle> port;
  SettingsMemory memory;
  RestoreCounts counts;
  std::thread device;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Bytes> received;
};

// The answer comes after a pause, in two pieces and behind noise, and the
// next packet may not come before it.
TEST_F(RestoreTest, WritesEachPacketInOrderOnlyOnceThePreviousIsAnswered) {
  const std::vector<Bytes> settings = {Setting(0x40, 7), Setting(0x41, 1), Setting(0x42, 2)};
  for (const Bytes& s : settings) memory.Remember(s);
  std::atomic<int> early{0};
  Play([&](const Bytes& packet, int master) {
    // Nothing else may come while this packet waits for its answer.
    if (!testsupport::ReadAvailable(master, 100ms, 100ms).empty()) early++;
    Bytes answer = Hex("00 ff");
    const Bytes status = Setting(packet[4], 0);
    answer.insert(answer.end(), status.begin(), status.begin() + 3);
    ASSERT_FALSE(testsupport::WriteBytes(master, answer));
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(testsupport::WriteBytes(master, Bytes(status.begin() + 3, status.end())));
  });
  const RestoreResult r = RestoreSettings(*port, memory, "/dev/ambe0", &counts);
  EXPECT_EQ(r.Restored, 3u);
  EXPECT_EQ(r.Total, 3u);
  EXPECT_EQ(Received(), settings);
  EXPECT_EQ(early, 0) << "a packet went out before the answer to the one before it";
  EXPECT_EQ(counts.Restored.Load(), 3u);
  EXPECT_EQ(counts.Unanswered.Load(), 0u);
  EXPECT_EQ(Log(), "<log> Restored 3 device settings on /dev/ambe0\n");
}

TEST_F(RestoreTest, AMissingAnswerIsWaitedForAndCountedAndTheRestGoOn) {
  const std::vector<Bytes> settings = {Setting(0x40, 7), Setting(0x41, 1), Setting(0x42, 2)};
  for (const Bytes& s : settings) memory.Remember(s);
  Play([](const Bytes& packet, int master) {
    if (packet[4] == 0x41) return;
    ASSERT_FALSE(testsupport::WriteBytes(master, Setting(packet[4], 0)));
  });
  const RestoreResult r = RestoreSettings(*port, memory, "/dev/ambe0", &counts, {}, 300ms);
  EXPECT_EQ(r.Restored, 2u);
  EXPECT_EQ(r.Total, 3u);
  EXPECT_EQ(Received(), settings);
  EXPECT_EQ(counts.Unanswered.Load(), 1u);
  EXPECT_EQ(Log(), "<log> Restored 2 of 3 device settings on /dev/ambe0; 1 got no answer\n")
      << "one line for the whole replay";
}

TEST_F(RestoreTest, NothingRememberedWritesNothingAndSaysNothing) {
  Play([](const Bytes&, int) {});
  memory.Remember(Hex("61 00 02 02 00 a0"));
  const RestoreResult r = RestoreSettings(*port, memory, "/dev/ambe0", &counts);
  EXPECT_EQ(r.Total, 0u);
  EXPECT_TRUE(testsupport::ReadAvailable(pty.Master(), 100ms, 1s).empty());
  EXPECT_EQ(Log(), "");
}

// Clients go on sending while the device is set up; what they send then
// is replayed behind what was remembered before.
TEST_F(RestoreTest, PacketsRememberedDuringTheReplayFollow) {
  memory.Remember(Setting(0x40, 7));
  memory.Remember(Setting(0x41, 1));
  Play([&](const Bytes& packet, int master) {
    if (packet == Setting(0x40, 7)) memory.Remember(Setting(0x40, 9));
    ASSERT_FALSE(testsupport::WriteBytes(master, Setting(packet[4], 0)));
  });
  const RestoreResult r = RestoreSettings(*port, memory, "/dev/ambe0");
  EXPECT_EQ(r.Restored, 3u);
  EXPECT_EQ(Received(), (std::vector<Bytes>{Setting(0x40, 7), Setting(0x41, 1), Setting(0x40, 9)}));
}

// A device that goes away again, or a shutdown, ends the replay at once:
// what is left counts as unanswered. The answer wait is long, so a replay
// that waited it out would show.
TEST_F(RestoreTest, ALostPortOrAStopEndsTheReplay) {
  for (int i = 0; i < 3; i++) memory.Remember(Setting(0x40, static_cast<uint8_t>(i)));
  std::atomic<bool> stopping{false};
  Play([&](const Bytes&, int) { stopping = true; });
  auto start = std::chrono::steady_clock::now();
  RestoreResult r = RestoreSettings(*port, memory, "/dev/ambe0", &counts, [&] { return stopping.load(); }, 30s);
  EXPECT_EQ(r.Restored, 0u);
  EXPECT_EQ(r.Total, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(Received().size(), 1u);

  ASSERT_FALSE(port->Close());
  start = std::chrono::steady_clock::now();
  r = RestoreSettings(*port, memory, "/dev/ambe0", &counts, {}, 30s);
  EXPECT_EQ(r.Restored, 0u);
  EXPECT_EQ(r.Total, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(counts.Unanswered.Load(), 6u);
}

// The device goes away again in the middle of the replay: the line hangs
// up while the bridge waits for an answer, and nothing more is written.
TEST_F(RestoreTest, AHangUpDuringTheReplayEndsIt) {
  for (int i = 0; i < 3; i++) memory.Remember(Setting(0x40, static_cast<uint8_t>(i)));
  Play([&](const Bytes&, int) { pty.CloseMaster(); });
  const auto start = std::chrono::steady_clock::now();
  const RestoreResult r = RestoreSettings(*port, memory, "/dev/ambe0", &counts, {}, 30s);
  EXPECT_EQ(r.Restored, 0u);
  EXPECT_EQ(r.Total, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the replay waited for a device that had gone";
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_EQ(Log(), "<log> Restored 0 of 3 device settings on /dev/ambe0; 3 got no answer\n");
}

}  // namespace
}  // namespace ambe

/*
 * Tests the line-time pacing. CharBits, LineTime and RestSleep are checked as tables of modes and
 * expected values, PreciseTimers on a fresh thread, and LinePace::Wait on a pseudo-terminal opened
 * at 50 baud. The table tests are pure arithmetic. The fixture tests need a Pty and a PortHandle
 * that SetUp opens on it and TearDown closes, and they use WaitUntil and InSyscall to see what the
 * waiting thread is doing.
 */
#include "ambe/linepace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/device.h"
#include "support/procfs.h"
#include "support/wait.h"

namespace ambe {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// 8N1 by default; the last LineMode field is left empty.
LineMode Mode(int speed, int bits = 8, Parity parity = Parity::None, StopBits stop = StopBits::One) {
  return LineMode{speed, bits, parity, stop, std::nullopt};
}

// Each expected value is 1 start bit + data + parity + stop. 7E2 gives 1+7+1+2 = 11, 5N1 gives
// 1+5+0+1 = 7, and mark parity with one and a half stop bits counts two stop bits, 1+8+1+2 = 12.
TEST(LinePaceTest, CharBits) {
  struct Case {
    std::string name;
    LineMode mode;
    int want;
  } cases[] = {
      {"8N1", Mode(460800), 10},
      {"0 data bits mean 8", Mode(460800, 0), 10},
      {"7E2", Mode(9600, 7, Parity::Even, StopBits::Two), 11},
      {"5N1", Mode(9600, 5), 7},
      {"8 with mark parity, one and a half stop bits", Mode(9600, 8, Parity::Mark, StopBits::OnePointFive), 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CharBits(c.mode), c.want);
  }
}

// One byte at 460800 is 10/460800 s = 21701.38 ns, cut to 21701. 322 bytes are 3220 bits, 6987847
// ns. 1020 bytes at 9600 are 10200/9600 s = 1.0625 s, and at 50 baud 204 s. 62 bytes at 4000000
// are 620 bits, 155 µs. SIZE_MAX bytes at 1 baud overflow the seconds and give nanoseconds::max().
TEST(LinePaceTest, LineTime) {
  struct Case {
    std::string name;
    size_t bytes;
    LineMode mode;
    nanoseconds want;
  } cases[] = {
      {"nothing takes no time", 0, Mode(460800), 0ns},
      {"one byte at 460800, rounded down", 1, Mode(460800), 21701ns},
      {"a speech frame's payload at 460800", 322, Mode(460800), 6987847ns},
      {"a second's worth", 960, Mode(9600), 1s},
      {"0 means 9600", 960, Mode(0), 1s},
      {"the longest payload at 9600", 1020, Mode(9600), 1062500000ns},
      {"eleven bits a byte", 960, Mode(9600, 7, Parity::Even, StopBits::Two), 1100ms},
      {"the longest payload at 50 baud", 1020, Mode(50), 204s},
      {"at the top standard rate", 62, Mode(4000000), 155us},
      {"no line runs below zero", 100, Mode(-1), 0ns},
      {"too long to count stays at the most", SIZE_MAX, Mode(1), nanoseconds::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LineTime(c.bytes, c.mode).count(), c.want.count());
  }
}

// The sleep before the rest of a packet: its line time less the margin,
// and none where it would not pay.
TEST(LinePaceTest, RestSleep) {
  // none turns every threshold off, so any positive line time is slept in full. wide has a 5 ms
  // timer and a 300 µs least sleep. bytes has a timer so slow that its 10-byte chunk decides.
  const PaceRule none{.Margin = 0ns, .ChunkBytes = 0, .ChunkTime = 0ns, .Least = 0ns};
  const PaceRule wide{.Margin = 100us, .ChunkBytes = 10, .ChunkTime = 5ms, .Least = 300us};
  const PaceRule bytes{.Margin = 0ns, .ChunkBytes = 10, .ChunkTime = 1s, .Least = 0ns};
  // With kPaceRule at 460800 the chunk is min(LineTime(62) = 1345486 ns, 1 ms) = 1 ms: 46 bytes
  // take 998263 ns and do not sleep, 47 take 1019965 ns. At 4000000 the chunk is 155 µs, so the
  // 200 µs least sleep decides: 80 bytes are exactly 200 µs, 81 are 202.5 µs. With wide at 460800
  // the least sleep beats the 217013 ns chunk: 13 bytes take 282118 ns, 14 take 303819 ns.
  struct Case {
    std::string name;
    size_t missing;
    LineMode mode;
    PaceRule rule;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"nothing missing", 0, Mode(460800), kPaceRule, std::nullopt},
      {"a byte at 460800 comes in one hand-over", 1, Mode(460800), kPaceRule, std::nullopt},
      {"46 bytes at 460800 are under the adapter's millisecond", 46, Mode(460800), kPaceRule, std::nullopt},
      {"47 bytes at 460800 are over it", 47, Mode(460800), kPaceRule, 1019965ns - 50us},
      {"a speech frame's payload at 460800", 322, Mode(460800), kPaceRule, 6987847ns - 50us},
      {"0 means 9600: one byte takes over a millisecond", 1, Mode(0), kPaceRule, 1041666ns - 50us},
      {"the longest payload at 9600", 1020, Mode(9600), kPaceRule, 1062500000ns - 50us},
      {"62 bytes at 4000000 are one chunk, under the least sleep", 62, Mode(4000000), kPaceRule, std::nullopt},
      {"80 bytes at 4000000 are the least sleep, not more", 80, Mode(4000000), kPaceRule, std::nullopt},
      {"81 bytes at 4000000 are more", 81, Mode(4000000), kPaceRule, 202500ns - 50us},
      {"eleven bits a byte", 960, Mode(9600, 7, Parity::Even, StopBits::Two), kPaceRule, 1100ms - 50us},
      {"no line runs below zero", 1020, Mode(-1), kPaceRule, std::nullopt},
      {"without a rule, any time at all", 1, Mode(460800), none, 21701ns},
      {"the adapter's timer at 9600", 4, Mode(9600), wide, std::nullopt},
      {"past it", 5, Mode(9600), wide, 5208333ns - 100us},
      {"a chunk of bytes at 460800 is under the least sleep", 13, Mode(460800), wide, std::nullopt},
      {"past that", 14, Mode(460800), wide, 303819ns - 100us},
      {"a chunk of bytes, when the timer is slower", 10, Mode(9600), bytes, std::nullopt},
      {"past a chunk of bytes", 11, Mode(9600), bytes, 11458333ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<nanoseconds> got = RestSleep(c.missing, c.mode, c.rule);
    // The case stops when presence differs, and the message shows the count it got, or -1 for
    // none.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->count() : -1);
    if (got) {
      EXPECT_EQ(got->count(), c.want->count());
    }
  }
}

TEST(LinePaceTest, PreciseTimersAreGranted) {
  // The timer slack that PreciseTimers sets belongs to the calling thread, so it runs on a thread
  // of its own and the runner's thread keeps its default.
  std::thread([] {
    EXPECT_TRUE(PreciseTimers());
  }).join();
}

// LinePace on a real terminal, at 50 baud, where the rest of a long packet
// would be a sleep of many seconds: no test waits that long.
class LinePaceOnPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Ok()) << "no pseudo-terminal";
    // At 50 baud one 10-bit byte takes 200 ms, so 100 bytes are 20 s of line time. Any real sleep
    // far outlasts the tests' 5 s bounds.
    auto [h, err] = PortHandle::Open(pty.Path(), Mode(50));
    ASSERT_FALSE(err) << err.Text();
    port = h;
  }
  void TearDown() override {
    if (port) {
      // Close returns an error value; false means it succeeded.
      EXPECT_FALSE(port->Close());
    }
  }

  testsupport::Pty pty;
  std::shared_ptr<PortHandle> port;
};

TEST_F(LinePaceOnPortTest, BytesThatHaveArrivedCostNoSleep) {
  ASSERT_TRUE(pty.Write(testsupport::Bytes(100, 0x55)));
  // Once all 100 bytes are held, both Wait calls below find held ≥ missing (100 ≥ 100, 100 ≥ 60)
  // and return before any sleep.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return port->Available() == 100; }));
  LinePace pace(*port);
  const auto start = Clock::now();
  pace.Wait(100);
  pace.Wait(60);
  EXPECT_LT(Clock::now() - start, 5s) << "slept through 20 s of line time for bytes that were there";
}

TEST_F(LinePaceOnPortTest, TheRestIsSleptThroughUntilAClose) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  // Part of the rest is there: the sleep is for the other 80 bytes, 16 s.
  ASSERT_TRUE(pty.Write(testsupport::Bytes(20, 0x55)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return port->Available() == 20; }));
  std::thread sleeper([&] {
    // The thread id is what InSyscall looks at to see this thread blocked.
    tid = gettid();
    LinePace pace(*port);
    pace.Wait(100);
    done = true;
  });
  // Seeing the thread in ppoll shows that Wait has already counted the 20 held bytes and started
  // its sleep, so the bytes written next arrive during it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tid != 0 && testsupport::InSyscall(tid, SYS_ppoll); }))
      << "never went to sleep";
  // Bytes on their way do not wake it: that is what it is for.
  ASSERT_TRUE(pty.Write(testsupport::Bytes(30, 0x55)));
  // The 30 bytes arrive within these 100 ms, but the sleep was computed for 80 missing bytes and
  // has about 16 s to go, so done stays false.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "woke for bytes";
  const auto start = Clock::now();
  // Close must end the sleep: the join returns long before the 16 s would have passed.
  EXPECT_FALSE(port->Close());
  sleeper.join();
  EXPECT_LT(Clock::now() - start, 5s) << "the close waited for the sleep";
  // Reset after the close so that TearDown does not close the port a second time.
  port.reset();
}

}  // namespace
}  // namespace ambe

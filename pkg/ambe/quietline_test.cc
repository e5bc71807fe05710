#include "ambe/quietline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace ambe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One read as the scripted port answers it: the count of bytes, the time
// the read takes, and its error.
struct Step {
  size_t n;
  std::chrono::milliseconds takes;
  bool fails = false;
};

// ScriptedPort answers reads from a script and moves a clock of its own on
// by each read's time. Reads past the end of the script fail, and count.
class ScriptedPort : public base::Reader {
 public:
  explicit ScriptedPort(std::vector<Step> s) : steps(std::move(s)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (reads++ >= steps.size()) return {0, base::Error::New("read past the script")};
    const Step& s = steps[reads - 1];
    clock += s.takes;
    const size_t n = std::min(s.n, buf.size());
    return {n, s.fails ? base::Error::New("Port has been closed") : base::Error()};
  }
  Clock::time_point Now() const { return clock; }
  size_t reads = 0;

 private:
  std::vector<Step> steps;
  Clock::time_point clock{};
};

std::vector<Step> Chatter(size_t count, size_t n, std::chrono::milliseconds every) {
  return std::vector<Step>(count, Step{n, every});
}

TEST(DrainUntilQuietTest, DiscardsUntilTheLineIsQuietOrTheBoundHasPassed) {
  struct Case {
    std::string name;
    std::vector<Step> script;
    uint64_t discarded;
    size_t reads;
  };
  const std::vector<Case> cases = {
      {"a silent line costs one read time-out", {{0, 50ms}}, 0, 1},
      {"a late answer, then quiet", {{6, 20ms}, {0, 50ms}}, 6, 2},
      {"packets close together, then quiet", {{10, 5ms}, {300, 30ms}, {4, 49ms}, {0, 50ms}}, 314, 4},
      {"short time-outs add up to the quiet time", {{3, 1ms}, {0, 20ms}, {0, 20ms}, {0, 20ms}}, 3, 4},
      {"a line that never goes quiet is given up after the bound", Chatter(100, 5, 40ms), 125, 25},
      {"a full buffer counts what fits", {{5000, 1ms}, {0, 50ms}}, 1024, 2},
      {"a failed read ends it, its bytes counted", {{8, 10ms}, {2, 10ms, true}, {9, 10ms}}, 10, 2},
      {"a port closed at once", {{0, 0ms, true}}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPort port(c.script);
    EXPECT_EQ(DrainUntilQuiet(port, 50ms, 1s, [&port] { return port.Now(); }), c.discarded);
    EXPECT_EQ(port.reads, c.reads);
  }
}

}  // namespace
}  // namespace ambe

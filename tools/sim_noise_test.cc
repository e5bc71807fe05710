#include "sim_noise.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "sim_protocol.h"

namespace sim {
namespace {

// A long stretch of noisy line, each burst followed by a packet, framed by
// the device's own parser, which drops a start byte whose length is over
// the limit as the bridge's does: every packet comes out whole and in
// order, and the noise's counts are what it handed out.
TEST(NoiseTest, APacketBehindEveryBurstComesThroughWhole) {
  Noise noise(42);
  Device framer(Device::Config{.echo = true});
  std::vector<uint8_t> line;
  std::vector<std::vector<uint8_t>> packets;
  uint64_t bytes = 0, startBytes = 0, bursts = 0;
  for (int i = 0; i < 20000; i++) {
    const std::vector<uint8_t> burst = noise.Burst();
    bytes += burst.size();
    startBytes += static_cast<uint64_t>(std::count(burst.begin(), burst.end(), uint8_t{0x61}));
    bursts += burst.empty() ? 0 : 1;
    // A channel packet whose bytes count from i: each one differs.
    std::vector<uint8_t> packet = {0x61, 0x00, 0x0b, 0x01, 0x01, 0x48};
    for (int b = 0; b < 9; b++) packet.push_back(static_cast<uint8_t>(i + b));
    line.insert(line.end(), burst.begin(), burst.end());
    line.insert(line.end(), packet.begin(), packet.end());
    packets.push_back(packet);
  }
  EXPECT_EQ(framer.Feed(line), packets);
  EXPECT_EQ(noise.Bytes(), bytes);
  EXPECT_EQ(noise.StartBytes(), startBytes);
  EXPECT_GT(bursts, 20000u / 3) << "noise before about half of the packets";
  EXPECT_LT(bursts, 20000u * 2 / 3);
  EXPECT_GT(startBytes, 20000u) << "enough start bytes to flood a log";
}

}  // namespace
}  // namespace sim

// Noise that ambe-sim puts on its line from the device's side, as a loose
// ground or a flaky adapter does: bursts of random bytes and runs of the
// start byte 0x61 between the packets it sends.
//
// The noise is what a parser that honours the length limit can reject:
// every start byte in it is followed by another start byte or by a byte
// that makes the declared length longer than any packet (over
// ambe::maxPayloadLength), and a burst always comes right before a packet,
// whose own start byte follows the burst's last byte. Such a parser drops
// each of the noise's start bytes (one parse error each) and loses no
// packet to it; the count of start bytes says how many errors that is.
//
// Thread safety: none; one thread.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Noise {
 public:
  // The same seed gives the same bursts.
  explicit Noise(uint32_t seed = 1) : state(seed == 0 ? 1 : seed) {}

  // Burst returns the noise to put before the next packet: nothing, a run
  // of 1 to 8 start bytes, or 1 to 24 random bytes.
  std::vector<uint8_t> Burst();

  // Counts of the noise handed out so far: all its bytes, and its start
  // bytes.
  uint64_t Bytes() const { return bytes; }
  uint64_t StartBytes() const { return startBytes; }

 private:
  uint32_t next();

  uint32_t state;
  uint64_t bytes = 0;
  uint64_t startBytes = 0;
};

}  // namespace sim

#include "sim_noise.h"

#include "ambe/parser.h"

namespace sim {

// xorshift32: cheap, and the same everywhere for a seed.
uint32_t Noise::next() {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

std::vector<uint8_t> Noise::Burst() {
  std::vector<uint8_t> burst;
  switch (next() % 4) {
    case 0:
      burst.assign(1 + next() % 8, ambe::headerByte);
      break;
    case 1: {
      const size_t n = 1 + next() % 24;
      for (size_t i = 0; i < n; i++) {
        auto b = static_cast<uint8_t>(next() >> 24);
        // Behind a start byte, a length's high byte of 4 or more: over the
        // limit, so the start byte is noise to the parser.
        if (i > 0 && burst.back() == ambe::headerByte && b != ambe::headerByte && b < 0x04) b |= 0x80;
        burst.push_back(b);
      }
      break;
    }
    default:
      break;  // a packet without noise before it
  }
  static_assert(((0x04 << 8) | 0x00) > ambe::maxPayloadLength);
  bytes += burst.size();
  for (uint8_t b : burst) startBytes += b == ambe::headerByte ? 1 : 0;
  return burst;
}

}  // namespace sim

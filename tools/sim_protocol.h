// The device behaviour that ambe-sim plays: packet framing on the device's
// input and the answers it gives. The packet layout, the packet types and
// the identification fields are the bridge's own (ambe/parser.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// Control and data fields that only the device's answers use.
inline constexpr uint8_t kFieldReset = 0x33;
inline constexpr uint8_t kFieldReady = 0x39;
inline constexpr uint8_t kFieldSpeechData = 0x00;
inline constexpr uint8_t kFieldChannelData = 0x01;
inline constexpr int kSamplesPerFrame = 160;

// The simulator's own identification, sent null-terminated; its version is
// the project's.
inline constexpr char kProductName[] = "AMBESIM-1";
inline constexpr char kVersionText[] = "ambe-sim " AMBE_VERSION;

class Device {
 public:
  struct Config {
    bool echo = false;  // send every packet back unchanged
    int bits = 72;      // bits per channel frame
  };
  explicit Device(Config c) : config(c) {}

  // Feed takes bytes from the line and returns the packets to send back, one
  // for every whole packet found. Bytes outside packets are discarded.
  std::vector<std::vector<uint8_t>> Feed(std::span<const uint8_t> bytes);

 private:
  std::vector<uint8_t> Answer(uint8_t type, std::span<const uint8_t> payload) const;

  Config config;
  std::vector<uint8_t> pending;  // bytes of a packet not yet complete
};

}  // namespace sim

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

// The one setting the simulator models, so that a client can tell from any
// answer whether the device still has what it was told: a control packet
// of this field and one byte sets the gain, which is added (modulo 256) to
// the last byte of every speech and channel answer. A reset, and a device
// that was unplugged, start again from kDefaultGain.
inline constexpr uint8_t kFieldGain = 0x40;
inline constexpr uint8_t kDefaultGain = 0;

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
  // for every whole packet found. Bytes outside packets are discarded, and
  // so is a start byte whose length is over ambe::maxPayloadLength. A gain
  // or reset packet changes the gain before the next packet's answer.
  std::vector<std::vector<uint8_t>> Feed(std::span<const uint8_t> bytes);

  // Answer returns the whole packet the device sends back for one packet of
  // the given type and payload (echo mode aside). Speech and channel answers
  // are a known function of the request, as a real vocoder's output is of
  // its input, so a client can tell which request an answer belongs to and
  // whether it arrived intact:
  //  - a speech packet (a field id, the sample count, the samples) gets a
  //    channel packet of config.bits bits whose data bytes are the first
  //    sample bytes, except the last data byte, which is the sum of all the
  //    sample bytes modulo 256 (missing sample bytes count as 0);
  //  - a channel packet (a field id, the bit count, the data) gets a speech
  //    packet of 160 samples whose first bytes are the channel data bytes
  //    (up to 320) and whose rest is a quiet tone;
  //  - in either, the gain is added to the last byte.
  // Both kinds of request carry their data after two bytes, so data put at
  // the start of a request comes back at the start of its answer.
  std::vector<uint8_t> Answer(uint8_t type, std::span<const uint8_t> payload) const;

  uint8_t Gain() const { return gain; }

  // ForgetSettings puts the gain back to its default, as a device does that
  // resets by itself: nothing else shows it, the answers go on.
  void ForgetSettings() { gain = kDefaultGain; }

 private:
  // apply changes the setting that a packet changes, if any.
  void apply(uint8_t type, std::span<const uint8_t> payload);

  Config config;
  uint8_t gain = kDefaultGain;
  std::vector<uint8_t> pending;  // bytes of a packet not yet complete
};

}  // namespace sim

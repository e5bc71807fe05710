// What the soak run sends and how it judges what comes back.
//
// Every request carries its id in the first four bytes of its data, and the
// simulated device builds each answer from its request (ambe-sim(1)), so an
// answer names its request and the rest of its bytes are known: the ledger
// rebuilds the answer it expects and compares every byte. The client sets
// the device's gain once, at its start, as a transcoder sets its vocoder's
// rate, and every answer shows the gain that made it: one made with the
// default is a device that has forgotten what it was told.
//
// Times are nanoseconds since the start of the run. One thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace soak {

using Nanos = int64_t;

inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

// Bits per channel frame that the simulator is told to use: 9 data bytes,
// enough for the 4-byte id and the check byte.
inline constexpr int kChannelBits = 72;

// The gain the client sets; any other than the simulator's default, and
// not 1, which a flipped low bit could fake.
inline constexpr uint8_t kGain = 0x2d;

// SettingPacket is the control packet that sets kGain; SettingAnswer the
// device's answer to it.
std::vector<uint8_t> SettingPacket();
std::vector<uint8_t> SettingAnswer();

// Each 20 ms tick, each of the voice streams sends one speech packet and
// one channel packet.
inline constexpr Nanos kTick = 20 * kMillisecond;
inline constexpr int kStreams = 2;
inline constexpr int kRequestsPerTick = 2 * kStreams;

enum class Kind { Speech, Channel };

// RequestId numbers the requests of a tick in the order they are sent: the
// first stream's speech and channel packet, then the second's.
constexpr uint32_t RequestId(uint32_t tick, int stream, Kind kind) {
  return tick * kRequestsPerTick + static_cast<uint32_t>(stream) * 2 + (kind == Kind::Channel ? 1 : 0);
}

// RequestPacket returns the whole packet of request id: a speech frame
// (4+322 bytes) or a channel frame of kChannelBits bits, whose data begin
// with the id (big-endian) and go on with bytes drawn from it.
std::vector<uint8_t> RequestPacket(uint32_t id);

// ExpectedAnswer returns the packet the simulated device sends back for
// request id once it has been set to kGain; DefaultAnswer the one it
// sends when it has not (or has forgotten).
std::vector<uint8_t> ExpectedAnswer(uint32_t id);
std::vector<uint8_t> DefaultAnswer(uint32_t id);

// What one received datagram was.
enum class Outcome {
  Answered,   // the right answer to a request not answered before, in order
  Reordered,  // the right answer, but after the answer to a later request
  Duplicate,  // the right answer to a request already answered
  Garbled,    // not one whole packet, no known request's id, or bytes other than expected
  Unset,      // the right answer, but made with the device's default setting, not the client's
  Stray,      // a control packet: an answer meant for another client (ambe-ping)
  Setting,    // the device's answer to the client's setting
};

struct Judgement {
  Outcome outcome = Outcome::Garbled;
  Nanos rtt = 0;  // for Answered and Reordered
};

class Ledger {
 public:
  // A request as the ledger keeps it. answered is -1 until its right answer
  // comes; garbled tells that an answer with its id came with other bytes.
  struct Record {
    Nanos sent = -1;
    Nanos answered = -1;
    bool garbled = false;
  };
  // Every datagram that was not a first, in-order, right answer, and when
  // the client had last sent a request before it came (-1: never).
  struct Event {
    Outcome outcome;
    Nanos at;
    Nanos lastSent = -1;
  };

  // Sent records that request id went out at time at.
  void Sent(uint32_t id, Nanos at);
  // Receive judges a datagram that arrived at time at.
  Judgement Receive(std::span<const uint8_t> datagram, Nanos at);

  // Settled tells whether request id has had its right answer, or an
  // answer with its id and other bytes.
  bool Settled(uint32_t id) const;

  // OldestUnsettled is when the oldest request still on its way was sent,
  // or -1 when none is. The device answers in order, so a request older
  // than the newest one answered is lost, not on its way, and does not
  // count.
  Nanos OldestUnsettled() const;

  // Records is indexed by request id; ids never sent have sent == -1.
  const std::vector<Record>& Records() const { return records; }
  const std::vector<Event>& Events() const { return events; }

 private:
  Judgement note(Outcome o, Nanos at);

  std::vector<Record> records;
  std::vector<Event> events;
  int64_t newest = -1;  // the highest id answered so far
  Nanos lastSent = -1;
};

}  // namespace soak

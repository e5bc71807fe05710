// Device settings that outlive the device's memory. A device that comes
// back from a reset or a power dip has forgotten what its clients told it
// (the rate, the gain, the companding), and a client that configured it
// once at its start never learns of the reset: every answer from then on
// would be made with the device's defaults. So the bridge remembers the
// control packets that clients send and replays them when the device
// returns, before any client packet reaches it.
//
//   ambe::SettingsMemory memory;
//   UDP pump: memory.Remember(packet);            // every packet it takes
//   return:   ambe::RestoreSettings(port, memory, path, &counts, stopping);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ambe/ambeserial.h"
#include "base/counter.h"
#include "base/mutex.h"

namespace ambe {

// SettingsMemory keeps the control packets (type 0x00) that clients sent,
// byte for byte, each once, in the order of its latest sending, so that
// replaying them in order leaves the device in the state it was last told.
// At most MaxPackets packets and MaxBytes bytes: past either, the least
// recently sent goes. Its room is made once, at construction, so
// remembering costs no allocation.
//
// Thread safety: every method may be called from any thread.
class SettingsMemory {
 public:
  static constexpr size_t MaxPackets = 64;
  static constexpr size_t MaxBytes = 16 * 1024;

  // One remembered packet: its wire form, and the number of the sending
  // that put it where it is (counted from 1 over all control packets).
  struct Entry {
    uint64_t Sent = 0;
    std::vector<uint8_t> Bytes;
  };

  SettingsMemory();
  SettingsMemory(const SettingsMemory&) = delete;
  SettingsMemory& operator=(const SettingsMemory&) = delete;

  // Remember takes the wire form of one whole packet. A control packet is
  // kept, or moved to the end when an identical one is kept already; any
  // other packet is left alone at the cost of one type test.
  void Remember(std::span<const uint8_t> packet) EXCLUDES(mu);

  // Since returns copies of the packets whose latest sending came after
  // sending number sent, least recently sent first; Since(0) gives all.
  std::vector<Entry> Since(uint64_t sent) const EXCLUDES(mu);

 private:
  struct Slot {
    size_t size;
    uint64_t sent;
  };
  void drop(size_t index, size_t offset) REQUIRES(mu);

  mutable base::Mutex mu;
  std::vector<uint8_t> bytes GUARDED_BY(mu);  // the packets back to back, in the order of slots
  std::vector<Slot> slots GUARDED_BY(mu);     // least recently sent first
  uint64_t sendings GUARDED_BY(mu) = 0;
};

// RestoreCounts counts the replays since the start: remembered packets
// that the device answered, and those it did not (or that could not be
// written). One replay at a time adds to them; any thread may read them.
struct RestoreCounts {
  // The counters line's fields, in the order below.
  base::CounterSet Fields;
  base::Counter Restored{Fields, "settings_restored"};
  base::Counter Unanswered{Fields, "settings_unanswered"};
};

// The outcome of one replay.
struct RestoreResult {
  uint64_t Restored = 0;  // written and answered
  uint64_t Total = 0;     // remembered packets replayed or meant to be
};

// RestoreLine is the log line for a replay, empty when there was nothing
// to replay: "Restored N device settings on PATH", or "Restored N of M
// device settings on PATH; K got no answer".
std::string RestoreLine(const RestoreResult& r, const std::string& path);

// RestoreSettings replays memory on a port whose device has just returned
// and that nothing else uses yet: it writes each packet in order and waits
// up to answerWait for one whole packet in answer, which it discards, before
// the next. Packets remembered meanwhile (clients go on sending while the
// device is being set up, and the manager drops their packets) are replayed
// after those. A failed write or a port that closes ends the replay; the
// packets left count as unanswered, as do those that stopping (checked
// between packets and between reads) cut short. Logs RestoreLine when
// anything was remembered and adds to counts when given.
RestoreResult RestoreSettings(PortHandle& port, const SettingsMemory& memory, const std::string& path,
                              RestoreCounts* counts = nullptr, const std::function<bool()>& stopping = {},
                              std::chrono::milliseconds answerWait = std::chrono::seconds(1));

}  // namespace ambe

// How ambe-sim plays a device that stays plugged in and stops answering:
// when it falls silent (after a number of answers, or when asked), and
// what cures it (a reset packet it recognises, or the next open of its
// terminal, which ambe-sim watches for itself).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sim {

enum class Cure { ResetPacket, Reopen };

// ParseCure reads the value of --silent-until: "reset-packet" or "reopen".
std::optional<Cure> ParseCure(std::string_view text);

// Silence is the device's state of mind. One thread.
class Silence {
 public:
  struct Config {
    int64_t after = 0;  // answers before it falls silent by itself, once; 0: never
    Cure cure = Cure::ResetPacket;
    std::vector<uint8_t> resetPacket;  // the packet that cures, in ResetPacket mode
  };
  explicit Silence(Config c) : config(std::move(c)) {}

  bool Silent() const { return silent; }
  // CuredBy is what cures the present silence, or cured the last one.
  Cure CuredBy() const { return cure; }

  // MayAnswer is asked before each answer: true lets it go out and counts
  // it; false once the device is silent, when it has just fallen silent
  // after its allowance of answers included.
  bool MayAnswer();

  // Fall makes the device silent now (it was asked to), until the cure
  // configured or, when given, until cureBy.
  void Fall(std::optional<Cure> cureBy = std::nullopt);

  // Listen takes bytes from the line while the device is silent and, in
  // ResetPacket mode, returns the bytes from the reset packet on once they
  // hold it: the device is cured, and those bytes are its to answer. None
  // while it stays silent.
  std::optional<std::vector<uint8_t>> Listen(std::span<const uint8_t> bytes);

  // Reopened cures the device in Reopen mode: its terminal has been opened
  // again.
  void Reopened();

 private:
  Config config;
  Cure cure = config.cure;
  bool silent = false;
  int64_t answered = 0;
  bool counting = true;  // the allowance of answers holds until the first cure
  std::vector<uint8_t> tail;  // the last bytes heard while silent, a reset packet's start perhaps
};

}  // namespace sim

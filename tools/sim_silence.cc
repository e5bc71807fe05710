/*
 * Tracks whether the simulated device answers. MayAnswer counts answers until the allowance is
 * spent, and Fall silences it on request. Listen or Reopened then lift the silence, each only
 * under the cure chosen at the fall. Any cure ends the allowance, so the device falls silent by
 * itself at most once.
 */
#include "sim_silence.h"

#include <algorithm>

namespace sim {

std::optional<Cure> ParseCure(std::string_view text) {
  if (text == "reset-packet") return Cure::ResetPacket;
  if (text == "reopen") return Cure::Reopen;
  return std::nullopt;
}

bool Silence::MayAnswer() {
  if (silent) return false;
  if (counting && config.after > 0 && answered >= config.after) {
    Fall();
    return false;
  }
  answered++;
  return true;
}

void Silence::Fall(std::optional<Cure> cureBy) {
  cure = cureBy.value_or(config.cure);
  silent = true;
  tail.clear();
}

std::optional<std::vector<uint8_t>> Silence::Listen(std::span<const uint8_t> bytes) {
  if (!silent || cure != Cure::ResetPacket || config.resetPacket.empty()) return std::nullopt;
  tail.insert(tail.end(), bytes.begin(), bytes.end());
  auto at = std::search(tail.begin(), tail.end(), config.resetPacket.begin(), config.resetPacket.end());
  if (at != tail.end()) {
    std::vector<uint8_t> rest(at, tail.end());
    silent = false;
    counting = false;
    tail.clear();
    return rest;
  }
  // Only a reset packet's beginning may still matter.
  const size_t keep = config.resetPacket.size() - 1;
  // With a 5-byte reset packet the last 4 bytes stay, so a packet split across reads still matches
  // on the next call.
  if (tail.size() > keep) tail.erase(tail.begin(), tail.end() - static_cast<long>(keep));
  return std::nullopt;
}

void Silence::Reopened() {
  if (cure != Cure::Reopen) return;
  silent = false;
  counting = false;
}

}  // namespace sim

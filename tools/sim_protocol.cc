#include "sim_protocol.h"

#include <algorithm>
#include <cstring>

namespace sim {

std::vector<uint8_t> Packet(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(4 + payload.size());
  out[0] = kStart;
  out[1] = static_cast<uint8_t>(payload.size() >> 8);
  out[2] = static_cast<uint8_t>(payload.size());
  out[3] = type;
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

std::vector<std::vector<uint8_t>> Device::Feed(std::span<const uint8_t> bytes) {
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  std::vector<std::vector<uint8_t>> replies;
  size_t pos = 0;
  while (true) {
    auto start = std::find(pending.begin() + static_cast<long>(pos), pending.end(), kStart);
    pos = static_cast<size_t>(start - pending.begin());
    if (pending.size() - pos < 4) break;
    size_t len = size_t{pending[pos + 1]} << 8 | pending[pos + 2];
    if (pending.size() - pos < 4 + len) break;
    std::span<const uint8_t> whole(pending.data() + pos, 4 + len);
    replies.push_back(config.echo ? std::vector<uint8_t>(whole.begin(), whole.end())
                                  : Answer(whole[3], whole.subspan(4)));
    pos += 4 + len;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(pos));
  return replies;
}

namespace {

std::vector<uint8_t> FieldWithText(uint8_t field, const char* text) {
  const size_t n = std::strlen(text) + 1;  // the NUL goes too
  std::vector<uint8_t> p(1 + n);
  p[0] = field;
  std::memcpy(p.data() + 1, text, n);
  return p;
}

}  // namespace

std::vector<uint8_t> Device::Answer(uint8_t type, std::span<const uint8_t> payload) const {
  if (type == kChannel) {
    // A channel frame decodes to one frame of speech: a field id, the
    // sample count and 160 big-endian samples of a quiet tone.
    std::vector<uint8_t> p{kFieldSpeechData, kSamplesPerFrame};
    for (int i = 0; i < kSamplesPerFrame; i++) {
      auto s = static_cast<int16_t>((i % 16 < 8 ? 1 : -1) * 64);
      p.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
      p.push_back(static_cast<uint8_t>(s));
    }
    return Packet(kSpeech, p);
  }
  if (type == kSpeech) {
    std::vector<uint8_t> p{kFieldChannelData, static_cast<uint8_t>(config.bits)};
    for (int i = 0; i < (config.bits + 7) / 8; i++) p.push_back(static_cast<uint8_t>(0xA5 ^ i));
    return Packet(kChannel, p);
  }
  const uint8_t field = payload.empty() ? 0 : payload[0];
  switch (field) {
    case kFieldProductId:
      return Packet(kControl, FieldWithText(field, kProductName));
    case kFieldVersion:
      return Packet(kControl, FieldWithText(field, kVersionText));
    case kFieldReset:
    case kFieldReady: {
      const uint8_t ready[] = {kFieldReady};
      return Packet(kControl, ready);
    }
    default: {
      const uint8_t status[] = {field, 0x00};
      return Packet(kControl, status);
    }
  }
}

}  // namespace sim

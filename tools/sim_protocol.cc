#include "sim_protocol.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "ambe/parser.h"

namespace sim {

std::vector<std::vector<uint8_t>> Device::Feed(std::span<const uint8_t> bytes) {
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  std::vector<std::vector<uint8_t>> replies;
  size_t pos = 0;
  while (true) {
    auto start = std::find(pending.begin() + static_cast<long>(pos), pending.end(), ambe::headerByte);
    pos = static_cast<size_t>(start - pending.begin());
    // From a start byte on, only a packet not yet whole is refused: it
    // waits for the rest.
    std::optional<ambe::Packet> p = ambe::ParsePacket(std::span(pending).subspan(pos));
    if (!p) break;
    const size_t size = ambe::headSize + p->Length;
    apply(p->Type, p->Data);
    replies.push_back(config.echo ? std::vector<uint8_t>(start, start + static_cast<long>(size))
                                  : Answer(p->Type, p->Data));
    pos += size;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(pos));
  return replies;
}

void Device::apply(uint8_t type, std::span<const uint8_t> payload) {
  if (type != ambe::controlType || payload.empty()) return;
  if (payload[0] == kFieldGain && payload.size() >= 2) gain = payload[1];
  if (payload[0] == kFieldReset) gain = kDefaultGain;
}

namespace {

std::vector<uint8_t> Packet(uint8_t type, std::span<const uint8_t> payload) {
  return ambe::EncodePacket(ambe::NewPacket(type, payload));
}

std::vector<uint8_t> FieldWithText(uint8_t field, const char* text) {
  const size_t n = std::strlen(text) + 1;  // the NUL goes too
  std::vector<uint8_t> p(1 + n);
  p[0] = field;
  std::memcpy(p.data() + 1, text, n);
  return p;
}

}  // namespace

std::vector<uint8_t> Device::Answer(uint8_t type, std::span<const uint8_t> payload) const {
  // Speech and channel packets carry their data after a field id and a
  // count (samples or bits).
  const std::span<const uint8_t> data = payload.size() > 2 ? payload.subspan(2) : std::span<const uint8_t>();
  if (type == ambe::channelType) {
    // A channel frame decodes to one frame of speech: a field id, the
    // sample count and 160 big-endian samples of a quiet tone, the channel
    // data laid over its first bytes.
    std::vector<uint8_t> p{kFieldSpeechData, kSamplesPerFrame};
    for (int i = 0; i < kSamplesPerFrame; i++) {
      auto s = static_cast<int16_t>((i % 16 < 8 ? 1 : -1) * 64);
      p.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
      p.push_back(static_cast<uint8_t>(s));
    }
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 2 * kSamplesPerFrame), p.begin() + 2);
    p.back() = static_cast<uint8_t>(p.back() + gain);
    return Packet(ambe::speechType, p);
  }
  if (type == ambe::speechType) {
    const size_t n = static_cast<size_t>(config.bits + 7) / 8;
    std::vector<uint8_t> p{kFieldChannelData, static_cast<uint8_t>(config.bits)};
    for (size_t i = 0; i + 1 < n; i++) p.push_back(i < data.size() ? data[i] : 0);
    // The last byte stands for the whole frame, so that a sample changed
    // anywhere on the way shows in the answer.
    uint8_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    p.push_back(static_cast<uint8_t>(sum + gain));
    return Packet(ambe::channelType, p);
  }
  const uint8_t field = payload.empty() ? 0 : payload[0];
  switch (field) {
    case ambe::productIdField:
      return Packet(ambe::controlType, FieldWithText(field, kProductName));
    case ambe::versionField:
      return Packet(ambe::controlType, FieldWithText(field, kVersionText));
    case kFieldReset:
    case kFieldReady: {
      const uint8_t ready[] = {kFieldReady};
      return Packet(ambe::controlType, ready);
    }
    case kFieldGain: {
      // Without its byte the request sets nothing: status 1.
      const uint8_t status[] = {field, static_cast<uint8_t>(payload.size() >= 2 ? 0x00 : 0x01)};
      return Packet(ambe::controlType, status);
    }
    default: {
      const uint8_t status[] = {field, 0x00};
      return Packet(ambe::controlType, status);
    }
  }
}

}  // namespace sim

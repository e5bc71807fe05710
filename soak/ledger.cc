#include "ledger.h"

#include <algorithm>
#include <optional>

#include "ambe/parser.h"
#include "sim_protocol.h"

namespace soak {
namespace {

constexpr size_t kIdSize = 4;
// Speech and channel packets carry their data after a field id and a count.
constexpr size_t kDataOffset = 2;

// Filler draws the bytes after a request's id from the id, so that every
// request differs from its neighbours all through and a byte taken from
// another request shows.
class Filler {
 public:
  explicit Filler(uint32_t id) : state((id ^ 0xA5A5A5A5u) * 2654435761u) {
    if (state == 0) state = 1;
  }
  uint8_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<uint8_t>(state >> 24);
  }

 private:
  uint32_t state;
};

Kind KindOf(uint32_t id) { return id % 2 == 1 ? Kind::Channel : Kind::Speech; }

}  // namespace

std::vector<uint8_t> RequestPacket(uint32_t id) {
  const bool speech = KindOf(id) == Kind::Speech;
  const size_t dataSize = speech ? 2 * sim::kSamplesPerFrame : (kChannelBits + 7) / 8;
  std::vector<uint8_t> payload{speech ? sim::kFieldSpeechData : sim::kFieldChannelData,
                               static_cast<uint8_t>(speech ? sim::kSamplesPerFrame : kChannelBits)};
  for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(id >> shift));
  Filler filler(id);
  while (payload.size() < kDataOffset + dataSize) payload.push_back(filler.Next());
  return ambe::EncodePacket(ambe::NewPacket(speech ? ambe::speechType : ambe::channelType, payload));
}

std::vector<uint8_t> SettingPacket() {
  const uint8_t payload[] = {sim::kFieldGain, kGain};
  return ambe::EncodePacket(ambe::NewPacket(ambe::controlType, payload));
}

std::vector<uint8_t> SettingAnswer() {
  static const std::vector<uint8_t> answer = [] {
    const std::vector<uint8_t> request = SettingPacket();
    return sim::Device(sim::Device::Config{}).Answer(request[3], std::span(request).subspan(ambe::headSize));
  }();
  return answer;
}

namespace {

// AnswerOf is the answer of a device told what the client tells it, or
// told nothing.
std::vector<uint8_t> AnswerOf(uint32_t id, bool set) {
  static const sim::Device fresh(sim::Device::Config{false, kChannelBits});
  static const sim::Device told = [] {
    sim::Device d(sim::Device::Config{false, kChannelBits});
    (void)d.Feed(SettingPacket());
    return d;
  }();
  const std::vector<uint8_t> request = RequestPacket(id);
  return (set ? told : fresh).Answer(request[3], std::span(request).subspan(ambe::headSize));
}

}  // namespace

std::vector<uint8_t> ExpectedAnswer(uint32_t id) { return AnswerOf(id, true); }

std::vector<uint8_t> DefaultAnswer(uint32_t id) { return AnswerOf(id, false); }

void Ledger::Sent(uint32_t id, Nanos at) {
  if (id >= records.size()) records.resize(id + 1);
  records[id].sent = at;
  lastSent = std::max(lastSent, at);
}

bool Ledger::Settled(uint32_t id) const {
  return id < records.size() && (records[id].answered >= 0 || records[id].garbled);
}

Nanos Ledger::OldestUnsettled() const {
  for (auto id = static_cast<size_t>(newest + 1); id < records.size(); id++) {
    if (records[id].sent >= 0 && !Settled(static_cast<uint32_t>(id))) return records[id].sent;
  }
  return -1;
}

Judgement Ledger::note(Outcome o, Nanos at) {
  events.push_back({o, at, lastSent});
  return {o, 0};
}

Judgement Ledger::Receive(std::span<const uint8_t> datagram, Nanos at) {
  // One datagram carries one whole packet, nothing before or after it.
  std::optional<ambe::Packet> p = ambe::ParsePacket(datagram);
  if (!p || ambe::headSize + p->Length != datagram.size()) return note(Outcome::Garbled, at);
  if (p->Type == ambe::controlType && !p->Data.empty() &&
      (p->Data[0] == ambe::productIdField || p->Data[0] == ambe::versionField)) {
    return note(Outcome::Stray, at);
  }
  if (std::ranges::equal(datagram, SettingAnswer())) return note(Outcome::Setting, at);
  if (p->Type == ambe::controlType || p->Data.size() < kDataOffset + kIdSize) return note(Outcome::Garbled, at);
  uint32_t id = 0;
  for (size_t i = 0; i < kIdSize; i++) id = id << 8 | p->Data[kDataOffset + i];
  if (id >= records.size() || records[id].sent < 0) return note(Outcome::Garbled, at);
  Record& r = records[id];
  if (!std::ranges::equal(datagram, ExpectedAnswer(id))) {
    if (r.answered < 0) r.garbled = true;
    return note(std::ranges::equal(datagram, DefaultAnswer(id)) ? Outcome::Unset : Outcome::Garbled, at);
  }
  if (r.answered >= 0) return note(Outcome::Duplicate, at);
  r.answered = at;
  // The device answers in the order it was asked, and so must the bridge
  // pass the answers on.
  if (static_cast<int64_t>(id) < newest) {
    events.push_back({Outcome::Reordered, at, lastSent});
    return {Outcome::Reordered, at - r.sent};
  }
  newest = id;
  return {Outcome::Answered, at - r.sent};
}

}  // namespace soak

// Fuzzes ParsePacket and EncodePacket. Properties:
//   - ParsePacket accepts exactly the inputs that begin with a whole packet
//     (the start byte, a 4-byte head, and as many payload bytes as the
//     length says); it refuses the empty input, a wrong first byte, fewer
//     than 4 bytes and fewer than 4 + length bytes;
//   - an accepted packet carries the head's fields, its Data is a view of
//     the input's payload bytes, and EncodePacket gives back exactly the
//     first 4 + Length bytes of the input;
//   - EncodePacket writes any packet built by hand as stored, Data whole.
#include <cstdint>
#include <span>
#include <vector>

#include "ambe/parser.h"
#include "check.h"

namespace {

using Bytes = std::vector<uint8_t>;

void CheckParse(std::span<const uint8_t> in) {
  std::optional<ambe::Packet> p = ambe::ParsePacket(in);
  const bool whole = in.size() >= 4 && in[0] == ambe::headerByte &&
                     in.size() - 4 >= (size_t{in[1]} << 8 | in[2]);
  FUZZ_CHECK(p.has_value() == whole, whole ? "refused a whole packet" : "accepted a partial packet");
  if (!p) return;
  FUZZ_CHECK(p->Header == ambe::headerByte, "Header is not the start byte");
  FUZZ_CHECK(p->Length == (in[1] << 8 | in[2]), "Length differs from the head");
  FUZZ_CHECK(p->Type == in[3], "Type differs from the head");
  FUZZ_CHECK(p->Data.data() == in.data() + 4 && p->Data.size() == p->Length,
             "Data is not a view of the payload bytes");
  Bytes wire = ambe::EncodePacket(*p);
  FUZZ_CHECK(wire == Bytes(in.begin(), in.begin() + 4 + p->Length),
             "EncodePacket differs from the packet's input bytes");
}

// A hand-built packet: the head's fields from the input's first four bytes
// (Header whatever it is, Length not tied to Data), Data the rest.
void CheckEncodeAsStored(std::span<const uint8_t> in) {
  if (in.size() < 4) return;
  ambe::Packet p{in[0], static_cast<uint16_t>(in[1] << 8 | in[2]), in[3], in.subspan(4), nullptr};
  Bytes wire = ambe::EncodePacket(p);
  FUZZ_CHECK(wire == Bytes(in.begin(), in.end()), "EncodePacket changed a field or the payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  CheckParse(in);
  CheckEncodeAsStored(in);
  return 0;
}

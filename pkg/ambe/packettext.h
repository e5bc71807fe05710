// A device packet written as text, the way an operator gives one in the
// configuration (the bridge's reset packet) or on a command line (the
// simulator's): hexadecimal digits, two per byte, with blanks allowed
// between bytes.
//
//   auto [packet, err] = ambe::ParsePacketText("61 00 01 00 33");
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ambe {

// ParsePacketText reads text as bytes and checks that they are exactly one
// whole device packet: the start byte, a head that declares a payload of at
// most maxPayloadLength bytes, and that many payload bytes, nothing more.
// Errors name the fault: "byte %d is not two hexadecimal digits: %q",
// "no bytes", "it starts with %s, not with the start byte 61", "its 4-byte
// head is not whole", "its head declares %d payload bytes, more than the
// limit of 1020", "its head declares %d payload bytes, it holds %d".
// Stateless; any thread.
base::Result<std::vector<uint8_t>> ParsePacketText(std::string_view text);

}  // namespace ambe

#include "framer.h"

#include <algorithm>
#include <cstring>

#include "ambe/parser.h"

namespace bench {

std::span<uint8_t> Framer::Space() {
  if (begin != 0) {
    std::memmove(buf.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  return {buf.data() + end, buf.size() - end};
}

const std::vector<std::span<const uint8_t>>& Framer::Add(size_t n) {
  packets.clear();
  end += n;
  for (;;) {
    const auto first = buf.begin() + static_cast<long>(begin), last = buf.begin() + static_cast<long>(end);
    begin = static_cast<size_t>(std::find(first, last, ambe::headerByte) - buf.begin());
    const std::span<const uint8_t> data(buf.data() + begin, end - begin);
    if (data.size() < ambe::headSize) break;
    const size_t length = ambe::PayloadLength(data);
    if (length > ambe::maxPayloadLength) {
      begin++;
      continue;
    }
    if (data.size() < ambe::headSize + length) break;
    packets.push_back(data.first(ambe::headSize + length));
    begin += ambe::headSize + length;
  }
  // What waits is at most one packet less a byte (the length is checked
  // first), so Space() always leaves room for a read.
  return packets;
}

}  // namespace bench

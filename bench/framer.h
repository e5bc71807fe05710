// Framer cuts the device's packets out of a byte stream that arrives in
// reads of any size, for the benchmark's programs that frame as the bridge
// does: the floor relay (one datagram per packet) and the echo device (one
// answer per packet).
//
//   bench::Framer framer;
//   std::span<uint8_t> space = framer.Space();
//   ssize_t n = read(fd, space.data(), space.size());
//   for (std::span<const uint8_t> p : framer.Add(n)) ...  // each whole packet
//
// The rules are the bridge's parser's: a packet is the start byte 0x61, a
// 16-bit big-endian payload length, a type byte and the payload; bytes
// before a start byte are dropped, and a start byte whose length passes
// ambe::maxPayloadLength is noise, dropped, and the scan goes on from the
// byte after it. A packet whose rest has not come yet waits for the next
// read.
//
// Ownership: the framer owns its buffer. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bench {

class Framer {
 public:
  // The buffer holds kBufferSize bytes: far more than one read of a
  // terminal returns, beside the longest packet that may wait for its rest.
  static constexpr size_t kBufferSize = 65536;

  Framer() : buf(kBufferSize) {}

  // Space is where the next read goes; it moves the packet that waits for
  // its rest to the buffer's start first, so the packets Add returned last
  // are no longer valid. Never empty.
  std::span<uint8_t> Space();

  // Add takes the n bytes just read into Space() and returns every packet
  // now whole, in order, as views into the buffer, valid until the next
  // Space(). n must not exceed Space().size().
  const std::vector<std::span<const uint8_t>>& Add(size_t n);

 private:
  std::vector<uint8_t> buf;
  size_t begin = 0;  // where the bytes not yet framed start
  size_t end = 0;    // where they end
  std::vector<std::span<const uint8_t>> packets;  // what Add returned last
};

}  // namespace bench

// The byte-source and byte-sink interfaces that the bridge's streams share:
// the serial port handle, the in-memory pipe, and the buffered reader over
// either of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"

namespace base {

struct IoResult {
  size_t n = 0;
  Error err;
};

// A Reader yields bytes into buf and returns how many, beside an error. A
// read may yield bytes, an error, both, or neither: neither means "nothing
// yet" (a serial read time-out, an empty write into a pipe), never the end
// of the stream, which is ErrEOF().
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

// A Writer takes bytes and returns how many it took, beside an error.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

}  // namespace base

// ScriptReader: a byte source for tests that plays back a list of reads.
// Each read of the script yields some bytes, an error, both or neither, as
// real sources do (a serial read time-out yields neither). Reads past the
// end of the script all yield one chosen final result, by default ErrEOF().
//
//   ScriptReader src({{{0x61, 0x00}}, {}, {{0x01}, base::ErrEOF()}});
//   src.AddEmpty(99);
//
// A step whose bytes do not fit the caller's buffer is split: the bytes that
// fit are yielded now, the rest (and the step's error) by the next read.
//
// Single-threaded.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#include "base/io.h"

namespace testsupport {

class ScriptReader : public base::Reader {
 public:
  struct Step {
    std::vector<uint8_t> bytes = {};
    base::Error err = {};
  };

  ScriptReader() = default;
  explicit ScriptReader(std::initializer_list<Step> steps, Step final = {{}, base::ErrEOF()})
      : script(steps), last(std::move(final)) {}

  void Add(Step s) { script.push_back(std::move(s)); }
  void AddEmpty(int count) { script.insert(script.end(), count, Step{}); }
  void SetFinal(Step s) { last = std::move(s); }

  // Reads counts every call of Read; Requested lists the buffer sizes asked.
  int Reads() const { return reads; }
  const std::vector<size_t>& Requested() const { return requested; }
  // Left counts the script steps not yet played.
  size_t Left() const { return script.size(); }

  base::IoResult Read(std::span<uint8_t> buf) override {
    reads++;
    requested.push_back(buf.size());
    Step s = last;
    if (!script.empty()) {
      s = std::move(script.front());
      script.pop_front();
    }
    size_t n = std::min(buf.size(), s.bytes.size());
    if (n > 0) std::memcpy(buf.data(), s.bytes.data(), n);
    if (n < s.bytes.size()) {
      script.push_front(Step{{s.bytes.begin() + n, s.bytes.end()}, s.err});
      return {n, {}};
    }
    return {n, s.err};
  }

 private:
  std::deque<Step> script;
  Step last{{}, base::ErrEOF()};
  int reads = 0;
  std::vector<size_t> requested;
};

}  // namespace testsupport

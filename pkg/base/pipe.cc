#include "pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace base {

class PipeState {
 public:
  std::mutex writeMu;  // held by the one write being handed over

  std::mutex mu;  // guards everything below
  std::condition_variable offered;  // a write offers bytes, or the pipe closes
  std::condition_variable taken;    // a read took the offer, or the pipe closes
  const uint8_t* offer = nullptr;
  size_t offerLen = 0;
  bool offering = false;
  size_t takenLen = 0;
  bool closed = false;
};

IoResult PipeReader::Read(std::span<uint8_t> buf) {
  PipeState& s = *state;
  std::unique_lock lock(s.mu);
  s.offered.wait(lock, [&] { return s.offering || s.closed; });
  if (s.closed) return {0, ErrEOF()};
  size_t n = std::min(buf.size(), s.offerLen);
  if (n > 0) std::memcpy(buf.data(), s.offer, n);
  s.takenLen = n;
  s.offering = false;
  s.taken.notify_one();
  return {n, {}};
}

IoResult PipeWriter::Write(std::span<const uint8_t> data) {
  PipeState& s = *state;
  std::lock_guard one(s.writeMu);
  std::unique_lock lock(s.mu);
  size_t done = 0;
  bool first = true;  // so that an empty write is offered once
  while (first || done < data.size()) {
    first = false;
    if (s.closed) return {done, ErrClosedPipe()};
    s.offer = data.data() + done;
    s.offerLen = data.size() - done;
    s.offering = true;
    s.offered.notify_one();
    s.taken.wait(lock, [&] { return !s.offering || s.closed; });
    if (s.offering) {  // closed before a read took it
      s.offering = false;
      return {done, ErrClosedPipe()};
    }
    done += s.takenLen;
  }
  return {done, {}};
}

void PipeWriter::Close() {
  PipeState& s = *state;
  std::lock_guard lock(s.mu);
  s.closed = true;
  s.offered.notify_all();
  s.taken.notify_all();
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace base

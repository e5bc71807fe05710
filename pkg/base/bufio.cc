#include "bufio.h"

#include <algorithm>
#include <cstring>

namespace base {

BufferedReader::BufferedReader(Reader& src, size_t sz)
    : source(src), size(std::max(sz, MinSize)), buf(std::make_unique<uint8_t[]>(size)) {}

IoResult BufferedReader::readSource(std::span<uint8_t> dst) {
  IoResult res = source.Read(dst);
  // A source that claims more than it was given has broken its contract;
  // counting only what fits keeps the buffer's bounds whatever it says.
  res.n = std::min(res.n, dst.size());
  return res;
}

Error BufferedReader::takeError() {
  Error e = std::move(err);
  err = Error();
  return e;
}

void BufferedReader::fill() {
  // Only called with the buffer empty, so the whole buffer is free.
  r = w = 0;
  for (int i = 0; i < MaxEmptyReads; i++) {
    auto [n, e] = readSource({buf.get(), size});
    w += n;
    if (e) {
      err = e;
      return;
    }
    if (n > 0) return;
  }
  err = ErrNoProgress();
}

Result<uint8_t> BufferedReader::ReadByte() {
  while (r == w) {
    if (err) return {0, takeError()};
    fill();
  }
  return {buf[r++], {}};
}

IoResult BufferedReader::Read(std::span<uint8_t> dst) {
  if (dst.empty()) {
    if (Buffered() > 0) return {};
    return {0, takeError()};
  }
  if (r == w) {
    if (err) return {0, takeError()};
    if (dst.size() >= size) {
      // The destination holds at least a whole buffer: read straight into
      // it and save a copy. An error with the bytes waits, as below.
      auto [n, e] = readSource(dst);
      if (n == 0) return {0, e};
      err = e;
      return {n, {}};
    }
    r = w = 0;
    auto [n, e] = readSource({buf.get(), size});
    if (n == 0) return {0, e};
    w = n;
    err = e;
  }
  size_t n = std::min(dst.size(), Buffered());
  std::memcpy(dst.data(), buf.get() + r, n);
  r += n;
  return {n, {}};
}

IoResult BufferedReader::ReadFull(std::span<uint8_t> dst) {
  size_t got = 0;
  Error e;
  while (got < dst.size() && !e) {
    IoResult res = Read(dst.subspan(got));
    got += res.n;
    e = res.err;
  }
  if (got == dst.size()) return {got, {}};
  if (got > 0 && e == ErrEOF()) e = ErrUnexpectedEOF();
  return {got, e};
}

Result<std::span<const uint8_t>> BufferedReader::Peek(size_t n) {
  n = std::min(n, MinSize);
  if (size - r < n) {
    // Not enough room behind the unread bytes: move them to the front.
    std::memmove(buf.get(), buf.get() + r, Buffered());
    w -= r;
    r = 0;
  }
  Error e;
  while (Buffered() < n) {
    if (err) {
      e = takeError();
      break;
    }
    auto [got, serr] = readSource({buf.get() + w, size - w});
    w += got;
    if (got == 0) {
      e = serr;  // none: the source had nothing yet, ask again
    } else {
      err = serr;  // kept for after these bytes, as Read does
    }
    if (e) break;
  }
  std::span<const uint8_t> view(buf.get() + r, std::min(n, Buffered()));
  if (view.size() == n) return {view, {}};
  if (!view.empty() && e == ErrEOF()) e = ErrUnexpectedEOF();
  return {view, e};
}

void BufferedReader::Discard(size_t n) { r += std::min(n, Buffered()); }

}  // namespace base

// BufferedReader: a fixed buffer over a byte source, with the three reads a
// stream parser needs. It fetches the source in blocks so that a caller may
// take one byte at a time cheaply, and it decides how long a caller waits on
// a source that yields nothing (a serial read time-out, an empty pipe write):
//
//   ReadByte  gives up after 100 empty source reads in a row with
//             ErrNoProgress();
//   Read      makes at most one source read and passes an empty one on;
//   ReadFull  waits without limit for as long as the source yields nothing.
//
// An error that the source returns together with bytes is kept and reported
// once, by the first read after those bytes have been consumed; the source
// is asked afresh after that.
//
// Ownership: the reader borrows the source, which must outlive it.
// Thread safety: none; one thread uses a reader (and nothing else reads its
// source, since bytes fetched ahead sit in the buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "io.h"
#include "result.h"

namespace base {

class BufferedReader : public Reader {
 public:
  static constexpr size_t DefaultSize = 4096;
  static constexpr size_t MinSize = 16;
  // How many empty source reads in a row ReadByte accepts while filling.
  static constexpr int MaxEmptyReads = 100;

  // The buffer holds size bytes (at least MinSize).
  explicit BufferedReader(Reader& source, size_t size = DefaultSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Size returns the capacity of the buffer.
  size_t Size() const { return size; }
  // Buffered returns how many bytes are buffered and not yet consumed.
  size_t Buffered() const { return w - r; }

  // ReadByte returns the next byte. With the buffer empty it first reports a
  // stored error, else fills the buffer: up to MaxEmptyReads source reads,
  // stopping at the first that yields bytes or an error; if none does, the
  // error is ErrNoProgress().
  [[nodiscard]] Result<uint8_t> ReadByte();

  // Read copies buffered bytes into buf, up to its length, without touching
  // the source. With the buffer empty it reports a stored error, else makes
  // exactly one source read: no bytes gives {0, the source's error}, which
  // may be none; bytes are returned and an error that came with them is
  // kept for the next call. An empty buf returns {0, no error} while bytes
  // are buffered, else the stored error.
  [[nodiscard]] IoResult Read(std::span<uint8_t> buf) override;

  // ReadFull fills all of buf. Reads that yield nothing are repeated without
  // limit. On failure n tells how many bytes arrived and err is
  // ErrUnexpectedEOF() when some did and the source ended, else the error as
  // it came (ErrEOF() itself when nothing arrived). An empty buf succeeds at
  // once.
  [[nodiscard]] IoResult ReadFull(std::span<uint8_t> buf);

  // Peek makes sure that n bytes (at most MinSize) are buffered and returns
  // them without consuming them: a caller may look at what comes next and
  // then decide whether to take it (Discard). It waits and fails exactly as
  // ReadFull does; on failure the view holds the bytes that did arrive,
  // fewer than n, still buffered.
  [[nodiscard]] Result<std::span<const uint8_t>> Peek(size_t n);

  // Discard consumes n buffered bytes (at most Buffered()).
  void Discard(size_t n);

  // Unread shows the buffered bytes, not yet consumed, without reading the
  // source; valid until the next call that reads or consumes.
  std::span<const uint8_t> Unread() const { return {buf.get() + r, w - r}; }

 private:
  void fill();
  Error takeError();
  IoResult readSource(std::span<uint8_t> dst);

  Reader& source;
  size_t size;
  std::unique_ptr<uint8_t[]> buf;
  size_t r = 0;  // read position
  size_t w = 0;  // write position; bytes in [r, w) are buffered
  Error err;     // stored error, reported once
};

}  // namespace base

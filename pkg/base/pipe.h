// An in-memory byte pipe with no buffer of its own: each write hands its
// bytes straight to reads (copying them into the reading call's buffer) and
// returns once all of them have been taken. Writes from several threads are taken one at
// a time, each whole before the next begins. A zero-length write still
// reaches a waiting read, which then returns no bytes and no error.
//
// Once the writing end is closed, every read returns ErrEOF() at once and
// every write, also one still waiting, fails with ErrClosedPipe(); bytes of
// a write not yet taken are lost.
//
// Thread safety: any number of threads may write, read and close at once.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "io.h"

namespace base {

class PipeState;

class PipeReader : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : state(std::move(s)) {}
  // Read waits for a write or the close of the writing end.
  IoResult Read(std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<PipeState> state;
};

class PipeWriter : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : state(std::move(s)) {}
  // Write returns once all of data has been read, or fails with
  // ErrClosedPipe() and the count taken so far when the pipe is closed.
  IoResult Write(std::span<const uint8_t> data) override;
  // TryWrite hands data over only if that needs no waiting: a read waits
  // with room for all of it and no other write is under way. It returns the
  // result of the write then (or ErrClosedPipe() on a closed pipe), and none,
  // having done nothing, when the write would have to wait.
  std::optional<IoResult> TryWrite(std::span<const uint8_t> data);
  // Close closes the writing end. Closing twice is harmless.
  void Close();

 private:
  std::shared_ptr<PipeState> state;
};

// NewPipe returns the two ends of a new pipe. Each end keeps the pipe alive.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe();

}  // namespace base

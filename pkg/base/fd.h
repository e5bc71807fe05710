// Owners for file descriptors, and the whole write to one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"

namespace base {

// UniqueFd owns one descriptor and closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Release gives up ownership and returns the descriptor.
  int Release();
  // Close closes the descriptor now and returns the system's error, if any.
  Error Close();
  void Reset() { (void)Close(); }

 private:
  int fd = -1;
};

// SharedFd owns a descriptor that several threads use at once and one of
// them closes. Each system call on the descriptor runs inside a Use. Close
// marks the descriptor closed at once, so no new Use begins, and the number
// is released only when the last Use has ended: no call can ever reach the
// number after the kernel may have handed it to another file.
//
// Thread safety: every method may be called from any thread. Beginning and
// ending a Use take no lock: they are on every packet's path.
class SharedFd {
 public:
  class Use {
   public:
    Use(Use&& o) noexcept : owner(o.owner), fd(o.fd) { o.owner = nullptr; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;
    ~Use();
    int Fd() const { return fd; }

   private:
    friend class SharedFd;
    Use(SharedFd* o, int f) : owner(o), fd(f) {}
    SharedFd* owner;
    int fd;
  };

  // beforeClose, if given, runs with the descriptor just before it is closed
  // (on whichever thread releases it).
  explicit SharedFd(UniqueFd fd, std::function<void(int)> beforeClose = {});
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  // The destructor must not run while a Use is alive.
  ~SharedFd() = default;

  // Acquire begins a Use, or returns none once Close has been called.
  std::optional<Use> Acquire();

  // Close marks the descriptor closed. When no Use is alive it is closed now
  // and the result of close(2) is returned; otherwise the last Use closes it
  // and Close returns no error. A second Close returns no error.
  Error Close();

  bool Closed() const;

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;

  // leave ends one Use (or a refused Acquire) and releases the descriptor
  // when it was the last one after Close.
  void leave();
  // release closes the descriptor, once, whoever calls it.
  Error release();

  std::atomic<uint64_t> state{0};  // Uses alive, plus kClosed once closed
  std::atomic<bool> released{false};
  UniqueFd fd;  // read by Uses; closed by release only
  std::function<void(int)> beforeClose;
};

// WriteFull writes all of data to fd, going on after short counts and
// EINTR. Returns the system's error of the write that failed; the bytes
// before it have been written.
[[nodiscard]] Error WriteFull(int fd, std::span<const uint8_t> data);
[[nodiscard]] inline Error WriteFull(int fd, std::string_view text) {
  return WriteFull(fd, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace base

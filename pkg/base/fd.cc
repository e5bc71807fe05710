#include "fd.h"

#include <unistd.h>

#include <cerrno>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd = o.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int f = fd;
  fd = -1;
  return f;
}

Error WriteFull(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Error UniqueFd::Close() {
  if (fd < 0) return {};
  int f = Release();
  // Linux releases the number even when close reports EINTR, so never retry.
  if (::close(f) < 0 && errno != EINTR) return SysError(errno);
  return {};
}

SharedFd::SharedFd(UniqueFd f, std::function<void(int)> before)
    : fd(std::move(f)), beforeClose(std::move(before)) {}

std::optional<SharedFd::Use> SharedFd::Acquire() {
  if (state.fetch_add(1) & kClosed) {
    leave();
    return std::nullopt;
  }
  return Use(this, fd.Get());
}

SharedFd::Use::~Use() {
  if (owner != nullptr) owner->leave();
}

void SharedFd::leave() {
  if (state.fetch_sub(1) - 1 == kClosed) (void)release();
}

Error SharedFd::Close() {
  uint64_t before = state.fetch_or(kClosed);
  if (before & kClosed) return {};
  if (before == 0) return release();
  return {};  // the last Use releases it
}

bool SharedFd::Closed() const { return state.load() & kClosed; }

Error SharedFd::release() {
  // Close and a refused Acquire may both see the last Use go; one of them
  // releases the number.
  if (released.exchange(true)) return {};
  if (beforeClose && fd) beforeClose(fd.Get());
  return fd.Close();
}

}  // namespace base

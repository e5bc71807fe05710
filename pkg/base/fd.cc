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
  std::lock_guard lock(mu);
  if (closed) return std::nullopt;
  users++;
  return Use(this, fd.Get());
}

SharedFd::Use::~Use() {
  if (owner == nullptr) return;
  std::unique_lock lock(owner->mu);
  if (--owner->users == 0 && owner->closed) (void)owner->ReleaseLocked(lock);
}

Error SharedFd::Close() {
  std::unique_lock lock(mu);
  if (closed) return {};
  closed = true;
  if (users > 0) return {};
  return ReleaseLocked(lock);
}

bool SharedFd::Closed() const {
  std::lock_guard lock(mu);
  return closed;
}

Error SharedFd::ReleaseLocked(std::unique_lock<std::mutex>& lock) {
  // closed is set and users is 0, so nobody else can reach fd: release it
  // outside the lock, since the hook may make system calls.
  UniqueFd f = std::move(fd);
  lock.unlock();
  if (beforeClose && f) beforeClose(f.Get());
  return f.Close();
}

}  // namespace base

// Test helpers for the serial tests: a real pseudo-terminal whose master the
// test keeps, and ways to watch this process's descriptors and threads
// through /proc. Test-only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace ambe {

using Bytes = std::vector<uint8_t>;

// WaitFor polls cond every millisecond until it holds or limit has passed;
// it returns whether it held.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pty is a pseudo-terminal pair. The test keeps the master; the slave, which
// stands in for the serial device, is closed at once and reopened by path
// by the code under test.
class Pty {
 public:
  Pty() {
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) < 0) return;
    master = base::UniqueFd(m);
    base::UniqueFd slave(s);
    (void)fcntl(m, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (ptsname_r(m, name, sizeof name) == 0) path = name;
  }

  bool Ok() const { return master && !path.empty(); }
  int Master() const { return master.Get(); }
  const std::string& Path() const { return path; }
  void CloseMaster() { master.Reset(); }

  // Read collects up to want bytes from the master, waiting at most limit.
  Bytes Read(size_t want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Bytes got;
    auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buf[65536];
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{master.Get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(master.Get(), buf, std::min(sizeof buf, want - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  bool Write(const Bytes& b) {
    return ::write(master.Get(), b.data(), b.size()) == static_cast<ssize_t>(b.size());
  }

 private:
  base::UniqueFd master;
  std::string path;
};

// FdsOn lists this process's descriptors that refer to path.
inline std::vector<int> FdsOn(const std::string& path) {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = readdir(d)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, n) == path) fds.push_back(atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

// OpenFlags returns the file status flags of fd as /proc shows them, which
// include O_CLOEXEC, or -1.
inline long OpenFlags(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      return strtol(octal.c_str(), nullptr, 8);
    }
  }
  return -1;
}

// InSyscall reports whether thread tid of this process is blocked in system
// call nr.
inline bool InSyscall(pid_t tid, long nr) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  return (in >> first) && first == std::to_string(nr);
}

}  // namespace ambe

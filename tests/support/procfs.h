// This process's descriptors and threads as /proc shows them, for tests that
// check what is open and where a thread waits.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// OpenFds maps each open descriptor of this process to what it refers to.
inline std::map<int, std::string> OpenFds() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int self = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == self) continue;
    char target[4096];
    ssize_t n = readlinkat(self, e->d_name, target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  closedir(dir);
  return fds;
}

// FdsOn lists this process's descriptors that refer to path.
inline std::vector<int> FdsOn(const std::string& path) {
  std::vector<int> fds;
  for (const auto& [fd, target] : OpenFds()) {
    if (target == path) fds.push_back(fd);
  }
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

}  // namespace testsupport

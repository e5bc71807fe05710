// What the fuzz targets share: a property check that ends the run as a
// finding, and a memory-backed file that inputs are written to.
//
// Thread safety: none; libFuzzer runs a target on one thread.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"

namespace fuzz {

// Fail reports a broken property on standard error and aborts, which
// libFuzzer records as a finding together with the input.
[[noreturn]] inline void Fail(std::string_view what) {
  base::WriteAll(2, base::Sprintf("property broken: %s\n", what));
  std::abort();
}

#define FUZZ_CHECK(cond, what)         \
  do {                                 \
    if (!(cond)) ::fuzz::Fail(what);   \
  } while (0)

// MemFile is an anonymous file in memory that a target rewrites for every
// input: code under test opens it by Path() or writes to it through Fd()
// like any other file, without touching the disk.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd(memfd_create(name, MFD_CLOEXEC)) {
    if (!fd) Fail(base::Sprintf("memfd_create: %v", base::SysError(errno)));
  }

  int Fd() const { return fd.Get(); }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd.Get()); }

  // Set replaces the whole content with data.
  void Set(std::string_view data) {
    Clear();
    for (size_t at = 0; at < data.size();) {
      ssize_t n = pwrite(fd.Get(), data.data() + at, data.size() - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(base::Sprintf("memfd write: %v", base::SysError(errno)));
      at += static_cast<size_t>(n);
    }
  }

  // Clear empties the file and puts the offset back at its start, so that
  // writes through Fd() begin afresh.
  void Clear() {
    if (ftruncate(fd.Get(), 0) != 0 || lseek(fd.Get(), 0, SEEK_SET) != 0) {
      Fail(base::Sprintf("memfd reset: %v", base::SysError(errno)));
    }
  }

  // Content returns everything written so far.
  std::string Content() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd.Get(), buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(base::Sprintf("memfd read: %v", base::SysError(errno)));
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  base::UniqueFd fd;
};

}  // namespace fuzz

/*
 * Creates a uniquely named directory under TMPDIR, or /tmp when TMPDIR is unset or empty, and
 * removes it with everything in it on destruction. Failures are reported as test failures rather
 * than thrown, and a failed creation leaves path empty.
 */
#include "tempdir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fd.h"

namespace testsupport {

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  // mkdtemp fills in the six Xs in place, so the template must be a writable buffer.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ambe-test.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    return;
  }
  path = tmpl;
}

TempDir::~TempDir() {
  // An empty path means mkdtemp failed, so there is nothing to remove.
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) ADD_FAILURE() << "removing " << path << ": " << ec.message();
}

std::string TempDir::Join(std::string_view name) const { return path + "/" + std::string(name); }

std::string TempDir::WriteFile(std::string_view name, std::string_view content) const {
  std::string file = Join(name);
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    ADD_FAILURE() << "creating " << file << ": " << strerror(errno);
    // The path is still returned so the caller has a name; the test is already failed.
    return file;
  }
  // write may take fewer bytes than asked, so the rest is resent; EINTR is retried.
  while (!content.empty()) {
    ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "writing " << file << ": " << strerror(errno);
      break;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (base::Error err = fd.Close()) ADD_FAILURE() << "closing " << file << ": " << err.Text();
  return file;
}

}  // namespace testsupport

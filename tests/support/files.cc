/*
 * Gives tests a temporary folder tied to an object's lifetime and a way to replace a file whole.
 * The constructor makes the folder with mkdtemp, WriteFile goes through ReplaceFile, and removal
 * runs at most once, from Remove or from the destructor.
 */
#include "support/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the six X's in place, which is why
  // tmpl.data() is passed.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) base::Fatalf("%v", base::PathError("mkdtemp", tmpl, errno));
  path = tmpl;
}

TempDir::~TempDir() {
  // The failure goes to descriptor 2 instead of ending the program.
  if (base::Error err = Remove()) base::WriteAll(2, base::Sprintf("%v\n", err));
}

std::string TempDir::WriteFile(std::string_view name, std::string_view content) const {
  std::string file = Join(name);
  if (base::Error err = ReplaceFile(file, content)) base::Fatalf("%v", err);
  return file;
}

base::Error TempDir::Remove() {
  if (removed) return {};
  // Set before removing, so the destructor does not try a failed removal again.
  removed = true;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Errorf("removing %s: %s", path, ec.message());
  return {};
}

base::Error ReplaceFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  base::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::PathError("open", tmp, errno);
  base::Error err = base::WriteFull(fd.Get(), text);
  // A close error counts only when the write succeeded, so the first failure is the one reported.
  if (base::Error cerr = fd.Close(); !err) err = cerr;
  if (!err && rename(tmp.c_str(), path.c_str()) < 0) err = base::PathError("rename", tmp, errno);
  // The temporary is removed on any failure, leaving path untouched.
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace testsupport

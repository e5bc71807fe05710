// Files for the programs that run the bridge outside the test framework
// (the soak run): a scratch folder that goes with its owner, and a file
// written whole or not at all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace testsupport {

// ScratchDir is a fresh folder under $TMPDIR (or /tmp), removed with all it
// holds when destroyed. One thread at a time.
class ScratchDir {
 public:
  // Make creates the folder; prefix starts its name. Error: mkdtemp's.
  static base::Result<std::unique_ptr<ScratchDir>> Make(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path; }
  // Join returns the path of name inside the folder.
  std::string Join(std::string_view name) const { return path + "/" + std::string(name); }

 private:
  explicit ScratchDir(std::string p) : path(std::move(p)) {}
  std::string path;
};

// ReplaceFile writes text to path through a temporary file beside it, so
// that path holds either its old content or the whole new one. Errors:
// the system's, naming the file.
base::Error ReplaceFile(const std::string& path, std::string_view text);

}  // namespace testsupport

// Files for the tests and the long-run programs (the benchmark, the soak
// run): a temporary folder that goes with its owner, and a file written
// whole or not at all. Free of any test framework, so that all of them
// share it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace testsupport {

// TempDir is a fresh folder under $TMPDIR (or /tmp), removed with all it
// holds when destroyed. Not copyable; one thread at a time.
//
//   testsupport::TempDir dir("ambe-soak");
//   std::string config = dir.WriteFile("bridge.ini", text);
class TempDir {
 public:
  // TempDir makes the folder; prefix starts its name. A folder that cannot
  // be made is fatal: nothing that asks for one can go on without it.
  explicit TempDir(std::string_view prefix = "ambe-test");
  // ~TempDir removes the folder unless Remove has; a failure is written to
  // standard error.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // Join returns the path of name inside the folder.
  std::string Join(std::string_view name) const { return path + "/" + std::string(name); }

  // WriteFile writes content, byte for byte, to the file name inside the
  // folder (as ReplaceFile does) and returns the file's path. A failure is
  // fatal, as for the folder itself.
  std::string WriteFile(std::string_view name, std::string_view content) const;

  // Remove removes the folder now, with all it holds. Error: the system's.
  base::Error Remove();

 private:
  std::string path;
  bool removed = false;
};

// ReplaceFile writes text to path through a temporary file beside it, so
// that path holds either its old content or the whole new one. Errors:
// the system's, naming the file.
base::Error ReplaceFile(const std::string& path, std::string_view text);

}  // namespace testsupport

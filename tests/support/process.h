// Child processes for end-to-end tests: start a real program with a given
// argument vector and working directory, capture its standard output and
// standard error separately, signal it, and wait for it with a bound.
//
//   auto [child, err] = testsupport::Child::Spawn({.path = kBridge, .argv = {"ambe-bridge", "-v"}});
//   ASSERT_FALSE(err) << err.Text();
//   auto [status, werr] = child->Wait(std::chrono::seconds(10));
//   EXPECT_EQ(status, testsupport::Exited(0));
//   EXPECT_EQ(child->Stdout(), "Version: 1.0.2\n");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"

namespace testsupport {

// How a child ended: by exit(code) or by a signal.
struct ExitStatus {
  bool exited = false;
  int code = -1;   // when exited
  int signal = 0;  // when !exited
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
ExitStatus Exited(int code);
ExitStatus Signaled(int sig);
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);
// Describe gives "exit status N" or "signal N", for messages.
std::string Describe(const ExitStatus& s);

enum class Stream { Stdout, Stderr };

struct SpawnOptions {
  std::string path = {};               // the file executed
  std::vector<std::string> argv = {};  // argv[0] included, independent of path; empty: {path}
  std::string workDir = {};            // empty: the test's own working directory
  std::vector<std::string> env = {};   // "NAME=value" added to (or replacing in) the test's environment
  bool newProcessGroup = false;        // lead a process group of its own, as a shell's job would
};

// Child is one running program. Its standard input is /dev/null; its
// standard output and standard error are pipes that a thread of the Child
// drains all the time, so a chatty child never blocks. The child starts with
// no blocked signals and the default action for the termination signals and
// SIGPIPE, whatever the test process has set.
//
// Destroying a Child that has not been waited for kills it with SIGKILL and
// reaps it. Every method may be called from any thread.
class Child {
 public:
  // Spawn starts the program. Errors: the system's, for pipes, the working
  // directory, or an executable that cannot be run.
  static base::Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& opts);

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid; }

  // Ended tells whether the program has ended, without waiting for it; a
  // program that has ended but not been waited for stays unreaped.
  bool Ended() const;

  // Signal sends sig to the child. Error: the child has been reaped.
  base::Error Signal(int sig);
  // SignalGroup sends sig to the child's whole process group, as Ctrl+C in a
  // terminal would (the child must lead its own group: newProcessGroup).
  base::Error SignalGroup(int sig);

  // Wait waits up to timeout for the child to end, then until its output
  // pipes are drained (within the same bound), and returns how it ended. On
  // time-out the child is killed and reaped, and the error says so. Once
  // reaped, Wait returns the same status at once.
  base::Result<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // WaitForOutput waits up to timeout until the captured stream contains
  // text; false on time-out or when the stream ends without it.
  bool WaitForOutput(Stream s, std::string_view text, std::chrono::milliseconds timeout);

  // Output returns what the stream has yielded so far.
  std::string Output(Stream s) const;
  std::string Stdout() const { return Output(Stream::Stdout); }
  std::string Stderr() const { return Output(Stream::Stderr); }
  // OutputFrom returns what the stream has yielded after its first from
  // bytes, for a reader that follows a long output as it grows.
  std::string OutputFrom(Stream s, size_t from) const;

 private:
  Child() = default;
  void drain();
  bool waitDrained(std::chrono::steady_clock::time_point deadline);
  base::Error reap(std::chrono::steady_clock::time_point deadline);

  pid_t pid = -1;
  bool group = false;    // leads its own process group
  base::UniqueFd pidFd;  // pins the process, so signals never reach a reused pid
  base::UniqueFd outFd, errFd, wakeFd;
  std::thread drainer;
  std::mutex waitMu;  // one Wait at a time, so only one thread reaps

  mutable std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::string out, err;
  bool outOpen = true, errOpen = true;
  bool reaped = false;
  ExitStatus status;
};

// StopChild ends c with SIGTERM (SIGKILL after bound) and says what went
// wrong, naming it name: it had to be killed, or did not exit with status 0
// (with what it wrote to standard error).
base::Error StopChild(Child& c, std::string_view name, std::chrono::milliseconds bound);

// MaskLogPrefixes replaces the "YYYY/MM/DD HH:MM:SS " that starts a log line
// with "<log> " on every line that has one, so that a test can compare
// standard error byte for byte apart from the time.
std::string MaskLogPrefixes(std::string_view text);

}  // namespace testsupport

#include "stop_signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "base/log.h"

namespace tools {
namespace {

int signalFd = -1;  // set once by BlockSignals, never closed
std::atomic<bool> stopped{false};
std::atomic<uint64_t> arrived{0};  // bit n: signal n came and was not asked about yet

// TakeWaiting reads every signal that waits into stopped and arrived.
void TakeWaiting() {
  signalfd_siginfo info;
  while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const auto sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGINT || sig == SIGTERM) {
      stopped = true;
    } else if (sig < 64) {
      arrived.fetch_or(uint64_t{1} << sig);
    }
  }
}

}  // namespace

void BlockSignals(std::initializer_list<int> also) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (int sig : also) sigaddset(&set, sig);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    base::Fatalf("pthread_sigmask: %v", base::SysError(err));
  }
  // An ignored signal is discarded even while blocked, and a shell starts
  // a program in the background with SIGINT ignored; blocked, the default
  // action can no longer end the program.
  for (int sig = 1; sig < 64; sig++) {
    if (sigismember(&set, sig) == 1) signal(sig, SIG_DFL);
  }
  signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) base::Fatalf("signalfd: %v", base::SysError(errno));
  signal(SIGPIPE, SIG_IGN);
}

int SignalFd() { return signalFd; }

bool StopRequested() {
  TakeWaiting();
  return stopped;
}

Arrived TakeArrived() {
  TakeWaiting();
  return {arrived.exchange(0)};
}

bool StopWithin(std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!StopRequested()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    pollfd p{signalFd, POLLIN, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    (void)ppoll(&p, 1, &wait, nullptr);
  }
  return true;
}

}  // namespace tools

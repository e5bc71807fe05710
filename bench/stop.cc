#include "stop.h"

#include <signal.h>

#include <thread>

namespace bench {
namespace {

volatile sig_atomic_t stopSignal = 0;

void OnStop(int sig) { stopSignal = sig; }

}  // namespace

void InstallStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;  // no SA_RESTART: a waiting poll returns at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return stopSignal != 0; }

const base::Error& ErrInterrupted() {
  static const base::Error err = base::Error::New("interrupted");
  return err;
}

base::Error Pause(std::chrono::nanoseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (StopRequested()) return ErrInterrupted();
    auto left = end - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
  }
  return StopRequested() ? ErrInterrupted() : base::Error();
}

}  // namespace bench

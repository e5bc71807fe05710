#include "stop_signal.h"

#include <signal.h>

namespace tools {
namespace {

volatile sig_atomic_t stopSignal = 0;

void OnStop(int sig) { stopSignal = sig; }

}  // namespace

void InstallStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return stopSignal != 0; }

}  // namespace tools

// The signals that control ambe-sim besides SIGINT and SIGTERM, for the
// programs and tests that drive it: the real-time ones are numbered from
// SIGRTMIN, which the C library decides at run time.
#pragma once

#include <signal.h>

namespace sim {

// An adapter pulled out, and plugged in again.
inline int UnplugSignal() { return SIGUSR1; }
inline int ReplugSignal() { return SIGUSR2; }
// Silent until the cure of --silent-until.
inline int SilenceSignal() { return SIGURG; }
// Silent until the next reopen of the terminal, whatever --silent-until says.
inline int SilenceUntilReopenSignal() { return SIGRTMIN; }
// The device resets by itself and forgets its settings: the gain goes back
// to its default, and nothing else shows it.
inline int ForgetSignal() { return SIGRTMIN + 1; }
// Noise on the line from the device's side begins, or ends.
inline int NoiseSignal() { return SIGRTMIN + 2; }

}  // namespace sim

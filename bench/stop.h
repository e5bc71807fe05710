// Ctrl+C and SIGTERM for the benchmark: they only set a flag, and every
// wait in the benchmark is bounded and checks it, so the driver winds down
// in order (stopping its processes and removing its files) within moments.
#pragma once

#include <chrono>

#include "base/error.h"
#include "stop_signal.h"

namespace bench {

// The flag and its handlers are the tools' (tools/stop_signal.h).
using tools::InstallStopHandlers;
using tools::StopRequested;

// ErrInterrupted is the error every wait returns once a stop is requested.
const base::Error& ErrInterrupted();

// Pause sleeps for d, in short steps; ErrInterrupted when a stop comes.
base::Error Pause(std::chrono::nanoseconds d);

}  // namespace bench

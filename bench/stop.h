// Ctrl+C and SIGTERM for the benchmark: they are read from the tools'
// signalfd (tools/stop_signal.h), which every wait in the benchmark polls or
// looks at, so the driver winds down in order (stopping its processes and
// removing its files) within moments.
#pragma once

#include <chrono>

#include "base/error.h"
#include "stop_signal.h"

namespace bench {

using tools::SignalFd;
using tools::StopRequested;

// ErrInterrupted is the error every wait returns once a stop is requested.
const base::Error& ErrInterrupted();

// Pause waits for d; ErrInterrupted as soon as a stop comes.
base::Error Pause(std::chrono::nanoseconds d);

}  // namespace bench

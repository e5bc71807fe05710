// Ctrl+C and SIGTERM for the benchmark: they only set a flag, and every
// wait in the benchmark is bounded and checks it, so the driver winds down
// in order (stopping its processes and removing its files) within moments.
#pragma once

#include <chrono>

#include "base/error.h"

namespace bench {

// InstallStopHandlers routes SIGINT and SIGTERM to the flag and ignores
// SIGPIPE. Call once, on the main thread, before starting any thread.
void InstallStopHandlers();

// StopRequested tells whether SIGINT or SIGTERM has arrived.
bool StopRequested();

// ErrInterrupted is the error every wait returns once a stop is requested.
const base::Error& ErrInterrupted();

// Pause sleeps for d, in short steps; ErrInterrupted when a stop comes.
base::Error Pause(std::chrono::nanoseconds d);

}  // namespace bench

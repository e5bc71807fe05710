// Waiting for a quiet line. A device that has just come back may still be
// talking: an answer to a probe that came too late for the probe's read, or
// packets of its own at power-up. Nobody asked for those bytes, so they are
// read and thrown away before the port is handed to the pumps.
//
//   uint64_t thrown = ambe::DrainUntilQuiet(port, 50ms, 1s);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/io.h"

namespace ambe {

// The clock the drain reads; tests pass their own.
using QuietClock = std::function<std::chrono::steady_clock::time_point()>;

// DrainUntilQuiet reads from port and discards what it reads until nothing
// has come for quiet, or until bound has passed since the call, whichever is
// first, and returns the count of bytes discarded. A read that fails (the
// port was closed or the device went away) ends it at once: what the failure
// means is for the port's next user to find. port's reads must come back
// with nothing after a while of silence (a read time-out no longer than
// quiet), since the drain checks the time only between reads.
uint64_t DrainUntilQuiet(base::Reader& port, std::chrono::milliseconds quiet, std::chrono::milliseconds bound,
                         const QuietClock& now = std::chrono::steady_clock::now);

}  // namespace ambe

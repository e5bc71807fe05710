// The stop signals of the benchmark's own programs (floor-relay,
// echo-device) as a descriptor, so that their poll loops see SIGINT and
// SIGTERM without a race and with no handler.
#pragma once

#include "base/fd.h"
#include "base/result.h"

namespace bench {

// StopSignalFd blocks SIGINT and SIGTERM in the calling thread (call it
// before starting any other) and returns a descriptor that becomes readable
// when one arrives. Errors: the system's.
base::Result<base::UniqueFd> StopSignalFd();

}  // namespace bench

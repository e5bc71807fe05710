// Raw mode for the terminals of the benchmark's programs (the echo device,
// the floor relay, the client that drives the device alone): bytes pass
// unchanged, and a read returns as soon as one has come.
#pragma once

#include "base/error.h"

namespace bench {

// MakeRaw sets the terminal open on fd to raw mode, VMIN 1 and VTIME 0, at
// once. Errors: the system's, "tcgetattr: ..." or "tcsetattr: ...".
base::Error MakeRaw(int fd);

}  // namespace bench

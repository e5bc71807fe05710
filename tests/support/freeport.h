// A UDP port for a server under test, free of any test framework so that
// the benchmark shares it.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace testsupport {

// FindFreeUdpPort returns a UDP port that nothing on this host had bound a
// moment ago, over IPv6 and IPv4 alike where the host has IPv6. Error: the
// system's, when no socket could be bound.
base::Result<uint16_t> FindFreeUdpPort();

}  // namespace testsupport

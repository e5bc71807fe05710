// The command line of the small programs around the bridge (ambe-sim,
// ambe-ping, the benchmark's floor relay): options through base::FlagSet,
// with a usage text written by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag.h"

namespace tools {

// ParseCommandLine parses the arguments of argv (after the program's name)
// with flags, whose options the caller has defined; it defines "h" itself.
// Arguments that are not options may stand before, between and after them;
// they are returned in positional, in order. Every argument after "--" is
// one of them, also one that begins with "-".
//
// "-h", "-help" and "--help" write usage to standard output and return 0:
// the program ends there. A bad option writes FlagSet's error line, then
// usage, to standard error and returns 2. Otherwise it returns none and the
// program goes on.
std::optional<int> ParseCommandLine(base::FlagSet& flags, int argc, char** argv, std::string_view usage,
                                    std::vector<std::string>& positional);

}  // namespace tools

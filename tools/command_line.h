// The command line of the small programs around the bridge (ambe-sim,
// ambe-ping, the benchmark's programs, the soak run): options through
// base::FlagSet, with a usage text written by hand or one that ends with
// the set's own option list.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag.h"

namespace tools {

// MustDefine takes the results of the program's option definitions
// (flags.IntVar(...), ...) and ends the process on the first that failed: a
// name defined twice or a bad name is a fault in the program, not in its
// command line.
void MustDefine(std::initializer_list<base::Error> definitions);

// ListedUsage is a usage text built from the option definitions
// themselves, so that their help is written once: synopsis (its first
// lines, each ending in a line break), a blank line, "Options:" and
// FlagSet::Defaults(). Programs whose usage text is fixed elsewhere (a test
// holds it byte for byte) keep theirs written by hand.
std::string ListedUsage(std::string_view synopsis, const base::FlagSet& flags);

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

// ParseListed is ParseCommandLine with ListedUsage(synopsis, flags) as the
// usage text, "-h" among the options listed.
std::optional<int> ParseListed(base::FlagSet& flags, int argc, char** argv, std::string_view synopsis,
                               std::vector<std::string>& positional);

}  // namespace tools

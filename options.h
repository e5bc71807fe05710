// The program's command-line options: what they are and the usage text
// that lists them. The program and the option parser's fuzz target share
// them, so both always see the same options.
#pragma once

#include <string>

#include "base/flag.h"

namespace ambebridge {

struct Options {
  std::string configFile;
  bool showVersion = false;
  bool showHelp = false;
};

// DefineOptions defines -c, -v and -h on flags, bound to opts. Errors come
// from FlagSet and mean a fault in this definition.
[[nodiscard]] base::Error DefineOptions(base::FlagSet& flags, Options& opts);

// UsageText is the usage text for the invocation name program: the usage
// line, an empty line, "Options:" and the option list of flags.
std::string UsageText(const std::string& program, const base::FlagSet& flags);

}  // namespace ambebridge

/*
 * Binds the -c, -v and -h flags to an Options struct and builds the usage text.
 */
#include "options.h"

#include "base/format.h"

namespace ambebridge {

base::Error DefineOptions(base::FlagSet& flags, Options& opts) {
  // All three flags are defined before any error is checked; the first failing one is returned.
  base::Error errs[] = {
      flags.StringVar(&opts.configFile, "c", "config.ini", "Path to configuration file"),
      flags.BoolVar(&opts.showVersion, "v", false, "Show version information"),
      flags.BoolVar(&opts.showHelp, "h", false, "Show help information"),
  };
  for (const base::Error& err : errs) {
    if (err) return err;
  }
  return {};
}

std::string UsageText(const std::string& program, const base::FlagSet& flags) {
  return base::Sprintf("Usage: %s [options]\n\nOptions:\n", program) + flags.Defaults();
}

}  // namespace ambebridge

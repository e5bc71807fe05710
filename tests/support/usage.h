// The usage text that the program's option parser must print, written out
// in full apart from the code that builds it, so that the option list, its
// order and its layout are checked too.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// ExpectedUsage is the usage text for the program's three options as
// printed under argument zero argv0.
inline std::string ExpectedUsage(std::string_view argv0) {
  return "Usage: " + std::string(argv0) +
         " [options]\n"
         "\n"
         "Options:\n"
         "  -c string\n"
         "    \tPath to configuration file (default \"config.ini\")\n"
         "  -h\tShow help information\n"
         "  -v\tShow version information\n";
}

}  // namespace testsupport

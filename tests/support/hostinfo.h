// What a report of a long run says about the host and the time it ran,
// for the programs that run the bridge outside the test framework.
#pragma once

#include <string>

namespace testsupport {

// MachineInfo gives "N cores, MODEL" for this host.
std::string MachineInfo();
// LoadAverage gives the host's 1, 5 and 15 minute load averages.
std::string LoadAverage();
// LocalDate gives the local time now as "YYYY-MM-DD HH:MM".
std::string LocalDate();

}  // namespace testsupport

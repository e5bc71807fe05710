// Terminals for everything around the bridge (the simulator, the
// benchmark's echo device, floor relay and client, and the tests' device
// and terminals): raw mode, and a new pseudo-terminal whose device side such
// a program or test plays. The one place for both.
//
// The bridge sets up its line with its own code (pkg/ambe's line mode),
// which is the product's. Nothing here may use it: the harness puts its
// terminals in raw mode independently, so that a fault in the bridge's line
// mode shows in the tests instead of being shared by them.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"

namespace tools {

// MakeRaw sets the terminal open on fd to raw mode, VMIN 1 and VTIME 0, at
// once: bytes pass unchanged, and a read returns as soon as one has come.
// Errors: the system's, "tcgetattr: ..." or "tcsetattr: ...".
base::Error MakeRaw(int fd);

// DeviceLine is the device's side of a pseudo-terminal: the master that the
// device reads and writes, and its own open of the terminal, which keeps the
// line up while no one else has it open (the master would see a hang-up
// otherwise), so that others may close and reopen it.
struct DeviceLine {
  base::UniqueFd master;
  base::UniqueFd keep;
  std::string path;  // the terminal device, for others to open
};

// OpenDeviceLine makes a new pseudo-terminal, both ends raw (the settings
// are the terminal's, so they stay when keep is closed). masterFlags
// are added to the master's open flags (O_NONBLOCK, say). Errors:
// "pseudo-terminal: ...", "ptsname: ...", "open PATH: ...", and MakeRaw's.
base::Result<DeviceLine> OpenDeviceLine(int masterFlags = 0);

}  // namespace tools

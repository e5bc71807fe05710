// Arbitrary line speeds through the kernel's extended terminal settings
// (TCGETS2/TCSETS2 with BOTHER). The kernel's definitions of these clash
// with the C library's <termios.h>, so they stay in termios2.cc alone.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/result.h"

namespace ambe {

// SetOtherSpeed reads the extended settings of the terminal fd, marks the
// speed as arbitrary (BOTHER in the CBAUD bits), puts bitsPerSecond in both
// the input and the output speed and applies them. Errors: the system's
// error of either request, such as a speed that the driver refuses.
base::Error SetOtherSpeed(int fd, uint32_t bitsPerSecond);

struct LineSpeed {
  bool Other = false;  // the CBAUD bits hold BOTHER rather than a standard rate
  uint32_t Input = 0;  // bits per second, as the driver reports them
  uint32_t Output = 0;
};

// ReadLineSpeed reads the line speed of the terminal fd from its extended
// settings. Errors: the system's error.
base::Result<LineSpeed> ReadLineSpeed(int fd);

}  // namespace ambe

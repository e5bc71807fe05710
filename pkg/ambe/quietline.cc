/*
 * Drains a port by reading and discarding bytes until nothing has come for quiet or bound has
 * passed, and returns how many bytes it threw away.
 */
#include "ambe/quietline.h"

#include <array>

namespace ambe {

uint64_t DrainUntilQuiet(base::Reader& port, std::chrono::milliseconds quiet, std::chrono::milliseconds bound,
                         const QuietClock& now) {
  std::array<uint8_t, 1024> buf;
  const auto start = now();
  auto lastHeard = start;
  uint64_t discarded = 0;
  for (;;) {
    auto [n, err] = port.Read(buf);
    const auto t = now();
    // Added before the error check, so bytes returned alongside a failing read still count as
    // discarded.
    discarded += n;
    if (err) break;
    if (n > 0) lastHeard = t;
    if (t - lastHeard >= quiet || t - start >= bound) break;
  }
  return discarded;
}

}  // namespace ambe

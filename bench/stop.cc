/*
 * Keeps one shared "interrupted" error and a pause that a stop request cuts short.
 */
#include "stop.h"

namespace bench {

const base::Error& ErrInterrupted() {
  static const base::Error err = base::Error::New("interrupted");
  return err;
}

base::Error Pause(std::chrono::nanoseconds d) { return tools::StopWithin(d) ? ErrInterrupted() : base::Error(); }

}  // namespace bench

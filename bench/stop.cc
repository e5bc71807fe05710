#include "stop.h"

#include <thread>

namespace bench {

const base::Error& ErrInterrupted() {
  static const base::Error err = base::Error::New("interrupted");
  return err;
}

base::Error Pause(std::chrono::nanoseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (StopRequested()) return ErrInterrupted();
    auto left = end - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
  }
  return StopRequested() ? ErrInterrupted() : base::Error();
}

}  // namespace bench

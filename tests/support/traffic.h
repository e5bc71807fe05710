// Traffic is a client that sends a numbered packet every 20 ms, as a voice
// stream does, and keeps the time of every answer: what the end-to-end
// tests of a device that goes away or falls silent measure returns by.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/udpclient.h"

namespace testsupport {

class Traffic {
 public:
  using Clock = std::chrono::steady_clock;

  // Traffic starts sending to the bridge's port on 127.0.0.1 at once, until
  // it is destroyed.
  explicit Traffic(uint16_t port);

  // FirstAnswerAfter returns the time of the first answer after t, waiting
  // for it (bounded); none when it never came.
  std::optional<Clock::time_point> FirstAnswerAfter(Clock::time_point t);

 private:
  UdpClient client;
  std::mutex mu;  // guards answers
  std::vector<Clock::time_point> answers;
  std::jthread sender, receiver;
};

}  // namespace testsupport

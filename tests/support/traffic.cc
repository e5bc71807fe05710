/*
 * The constructor opens an IPv4 loopback client and starts two threads: one sends every 20 ms, the
 * other stamps each reply under mu. Members are built in declaration order, so the threads start
 * after client exists and are joined before it goes.
 */
#include "support/traffic.h"

#include <sys/socket.h>

#include "support/device.h"
#include "support/wait.h"

namespace testsupport {

using namespace std::chrono_literals;

Traffic::Traffic(uint16_t port)
    : client(*UdpClient::Open(AF_INET)),
      sender([this, port](std::stop_token stop) {
        auto next = Clock::now();
        for (uint32_t n = 0; !stop.stop_requested(); n++) {
          // The payload is the counter n in big-endian order.
          client.SendTo(port, Packet(0x02, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}));
          // Stepping from a fixed start keeps the 20 ms pace from drifting by each send's
          // duration.
          next += 20ms;
          std::this_thread::sleep_until(next);
        }
      }),
      receiver([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // The 50 ms bound lets the thread see a stop request within that time.
          if (client.Recv(50ms)) {
            std::lock_guard lock(mu);
            answers.push_back(Clock::now());
          }
        }
      }) {}

std::optional<Traffic::Clock::time_point> Traffic::FirstAnswerAfter(Clock::time_point t) {
  std::optional<Clock::time_point> first;
  WaitUntil([&] {
    std::lock_guard lock(mu);
    // Only one thread appends, using a steady clock, so the first match is the earliest.
    for (auto a : answers) {
      if (a > t) {
        first = a;
        return true;
      }
    }
    return false;
  });
  return first;
}

}  // namespace testsupport

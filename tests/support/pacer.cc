/*
 * Send holds a datagram back until the device has the bytes promised kWindow sends earlier and,
 * every kBatch sends, until the kernel's queue is at most a quarter of the default buffer; want
 * records each promise.
 */
#include "pacer.h"

#include "support/netstats.h"
#include "support/wait.h"

namespace testsupport {

Pacer::Pacer(const UdpClient& c, uint16_t p, const FakeDevice& d)
    : client(c), port(p), device(d), queueLimit(ReceiveBufferSize()) {}

bool Pacer::Send(std::span<const uint8_t> datagram, size_t deviceBytes) {
  const size_t i = want.size();
  if (i >= kWindow && !device.WaitForBytes(want[i - kWindow], kBound)) return false;
  if (i % kBatch == 0 && queueLimit) {
    // No entry in /proc (a host without it) leaves only the window.
    bool roomy = WaitUntil([&] {
      std::optional<SocketQueue> q = KernelQueue(port);
      return !q || q->rxQueue <= *queueLimit / 4;
    });
    if (!roomy) return false;
  }
  client.SendTo(port, datagram);
  want.push_back(deviceBytes);
  return true;
}

}  // namespace testsupport

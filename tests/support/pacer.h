// Pacer sends a long run of datagrams to a running bridge no faster than the
// bridge passes them on, so that none is dropped and a test can predict the
// device's byte stream exactly, while keeping the bridge busy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/bridge.h"
#include "support/udpclient.h"

namespace testsupport {

// Two limits keep every datagram: the bridge's socket queue stays under a
// quarter of its size (checked before each batch of kBatch datagrams,
// which take at most 74 KiB at 1,500 bytes, about 2.3 KiB each as the
// kernel counts them), and at most kWindow datagrams are out beyond the last
// one whose packets the device holds. kWindow must exceed the datagrams a
// packet can span, or the pacer would wait for bytes still to be sent;
// with a packet of at most 65,539 bytes and datagrams that carry a few
// hundred, 512 leaves room, and 512 plus such a span stays well under the
// bridge's backlog of 1,024. A quarter, not half: the kernel frees what a
// reader took in steps of up to a quarter of the queue's size, and the
// queue that it reports leaves that step out while its drop test counts
// it; at half, a batch sent while the reader stalled could overrun it.
//
// One thread uses a Pacer; client and device must outlive it.
class Pacer {
 public:
  static constexpr size_t kWindow = 512;
  static constexpr size_t kBatch = 32;

  Pacer(const UdpClient& client, uint16_t port, const FakeDevice& device);

  // Send sends datagram; deviceBytes is how many bytes the device will hold
  // once every packet completed by this datagram (and those before it) has
  // been written to it. Returns false when the bridge has not caught up
  // within kBound, which means it lost or garbled something.
  [[nodiscard]] bool Send(std::span<const uint8_t> datagram, size_t deviceBytes);

  // Sent is how many datagrams have been sent.
  size_t Sent() const { return want.size(); }

 private:
  const UdpClient& client;
  const uint16_t port;
  const FakeDevice& device;
  std::optional<unsigned long> queueLimit;  // the socket queue's size, when known
  std::vector<size_t> want;                 // deviceBytes of each datagram sent
};

}  // namespace testsupport

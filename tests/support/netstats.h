// What the kernel and the bridge's log say about datagrams that were lost:
// the kernel's count for a UDP socket whose receive queue overflowed, and
// the sum of the bridge's "Dropped %d datagrams: backlog full" lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

// SocketQueue is what the kernel reports for a UDP socket: bytes waiting in
// its receive queue (as the kernel accounts them, overhead included) and
// datagrams it dropped because the queue was full.
struct SocketQueue {
  unsigned long rxQueue = 0;
  unsigned long long drops = 0;
};

// KernelQueue reads /proc/net/udp6, then /proc/net/udp, for the socket
// bound to port on this host; none when neither lists one. Any thread.
std::optional<SocketQueue> KernelQueue(uint16_t port);

// LoopbackQueue reads /proc/net/udp for the socket bound to 127.0.0.1 and
// port alone, which another socket with the same port number on another
// address (an IPv6 one, say) cannot stand in for; none when it is not
// listed. Any thread.
std::optional<SocketQueue> LoopbackQueue(uint16_t port);

// ReceiveBufferSize is the receive queue's limit of a socket that keeps the
// system's default (/proc/sys/net/core/rmem_default), or none.
std::optional<unsigned long> ReceiveBufferSize();

// ReportedDrops sums the counts of the drop lines in log and sets *lines
// to how many there were.
unsigned long long ReportedDrops(const std::string& log, int* lines);

}  // namespace testsupport

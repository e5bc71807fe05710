// UdpClient is a UDP socket bound to the loopback address of its family,
// standing in for a client of the bridge.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "udpserver/udpaddr.h"

namespace testsupport {

class UdpClient {
 public:
  // Open returns none when the host lacks the family's loopback.
  static std::optional<UdpClient> Open(int family);
  // OpenOn binds to the local address ip ("127.0.0.2": the whole of
  // 127/8 is loopback), so a test has senders of different addresses;
  // none when it cannot. Its datagrams go to ip at the port given.
  static std::optional<UdpClient> OpenOn(const std::string& ip);
  void SendTo(uint16_t port, std::span<const uint8_t> data) const;
  void SendTo(uint16_t port, std::string_view text) const;
  // Recv waits up to limit (default kBound) for one datagram, and sets
  // *from to its sender when from is given.
  std::optional<std::vector<uint8_t>> Recv(udpserver::UDPAddr* from = nullptr) const;
  std::optional<std::vector<uint8_t>> Recv(std::chrono::milliseconds limit, udpserver::UDPAddr* from = nullptr) const;
  const udpserver::UDPAddr& Local() const { return local; }
  int Fd() const { return fd.Get(); }

 private:
  base::UniqueFd fd;
  int family = AF_INET;
  udpserver::UDPAddr local;
};

}  // namespace testsupport

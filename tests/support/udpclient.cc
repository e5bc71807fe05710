/*
 * Opens UDP sockets on loopback addresses. OpenOn parses the address, binds to it and records the
 * bound address in local. SendTo reuses that address with another port, and Recv polls before
 * reading one datagram.
 */
#include "udpclient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "wait.h"

namespace testsupport {

std::optional<UdpClient> UdpClient::Open(int family) { return OpenOn(family == AF_INET6 ? "::1" : "127.0.0.1"); }

std::optional<UdpClient> UdpClient::OpenOn(const std::string& ip) {
  UdpClient c;
  sockaddr_in6 sa{};
  socklen_t len = sizeof(sockaddr_in6);
  // IPv6 is tried first; a sockaddr_in6 is large enough to hold a sockaddr_in, so one buffer
  // serves both.
  if (inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr) == 1) {
    sa.sin6_family = AF_INET6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&sa);
    if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) != 1) return std::nullopt;
    in4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  }
  c.family = sa.sin6_family;
  c.fd = base::UniqueFd(socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!c.fd) return std::nullopt;
  // The port is left zero, so the kernel picks a free one.
  if (bind(c.fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) < 0) return std::nullopt;
  // len is reset to the whole buffer, since it may have been shortened to the IPv4 size.
  len = sizeof sa;
  if (getsockname(c.fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) < 0) return std::nullopt;
  c.local = *udpserver::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  return c;
}

void UdpClient::SendTo(uint16_t port, std::span<const uint8_t> data) const {
  sockaddr_in6 to{};
  std::memcpy(&to, local.Sockaddr(), local.Len());
  to.sin6_port = htons(port);  // sin_port sits at the same offset
  ssize_t n = sendto(fd.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     local.Len());
  EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << strerror(errno);
}

void UdpClient::SendTo(uint16_t port, std::string_view text) const { SendTo(port, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }

std::optional<std::vector<uint8_t>> UdpClient::Recv(udpserver::UDPAddr* from) const {
  return Recv(std::chrono::milliseconds(kBound), from);
}

std::optional<std::vector<uint8_t>> UdpClient::Recv(std::chrono::milliseconds limit, udpserver::UDPAddr* from) const {
  pollfd p{fd.Get(), POLLIN, 0};
  // A timeout (0) and an error (-1) both yield none.
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  // The buffer is larger than 65535 bytes, the most a UDP datagram can carry, so no datagram is
  // cut.
  std::vector<uint8_t> buf(70000);
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(fd.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  if (from != nullptr) *from = *udpserver::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  return buf;
}

}  // namespace testsupport

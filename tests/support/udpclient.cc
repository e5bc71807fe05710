#include "udpclient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "wait.h"

namespace testsupport {

std::optional<UdpClient> UdpClient::Open(int family) {
  UdpClient c;
  c.family = family;
  c.fd = base::UniqueFd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!c.fd) return std::nullopt;
  udpserver::UDPAddr any = udpserver::UDPAddr::Wildcard(family, 0);
  sockaddr_in6 sa{};
  std::memcpy(&sa, any.Sockaddr(), any.Len());
  if (family == AF_INET6) {
    sa.sin6_addr = in6addr_loopback;
  } else {
    reinterpret_cast<sockaddr_in*>(&sa)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (bind(c.fd.Get(), reinterpret_cast<sockaddr*>(&sa), any.Len()) < 0) return std::nullopt;
  socklen_t len = sizeof sa;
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
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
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

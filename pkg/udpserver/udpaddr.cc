#include "udpserver/udpaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <array>
#include <cstring>

namespace udpserver {
namespace {

// The 16-byte IPv6 form of an address: IPv4 becomes ::ffff:a.b.c.d, so the
// two forms of one IPv4 peer compare equal.
std::array<uint8_t, 16> As16(const sockaddr* sa) {
  std::array<uint8_t, 16> ip{};
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else if (sa->sa_family == AF_INET) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  }
  return ip;
}

std::string ZoneName(uint32_t scope) {
  char name[IF_NAMESIZE];
  if (if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

std::optional<UDPAddr> UDPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  UDPAddr a;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&a.raw.in4, sa, sizeof(sockaddr_in));
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&a.raw.in6, sa, sizeof(sockaddr_in6));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

UDPAddr UDPAddr::Wildcard(int family, uint16_t port) {
  UDPAddr a;
  if (family == AF_INET6) {
    a.raw.in6.sin6_family = AF_INET6;
    a.raw.in6.sin6_addr = in6addr_any;
    a.raw.in6.sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
  } else {
    a.raw.in4.sin_family = AF_INET;
    a.raw.in4.sin_addr.s_addr = htonl(INADDR_ANY);
    a.raw.in4.sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

uint16_t UDPAddr::Port() const {
  if (Family() == AF_INET) return ntohs(raw.in4.sin_port);
  if (Family() == AF_INET6) return ntohs(raw.in6.sin6_port);
  return 0;
}

UDPAddr UDPAddr::WithPort(uint16_t port) const {
  UDPAddr a = *this;
  if (Family() == AF_INET) a.raw.in4.sin_port = htons(port);
  if (Family() == AF_INET6) a.raw.in6.sin6_port = htons(port);
  return a;
}

bool UDPAddr::IsV4Mapped() const {
  return Family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&raw.in6.sin6_addr);
}

std::array<uint8_t, 16> UDPAddr::IP16() const { return As16(&raw.sa); }

std::string UDPAddr::IPString() const {
  char ip[INET6_ADDRSTRLEN];
  if (Family() == AF_INET || IsV4Mapped()) {
    const void* v4 = Family() == AF_INET ? static_cast<const void*>(&raw.in4.sin_addr)
                                         : static_cast<const void*>(&raw.in6.sin6_addr.s6_addr[12]);
    inet_ntop(AF_INET, v4, ip, sizeof ip);
    return ip;
  }
  if (Family() != AF_INET6) return "<nil>";
  inet_ntop(AF_INET6, &raw.in6.sin6_addr, ip, sizeof ip);
  std::string s = ip;
  if (raw.in6.sin6_scope_id != 0) s += "%" + ZoneName(raw.in6.sin6_scope_id);
  return s;
}

std::string UDPAddr::String() const {
  if (Family() == AF_INET || IsV4Mapped()) return IPString() + ":" + std::to_string(Port());
  if (Family() != AF_INET6) return "<nil>";
  return "[" + IPString() + "]:" + std::to_string(Port());
}

bool operator==(const UDPAddr& a, const UDPAddr& b) {
  if (a.Family() == AF_UNSPEC || b.Family() == AF_UNSPEC) return a.Family() == b.Family();
  uint32_t scopeA = a.Family() == AF_INET6 ? a.raw.in6.sin6_scope_id : 0;
  uint32_t scopeB = b.Family() == AF_INET6 ? b.raw.in6.sin6_scope_id : 0;
  return a.Port() == b.Port() && scopeA == scopeB && As16(&a.raw.sa) == As16(&b.raw.sa);
}

}  // namespace udpserver

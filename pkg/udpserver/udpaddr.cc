/*
 * Implements UDPAddr on a union of the sockaddr forms, where len tells how much of it is filled.
 * Every accessor branches on Family(). InFamily, which converts between an IPv4 address and its
 * IPv4-mapped IPv6 form, underlies IP16, IPString, String and equality. As a result, both forms of
 * one IPv4 peer print and compare alike.
 */
#include "udpserver/udpaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace udpserver {
namespace {

std::string ZoneName(uint32_t scope) {
  char name[IF_NAMESIZE];
  // When the index names no interface, the number itself serves as the zone: 4000000000 gives
  // "4000000000".
  if (if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

std::optional<UDPAddr> UDPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  UDPAddr a;
  // len must cover the whole structure, so shorter lengths give none, including 0 for a missing
  // sender. Only sizeof bytes are copied, so a longer buffer is accepted.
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
  // The empty value, and any other family, has port 0.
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

UDPAddr UDPAddr::InFamily(int family) const {
  UDPAddr a;
  if (family == AF_INET6 && Family() == AF_INET) {
    a.raw.in6.sin6_family = AF_INET6;
    a.raw.in6.sin6_port = raw.in4.sin_port;
    a.raw.in6.sin6_addr.s6_addr[10] = a.raw.in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a.raw.in6.sin6_addr.s6_addr[12], &raw.in4.sin_addr, 4);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  if (family == AF_INET && IsV4Mapped()) {
    a.raw.in4.sin_family = AF_INET;
    a.raw.in4.sin_port = raw.in6.sin6_port;
    std::memcpy(&a.raw.in4.sin_addr, &raw.in6.sin6_addr.s6_addr[12], 4);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  // Reached for the same family, for plain IPv6 asked as IPv4, and for the empty value.
  return *this;
}

std::array<uint8_t, 16> UDPAddr::IP16() const {
  std::array<uint8_t, 16> ip{};
  const UDPAddr v6 = InFamily(AF_INET6);
  // The empty value stays AF_UNSPEC through InFamily and gives all zeros.
  if (v6.Family() == AF_INET6) std::memcpy(ip.data(), &v6.raw.in6.sin6_addr, ip.size());
  return ip;
}

std::string UDPAddr::IPString() const {
  // An IPv4-mapped address stands for the IPv4 client.
  if (IsV4Mapped()) return InFamily(AF_INET).IPString();
  char ip[INET6_ADDRSTRLEN];
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &raw.in4.sin_addr, ip, sizeof ip);
    return ip;
  }
  if (Family() != AF_INET6) return "<nil>";
  inet_ntop(AF_INET6, &raw.in6.sin6_addr, ip, sizeof ip);
  std::string s = ip;
  // The zone is added only when it is nonzero, as an interface name or a number.
  if (raw.in6.sin6_scope_id != 0) s += "%" + ZoneName(raw.in6.sin6_scope_id);
  return s;
}

std::string UDPAddr::String() const {
  // Mapped addresses take no brackets, because IPString prints them as IPv4.
  if (Family() == AF_INET || IsV4Mapped()) return IPString() + ":" + std::to_string(Port());
  if (Family() != AF_INET6) return "<nil>";
  return "[" + IPString() + "]:" + std::to_string(Port());
}

bool operator==(const UDPAddr& a, const UDPAddr& b) {
  if (a.Family() == AF_UNSPEC || b.Family() == AF_UNSPEC) return a.Family() == b.Family();
  // IPv4 counts as zone 0, so an IPv4 address equals its mapped form only when the mapped form has
  // no zone.
  uint32_t scopeA = a.Family() == AF_INET6 ? a.raw.in6.sin6_scope_id : 0;
  uint32_t scopeB = b.Family() == AF_INET6 ? b.raw.in6.sin6_scope_id : 0;
  return a.Port() == b.Port() && scopeA == scopeB && a.IP16() == b.IP16();
}

}  // namespace udpserver

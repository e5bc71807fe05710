// UDPAddr: a UDP peer's address (IPv4 or IPv6, a port and, for IPv6
// link-local addresses, a zone), kept in the form sendto takes so that the
// packet path never converts it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace udpserver {

// UDPAddr is a small copyable value. Thread safety: a value; copies may be
// used on any thread.
class UDPAddr {
 public:
  // The default value holds no address (family AF_UNSPEC); sends to it fail.
  UDPAddr() = default;

  // FromSockaddr copies an IPv4 or IPv6 socket address; none for any other
  // family or a length too short for it.
  static std::optional<UDPAddr> FromSockaddr(const sockaddr* sa, socklen_t len);

  // Wildcard is the any-address of family (AF_INET or AF_INET6) at port.
  static UDPAddr Wildcard(int family, uint16_t port);

  int Family() const { return raw.sa.sa_family; }
  uint16_t Port() const;

  // WithPort is the same address at another port.
  UDPAddr WithPort(uint16_t port) const;

  // IsV4Mapped tells an IPv6 address of the form ::ffff:a.b.c.d.
  bool IsV4Mapped() const;

  // Zone is an IPv6 address's zone, the index of its interface; 0 for none
  // and for IPv4.
  uint32_t Zone() const { return Family() == AF_INET6 ? raw.in6.sin6_scope_id : 0; }

  // InFamily gives the same peer in family: an IPv4 address as its
  // IPv4-mapped IPv6 form for AF_INET6, an IPv4-mapped address as plain
  // IPv4 for AF_INET. An address already of that family, or one that has
  // no form in it, comes back as it is.
  UDPAddr InFamily(int family) const;

  // IP16 is the address in 16 bytes: IPv6 as it is, IPv4 in its mapped
  // form ::ffff:a.b.c.d, so that both forms of one IPv4 peer agree.
  std::array<uint8_t, 16> IP16() const;

  // IPString gives the address alone: "192.0.2.1", "2001:db8::1",
  // "fe80::1%eth0"; an IPv4-mapped address as the IPv4 one.
  std::string IPString() const;

  // String gives "192.0.2.1:2460", "[2001:db8::1]:2460" or
  // "[fe80::1%eth0]:2460" for logs. An IPv4-mapped address prints as the
  // IPv4 client it stands for; the empty value prints "<nil>".
  std::string String() const;

  // The socket address and its length, for sendto.
  const sockaddr* Sockaddr() const { return &raw.sa; }
  socklen_t Len() const { return len; }

  // Two addresses are equal when they name the same peer: the same IP
  // (an IPv4 address equals its IPv4-mapped form), port and zone.
  friend bool operator==(const UDPAddr& a, const UDPAddr& b);

 private:
  union Raw {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
  };
  // Initialised through its largest member: "{}" zeroes only the first
  // member, and some compilers leave the bytes past it (the IPv6 flow
  // information and zone) indeterminate.
  Raw raw{.in6 = {}};
  socklen_t len = 0;
};

}  // namespace udpserver

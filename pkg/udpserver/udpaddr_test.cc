/*
 * Tests UDPAddr on values built from socket addresses filled by inet_pton. It covers printed
 * forms, including zones and the empty value; equality across IPv4 and mapped forms, ports and
 * zones; InFamily conversions with their families, lengths and the mapped form's raw bytes; and
 * FromSockaddr's checks on family and length.
 */
#include "udpserver/udpaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/un.h>

#include <string>

#include <gtest/gtest.h>

namespace udpserver {
namespace {

// Builds the address through FromSockaddr, so the helpers also pass its family and length checks.
// A literal that inet_pton refuses fails the test, and the zeroed address is used anyway.
UDPAddr V4(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &sa.sin_addr), 1) << ip;
  return *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

UDPAddr V6(const char* ip, uint16_t port, uint32_t scope = 0) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, ip, &sa.sin6_addr), 1) << ip;
  return *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

TEST(UDPAddrTest, StringForms) {
  // 0 when the host has no "lo"; the named-zone check below is then skipped.
  uint32_t lo = if_nametoindex("lo");
  struct Case {
    UDPAddr addr;
    std::string want;
  } cases[] = {
      {V4("192.0.2.1", 2460), "192.0.2.1:2460"},
      {V6("2001:db8::1", 2460), "[2001:db8::1]:2460"},
      {V6("::1", 0), "[::1]:0"},
      {V6("::ffff:192.0.2.1", 65535), "192.0.2.1:65535"},
      {V6("fe80::1", 9, 4000000000u), "[fe80::1%4000000000]:9"},
      {UDPAddr(), "<nil>"},
      {UDPAddr::Wildcard(AF_INET6, 53), "[::]:53"},
      {UDPAddr::Wildcard(AF_INET, 53), "0.0.0.0:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.addr.String(), c.want);
  }
  if (lo != 0) {
    EXPECT_EQ(V6("fe80::1", 9, lo).String(), "[fe80::1%lo]:9");
  }
}

TEST(UDPAddrTest, EqualWhenTheyNameTheSamePeer) {
  struct Case {
    std::string name;
    UDPAddr a, b;
    bool equal;
  } cases[] = {
      {"same IPv4", V4("127.0.0.1", 5), V4("127.0.0.1", 5), true},
      {"IPv4 and its mapped form", V4("127.0.0.1", 5), V6("::ffff:127.0.0.1", 5), true},
      {"other port", V4("127.0.0.1", 5), V4("127.0.0.1", 6), false},
      {"other IPv4", V4("127.0.0.1", 5), V4("127.0.0.2", 5), false},
      {"IPv4 and a plain IPv6", V4("0.0.0.1", 5), V6("::1", 5), false},
      {"same IPv6", V6("::1", 5), V6("::1", 5), true},
      {"other zone", V6("fe80::1", 5, 1), V6("fe80::1", 5, 2), false},
      {"both empty", UDPAddr(), UDPAddr(), true},
      {"empty and IPv4 0.0.0.0:0", UDPAddr(), V4("0.0.0.0", 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked in both orders so that the operator is shown to be symmetric.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(UDPAddrTest, InFamilyGivesTheSamePeerInTheOtherForm) {
  struct Case {
    std::string name;
    UDPAddr in;
    int family;
    int wantFamily;
    socklen_t wantLen;
    std::string want;  // String of the result, which prints mapped forms as IPv4
  } cases[] = {
      {"IPv4 to its mapped form", V4("192.0.2.1", 2460), AF_INET6, AF_INET6, sizeof(sockaddr_in6),
       "192.0.2.1:2460"},
      {"mapped form to IPv4", V6("::ffff:192.0.2.1", 2460), AF_INET, AF_INET, sizeof(sockaddr_in),
       "192.0.2.1:2460"},
      {"IPv4 stays", V4("192.0.2.1", 7), AF_INET, AF_INET, sizeof(sockaddr_in), "192.0.2.1:7"},
      {"mapped stays in IPv6", V6("::ffff:192.0.2.1", 7), AF_INET6, AF_INET6, sizeof(sockaddr_in6),
       "192.0.2.1:7"},
      {"plain IPv6 has no IPv4 form", V6("2001:db8::1", 7, 4000000000u), AF_INET, AF_INET6, sizeof(sockaddr_in6),
       "[2001:db8::1%4000000000]:7"},
      {"empty stays empty", UDPAddr(), AF_INET6, AF_UNSPEC, 0, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDPAddr got = c.in.InFamily(c.family);
    EXPECT_EQ(got.Family(), c.wantFamily);
    EXPECT_EQ(got.Len(), c.wantLen);
    EXPECT_EQ(got.String(), c.want);
    EXPECT_EQ(got.Port(), c.in.Port());
    // The converted value must still name the same peer, which holds only because equality
    // compares IP16.
    EXPECT_TRUE(got == c.in);
  }
  // The mapped form's bytes, as a dual-stack socket takes them.
  UDPAddr mapped = V4("192.0.2.1", 2460).InFamily(AF_INET6);
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(mapped.Sockaddr());
  EXPECT_TRUE(mapped.IsV4Mapped());
  // Zero because InFamily starts from a zeroed address and copies neither field from the IPv4 one.
  EXPECT_EQ(in6->sin6_scope_id, 0u);
  EXPECT_EQ(in6->sin6_flowinfo, 0u);
  char text[INET6_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text), nullptr);
  EXPECT_EQ(std::string(text), "::ffff:192.0.2.1");
}

TEST(UDPAddrTest, FromSockaddrTakesOnlyWholeIPAddresses) {
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  auto sa = [](auto& s) { return reinterpret_cast<const sockaddr*>(&s); };
  EXPECT_TRUE(UDPAddr::FromSockaddr(sa(in4), sizeof in4));
  EXPECT_TRUE(UDPAddr::FromSockaddr(sa(in6), sizeof in6));
  // One byte short of a whole sockaddr_in is refused.
  EXPECT_FALSE(UDPAddr::FromSockaddr(sa(in4), sizeof in4 - 1));
  // An IPv6 family with only an IPv4 length is refused.
  EXPECT_FALSE(UDPAddr::FromSockaddr(sa(in6), sizeof in4));
  // Any family other than IPv4 and IPv6 gives none, even with a whole length.
  EXPECT_FALSE(UDPAddr::FromSockaddr(sa(un), sizeof un));
  EXPECT_FALSE(UDPAddr::FromSockaddr(sa(in6), 0)) << "no sender";
  EXPECT_FALSE(UDPAddr::FromSockaddr(nullptr, 0));
}

}  // namespace
}  // namespace udpserver

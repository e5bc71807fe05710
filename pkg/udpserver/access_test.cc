// Who may use the server: the allow list's parsing and matching, the
// listen address, and a server that refuses senders on real loopback
// sockets.
#include "udpserver/access.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_testing.h"

namespace udpserver {
namespace {

using namespace testing;

// Resolves ip as a literal and sets the port, since ResolveListenAddress gives port 0. An error
// fails the calling test without stopping it.
UDPAddr Addr(const std::string& ip, uint16_t port = 4000) {
  auto [a, err] = ResolveListenAddress(ip);
  EXPECT_FALSE(err) << err.Text();
  return a.WithPort(port);
}

// MappedAddr is ip (IPv4) as a dual-stack socket shows an IPv4 sender.
UDPAddr MappedAddr(const std::string& ip) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(4000);
  // Setting bytes 10 and 11 to 0xff and putting the IPv4 address in the last four gives
  // ::ffff:a.b.c.d.
  sa.sin6_addr.s6_addr[10] = sa.sin6_addr.s6_addr[11] = 0xff;
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &sa.sin6_addr.s6_addr[12]), 1);
  return *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

TEST(AllowListTest, Parse) {
  struct Case {
    std::string text;
    std::string shown;  // String() of the list, or the error's text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"  ", "", true},
      {"192.168.1.0/24, 10.0.0.7, ::1, 2001:db8::/32", "192.168.1.0/24, 10.0.0.7, ::1, 2001:db8::/32", true},
      {"192.168.1.77/24", "192.168.1.0/24", true},  // bits past the prefix do not count
      {"10.0.0.7/32,0.0.0.0/0", "10.0.0.7/32, 0.0.0.0/0", true},
      {"\t2001:DB8:0:0::1/128 ", "2001:db8::1/128", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", true},
      {"10.0.0.0/33", "prefix length \"33\" out of range in \"10.0.0.0/33\" (0 to 32 for IPv4, 0 to 128 for IPv6)",
       false},
      {"::/129", "prefix length \"129\" out of range in \"::/129\" (0 to 32 for IPv4, 0 to 128 for IPv6)", false},
      {"10.0.0.0/", "prefix length \"\" out of range in \"10.0.0.0/\" (0 to 32 for IPv4, 0 to 128 for IPv6)", false},
      {"10.0.0.0/-8", "prefix length \"-8\" out of range in \"10.0.0.0/-8\" (0 to 32 for IPv4, 0 to 128 for IPv6)",
       false},
      {"10.0.0.0/8/8", "prefix length \"8/8\" out of range in \"10.0.0.0/8/8\" (0 to 32 for IPv4, 0 to 128 for IPv6)",
       false},
      {"10.0.0", "\"10.0.0\" is not an IPv4 or IPv6 address", false},
      {"localhost", "\"localhost\" is not an IPv4 or IPv6 address", false},
      {"fe80::1%lo", "fe80::1%lo", true},
      {"fe80::77%lo/64, fe80::1%1", "fe80::%lo/64, fe80::1%1", true},
      {"fe80::1%nosuchif0", "no interface \"nosuchif0\" for the zone in \"fe80::1%nosuchif0\"", false},
      {"fe80::1%", "no interface \"\" for the zone in \"fe80::1%\"", false},
      {"fe80::1%0", "no interface \"0\" for the zone in \"fe80::1%0\"", false},
      {"2001:db8::1%lo", "zone in \"2001:db8::1%lo\": only link-local IPv6 addresses have one", false},
      {"10.0.0.1%lo", "zone in \"10.0.0.1%lo\": only link-local IPv6 addresses have one", false},
      {"fe80::1%lo%lo", "no interface \"lo%lo\" for the zone in \"fe80::1%lo%lo\"", false},
      {"10.0.0.1 10.0.0.2", "\"10.0.0.1 10.0.0.2\" is not an IPv4 or IPv6 address", false},
      {"10.0.0.1,", "empty entry in \"10.0.0.1,\"", false},
      {",10.0.0.1", "empty entry in \",10.0.0.1\"", false},
      {"10.0.0.1,,::1", "empty entry in \"10.0.0.1,,::1\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [list, err] = AllowList::Parse(c.text);
    // !err is compared with ok, so each case checks success or failure as well as the text.
    EXPECT_EQ(!err, c.ok);
    EXPECT_EQ(c.ok ? list.String() : err.Text(), c.shown);
  }
}

TEST(AllowListTest, Allows) {
  auto [list, err] = AllowList::Parse("192.168.1.0/24, 10.0.0.7, ::1, 2001:db8::/32");
  ASSERT_FALSE(err) << err.Text();
  struct Case {
    UDPAddr sender;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {Addr("192.168.1.1"), true},
      {Addr("192.168.1.255"), true},
      {Addr("192.168.2.1"), false},
      {MappedAddr("192.168.1.9"), true},  // the IPv4 sender on a dual-stack socket
      {MappedAddr("192.168.2.9"), false},
      {Addr("10.0.0.7"), true},
      {MappedAddr("10.0.0.7"), true},
      {Addr("10.0.0.8"), false},
      {Addr("::1"), true},
      {Addr("::2"), false},
      {Addr("2001:db8:ffff::5"), true},
      {Addr("2001:db9::5"), false},
      {Addr("127.0.0.1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender.String());
    EXPECT_EQ(list.Allows(c.sender), c.allowed);
  }
  // A default AllowList has no entries.
  EXPECT_TRUE(AllowList().Allows(Addr("203.0.113.1"))) << "the empty list takes everyone";
  auto [odd, oerr] = AllowList::Parse("10.1.2.3/13");  // a prefix off the byte boundary
  ASSERT_FALSE(oerr);
  EXPECT_TRUE(odd.Allows(Addr("10.7.255.255")));
  EXPECT_FALSE(odd.Allows(Addr("10.8.0.0")));
}

// ZonedAddr is a link-local sender as a socket shows it: with the index of
// the interface it came in on.
UDPAddr ZonedAddr(const std::string& ip, uint32_t zone) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(4000);
  sa.sin6_scope_id = zone;
  EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr), 1);
  return *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// An entry with a zone takes its senders on that interface alone; one
// without takes them on every interface.
TEST(AllowListTest, ZonesMatchTheSendersInterface) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // A numeric zone is taken without checking that the interface exists, so other need not be a
  // real index.
  const uint32_t other = lo + 4242;
  // fe80::100/120 covers fe80::100 to fe80::1ff, on interface other only.
  auto [list, err] = AllowList::Parse("fe80::1%lo, fe80::2, fe80::100%" + std::to_string(other) + "/120");
  ASSERT_FALSE(err) << err.Text();
  struct Case {
    UDPAddr sender;
    bool allowed;
  };
  // A sender with zone 0 does not match fe80::1%lo, because only an entry whose zone is 0 takes
  // every interface. fe80::2 has no zone and matches on both interfaces.
  const std::vector<Case> cases = {
      {ZonedAddr("fe80::1", lo), true},
      {ZonedAddr("fe80::1", other), false},
      {ZonedAddr("fe80::1", 0), false},
      {ZonedAddr("fe80::2", lo), true},
      {ZonedAddr("fe80::2", other), true},
      {ZonedAddr("fe80::1ff", other), true},
      {ZonedAddr("fe80::1ff", lo), false},
      {ZonedAddr("fe80::200", other), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender.String());
    EXPECT_EQ(list.Allows(c.sender), c.allowed);
  }
}

// Entries that no sender can match on the socket the server listens on.
TEST(AllowListTest, EntriesOfTheOtherFamilyCannotMatch) {
  auto [list, err] = AllowList::Parse("10.0.0.0/8, ::1, ::ffff:192.168.0.0/112, ::/0, fe80::1%lo");
  ASSERT_FALSE(err) << err.Text();
  struct Case {
    UDPAddr local;
    std::vector<std::string> unmatchable;
  };
  const std::vector<Case> cases = {
      {UDPAddr::Wildcard(AF_INET6, 0), {}},
      {Addr("::"), {}},
      {UDPAddr::Wildcard(AF_INET, 0), {"::1", "fe80::1%lo"}},
      {Addr("127.0.0.1"), {"::1", "fe80::1%lo"}},
      {Addr("::ffff:127.0.0.1"), {"::1", "fe80::1%lo"}},
      {Addr("::1"), {"10.0.0.0/8", "::ffff:192.168.0.0/112"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local.String());
    EXPECT_EQ(list.Unmatchable(c.local), c.unmatchable);
  }
}

TEST(ListenAddressTest, LiteralsAndNames) {
  struct Case {
    std::string text;
    int family;  // AF_UNSPEC: an error
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"0.0.0.0", AF_INET, "0.0.0.0"},
      {"::1", AF_INET6, "::1"},
      {"fe80::1%lo", AF_INET6, "fe80::1%lo"},
      {"no-such-host.invalid", AF_UNSPEC, "cannot resolve \"no-such-host.invalid\": "},
      {"", AF_UNSPEC, "cannot resolve \"\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [a, err] = ResolveListenAddress(c.text);
    if (c.family == AF_UNSPEC) {
      // rfind at position 0 is a starts-with test, because the resolver's own message follows the
      // prefix.
      EXPECT_EQ(err.Text().rfind(c.shown, 0), 0u) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(a.Family(), c.family);
    EXPECT_EQ(a.IPString(), c.shown);
    // With no service given to getaddrinfo, the port stays 0.
    EXPECT_EQ(a.Port(), 0);
  }
}

// A server on 127.0.0.1 alone: an IPv4 socket, whose replies still reach
// the client; nothing listens for it on ::1.
TEST(ServerAccessTest, ListensOnTheOneAddressGiven) {
  auto [server, err] = NewServer("0", {Addr("127.0.0.1", 0), {}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(server->Family(), AF_INET);
  Recorder rec;
  Running run(server, rec.For(server.get()));
  std::optional<Client> c = Client::Open(AF_INET);
  ASSERT_TRUE(c);
  c->SendTo(server->LocalPort(), "hello");
  ASSERT_TRUE(rec.WaitForCalls(1));
  // Send gives a falsy error on success, and LastClient is the sender of "hello".
  EXPECT_FALSE(server->Send(Bytes("back"), server->LastClient()));
  EXPECT_EQ(c->Recv(), Bytes("back"));
  // Runs only where an IPv6 client can be opened. Had "to ::1" reached the server, it would be the
  // second call in place of "after".
  if (std::optional<Client> six = Client::Open(AF_INET6)) {
    six->SendTo(server->LocalPort(), "to ::1");
    c->SendTo(server->LocalPort(), "after");
    ASSERT_TRUE(rec.WaitForCalls(2));
    EXPECT_EQ(rec.Calls()[1].data, Bytes("after")) << "a datagram to ::1 reached the server";
  }
}

// A sender outside the list changes nothing: its datagrams never reach the
// handler, it never becomes the last client, and it is reported at once,
// then at most once a minute, with what still waits reported at the end.
TEST(ServerAccessTest, RefusedSendersChangeNothingAndAreCounted) {
  std::optional<Client> other = Client::OpenOn("127.0.0.2");
  if (!other) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  LogCapture log;
  auto [allow, aerr] = AllowList::Parse("127.0.0.1, ::1");
  ASSERT_FALSE(aerr);
  // With no listen address the server listens on every address, and the allow list alone decides.
  auto [server, err] = NewServer("0", {std::nullopt, allow});
  ASSERT_FALSE(err) << err.Text();
  Recorder rec;
  std::optional<Client> ok = Client::Open(AF_INET);
  ASSERT_TRUE(ok);
  {
    Running run(server, rec.For(server.get()));
    ok->SendTo(server->LocalPort(), "first");
    ASSERT_TRUE(rec.WaitForCalls(1));
    // The test counts on the server reading these three before "second", which is sent after them.
    for (int i = 0; i < 3; i++) other->SendTo(server->LocalPort(), "refused");
    ok->SendTo(server->LocalPort(), "second");
    ASSERT_TRUE(rec.WaitForCalls(2));
    EXPECT_EQ(server->LastClient(), ok->Local());
    // Only the first refusal is logged at once, and the other two wait for the once-a-minute
    // report.
    EXPECT_EQ(log.Count("Ignored"), 1) << log.Text();
  }
  // The block has closed, and the loop with it, so only "first" and "second" reached the handler.
  std::vector<Call> calls = rec.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].data, Bytes("second"));
  const std::string from = other->Local().String();
  // The first refused datagram, logged at once.
  EXPECT_EQ(log.Count("Ignored 1 datagrams from senders not allowed, the latest from " + from), 1);
  // The two that waited, logged when the loop ended.
  EXPECT_EQ(log.Count("Ignored 2 datagrams from senders not allowed, the latest from " + from), 1)
      << "what waited for its line is reported when the loop ends: " << log.Text();
}

}  // namespace
}  // namespace udpserver

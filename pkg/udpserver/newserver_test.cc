/*
 * Tests NewServer. It checks which port each text binds, and that each failure returns its exact
 * error text and leaves no descriptor open. It also checks that a failed bind in an IPv6 zone
 * reports the bind's own cause. Finally, it checks that a server opens exactly one socket, with
 * broadcast allowed and close-on-exec set, and with IPv4 sharing it on hosts that can open IPv6
 * sockets.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/server_testing.h"
#include "udpserver/udpserver.h"

namespace udpserver {
namespace {

using namespace testing;

// The probe socket closes when fd goes out of scope; only whether it opened matters.
bool HostHasIPv6() {
  base::UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return static_cast<bool>(fd);
}

// FreePort asks the system for a port that nothing holds right now.
uint16_t FreePort() {
  // Port "0" lets the system choose. The server is released on return, so the port is free again,
  // though another program may take it before the test binds it.
  auto [server, err] = NewServer("0");
  EXPECT_FALSE(err) << err.Text();
  return server ? server->LocalPort() : 0;
}

TEST(NewServerTest, BindsTheNamedPort) {
  // An empty text resolves to port 0 just as "0" does.
  for (std::string text : {"", "0"}) {
    SCOPED_TRACE("\"" + text + "\"");
    auto server = MustNewServer(text);
    ASSERT_TRUE(server);
    EXPECT_NE(server->LocalPort(), 0) << "the system picks a port";
  }
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  // A leading plus still parses as a number, so both texts must bind the same port.
  for (std::string text : {std::to_string(port), "+" + std::to_string(port)}) {
    SCOPED_TRACE(text);
    auto [server, err] = NewServer(text);
    // The port was freed before this bind, so losing it to another program is a reason to skip,
    // not a failure.
    if (err.Text().ends_with("address already in use")) GTEST_SKIP() << "another program took port " << port;
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(server->LocalPort(), port);
  }
}

TEST(NewServerTest, FailuresLeaveNothingOpen) {
  auto holder = MustNewServer("0");
  ASSERT_TRUE(holder);
  std::string held = std::to_string(holder->LocalPort());
  // An IPv4-only socket holds a port just as well.
  base::UniqueFd v4(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Binding to port 0 makes the system choose, and getsockname reads back which port it chose,
  // converted from network byte order by ntohs.
  UDPAddr any4 = UDPAddr::Wildcard(AF_INET, 0);
  ASSERT_EQ(bind(v4.Get(), any4.Sockaddr(), any4.Len()), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(v4.Get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  std::string heldV4 = std::to_string(ntohs(bound.sin_port));

  struct Case {
    std::string port, wantErr;
  } cases[] = {
      {held, "bind UDP port " + held + ": address already in use"},
      {heldV4, "bind UDP port " + heldV4 + ": address already in use"},
      {"65536", R"(UDP port "65536": invalid port)"},
      {"nosuchservice", R"(UDP port "nosuchservice": unknown port)"},
      {"127.0.0.1:2460", R"(UDP port "127.0.0.1:2460": names a host; give the port alone)"},
  };
  // Each case shows one way to fail: a port held by a dual-stack or an IPv4-only socket, a number
  // above 65535, an unknown service name, and a text that includes a host.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // Comparing the open descriptors before and after shows that a failed NewServer closed
    // whatever it had opened.
    std::map<int, std::string> before = OpenFds();
    auto [server, err] = NewServer(c.port);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_FALSE(server);
    EXPECT_EQ(OpenFds(), before) << "nothing stays open";
  }
}

// A bind to a zone that names no interface fails for that reason, and the
// text says so, although writing the zone into the text fails too (with
// a cause of its own, which must not stand in for the bind's).
TEST(NewServerTest, AFailedBindInAZoneReportsItsOwnCause) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &sa.sin6_addr), 1);
  sa.sin6_scope_id = 4242;  // no such interface
  std::optional<UDPAddr> address = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ASSERT_TRUE(address);
  ServerOptions options;
  options.Address = address;
  auto [server, err] = NewServer("0", options);
  EXPECT_FALSE(server);
  // The expected text carries ENODEV, the bind's cause, and still shows the zone as its number.
  EXPECT_EQ(err.Text(), "bind UDP port 0 on fe80::1%4242: " + base::SysError(ENODEV).Text());
}

TEST(NewServerTest, OneDualStackBroadcastSocketClosedOnExec) {
  std::map<int, std::string> before = OpenFds();
  auto server = MustNewServer("0");
  ASSERT_TRUE(server);
  // The server's family follows the host: IPv6 when an IPv6 socket can be opened, else IPv4.
  EXPECT_EQ(server->Family(), HostHasIPv6() ? AF_INET6 : AF_INET);
  int sockets = 0;
  for (const auto& [fd, what] : OpenFds()) {
    if (before.count(fd)) continue;
    SCOPED_TRACE(what);
    // Every new descriptor must be close-on-exec, not only the sockets.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    if (what.rfind("socket:", 0) != 0) continue;
    sockets++;
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
    EXPECT_EQ(on, 1) << "broadcast sends allowed";
    // On an IPv6 socket, IPV6_V6ONLY must be off so that one socket also takes IPv4 traffic.
    if (server->Family() == AF_INET6) {
      int v6only = 1;
      ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
      EXPECT_EQ(v6only, 0) << "IPv4 shares the socket";
    }
  }
  EXPECT_EQ(sockets, 1);
  // Dropping a server that was never started must close every descriptor it opened.
  server.reset();
  EXPECT_EQ(OpenFds(), before) << "a server never started closes everything when dropped";
}

}  // namespace
}  // namespace udpserver

/*
 * Tests ResolvePort and ParseServices. A table of port texts checks each result's port and exact
 * error text. A second test finds a udp entry in /etc/services by its own parsing and checks that
 * ResolvePort finds it by its name, its upper-cased name and its alias. A third feeds
 * ParseServices text built to cover comments, protocols, repeated names, bad ports and line
 * endings.
 */
#include "udpserver/port.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace udpserver {
namespace {

// Every case checks both the port and the error text, so a failing resolve must also give port 0.
// An empty wantErr means success. "+-1" and "2460\n" are not sign-and-digits, so they fall through
// to the service lookup and end "unknown port".
TEST(ResolvePortTest, PortTexts) {
  struct Case {
    std::string in;
    uint16_t want;
    std::string wantErr;
  } cases[] = {
      {"", 0, ""},
      {"0", 0, ""},
      {"2460", 2460, ""},
      {"+2460", 2460, ""},
      {"-0", 0, ""},
      {"00053", 53, ""},
      {"65535", 65535, ""},
      {"65536", 0, R"(UDP port "65536": invalid port)"},
      {"-1", 0, R"(UDP port "-1": invalid port)"},
      {"99999999999999999999999", 0, R"(UDP port "99999999999999999999999": invalid port)"},
      {"domain", 53, ""},
      {"DOMAIN", 53, ""},
      {"DoMaIn", 53, ""},
      {"nosuchservice", 0, R"(UDP port "nosuchservice": unknown port)"},
      {"+", 0, R"(UDP port "+": unknown port)"},
      {"+-1", 0, R"(UDP port "+-1": unknown port)"},
      {"24 60", 0, R"(UDP port "24 60": unknown port)"},
      {"2460\n", 0, R"(UDP port "2460\n": unknown port)"},
      {"127.0.0.1:2460", 0, R"(UDP port "127.0.0.1:2460": names a host; give the port alone)"},
      {":2460", 0, R"(UDP port ":2460": names a host; give the port alone)"},
      {"[::1]", 0, R"(UDP port "[::1]": malformed address)"},
      {"[::1]:2460", 0, R"(UDP port "[::1]:2460": malformed address)"},
      {"2460]", 0, R"(UDP port "2460]": malformed address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [port, err] = ResolvePort(c.in);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(port, c.want);
  }
}

// The first udp entry of the host's services file, found without the code
// under test: its name, an alias if it has one, and its port.
struct HostEntry {
  std::string name, alias;
  uint16_t port = 0;
};

// Parses without the code under test: it drops text from '#', needs a name and a field ending
// "/udp" with something before it, and skips "domain", which resolves through the built-in entry
// whether or not the file was read.
std::optional<HostEntry> FirstHostUDPEntry() {
  std::ifstream in("/etc/services");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line.substr(0, line.find('#')));
    HostEntry e;
    std::string portProto;
    if (!(fields >> e.name >> portProto)) continue;
    if (portProto.size() < 5 || portProto.substr(portProto.size() - 4) != "/udp") continue;
    if (e.name == "domain") continue;
    // std::stoi stops at '/', so "7/udp" gives 7.
    e.port = static_cast<uint16_t>(std::stoi(portProto));
    // The alias stays empty when the line has none; the test then skips it.
    fields >> e.alias;
    return e;
  }
  return std::nullopt;
}

TEST(ResolvePortTest, NamesFromTheHostsServicesFile) {
  std::optional<HostEntry> e = FirstHostUDPEntry();
  if (!e) GTEST_SKIP() << "no udp entry in /etc/services";
  std::string upper = e->name;
  // Goes through unsigned char so that bytes above 127 never reach toupper as negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& name : {e->name, upper, e->alias}) {
    if (name.empty()) continue;
    SCOPED_TRACE(name);
    auto [port, err] = ResolvePort(name);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(port, e->port);
  }
}

TEST(ParseServicesTest, KeepsUDPEntriesAndAliases) {
  const std::string text =
      "# comment line\n"
      "\n"
      "echo\t\t7/tcp\n"
      "echo\t\t7/udp\n"
      "discard\t\t9/udp\t\tsink null  # trailing comment\n"
      "ssh\t\t22/tcp\n"
      "MixedCase  1234/udp  AnAlias\r\n"
      "twice  100/udp\n"
      "twice  200/udp\n"
      "bad  x/udp\n"
      "big  70000/udp\n"
      "noproto  5\n"
      "alone\n"
      "udplike  6/udpx\n"
      "   spaced   321/udp   \n"
      "last 44/udp";
  // Left out on purpose: tcp-only entries, the second "twice" (the first wins), "x" and 70000 as
  // ports, lines without a port/proto field, and "/udpx". Names and aliases are lower-cased. The
  // "\r" of "\r\n" does not stay on "analias", and the last line counts without a newline.
  ServiceTable want = {{"echo", 7},         {"discard", 9}, {"sink", 9},   {"null", 9},
                       {"mixedcase", 1234}, {"analias", 1234}, {"twice", 100}, {"spaced", 321},
                       {"last", 44}};
  EXPECT_EQ(ParseServices(text), want);
}

}  // namespace
}  // namespace udpserver

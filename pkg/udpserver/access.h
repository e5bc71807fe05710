// Who may use the bridge: the one address the server listens on, and the
// senders whose datagrams it takes. Without either, it listens on every
// address and takes every sender.
//
//   auto [allow, err] = udpserver::AllowList::Parse("192.168.1.0/24, ::1");
//   auto [addr, aerr] = udpserver::ResolveListenAddress("127.0.0.1");
//   auto [server, serr] = udpserver::NewServer("2460", {addr, allow});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "udpserver/udpaddr.h"

namespace udpserver {

// AllowList is a list of addresses and prefixes, IPv4 and IPv6. An IPv4
// entry also matches the IPv4-mapped form of its addresses, which is how
// IPv4 senders appear on a dual-stack socket. A link-local IPv6 entry may
// name a zone (an interface): it then matches senders on that interface
// only; without one it matches on every interface. The empty list allows
// every sender.
//
// Thread safety: a value; const methods may run on any thread at once.
class AllowList {
 public:
  // Parse reads entries separated by commas, white space around each ignored:
  // "192.168.1.0/24, 10.0.0.7, ::1, 2001:db8::/32, fe80::%eth0/64". An
  // address without a prefix length stands for itself alone; bits past the
  // prefix length are ignored. A zone follows the address after "%", as an
  // interface's name or index; a name is looked up now. Empty text (or
  // only blanks) is the empty list. Errors name the bad text: "empty entry
  // in %q", "%q is not an IPv4 or IPv6 address", "prefix length %q out of
  // range in %q (0 to 32 for IPv4, 0 to 128 for IPv6)", "no interface %q
  // for the zone in %q", "zone in %q: only link-local IPv6 addresses have
  // one".
  [[nodiscard]] static base::Result<AllowList> Parse(std::string_view text);

  bool Empty() const { return entries.empty(); }

  // Allows tells whether sender's address is in the list; the empty list
  // allows everyone. The port plays no part.
  bool Allows(const UDPAddr& sender) const;

  // String gives the entries in their canonical form, for the log:
  // "192.168.1.0/24, 10.0.0.7, ::1, 2001:db8::/32, fe80::%eth0/64".
  std::string String() const;

  // Unmatchable lists the entries (as String shows them) that no sender can
  // match when the server listens on local: IPv6 entries when it listens
  // on IPv4 (except those of IPv4-mapped addresses), IPv4 entries when it
  // listens on one IPv6 address.
  std::vector<std::string> Unmatchable(const UDPAddr& local) const;

 private:
  struct Entry {
    std::array<uint8_t, 16> addr{};  // masked to bits; IPv4 in its mapped form
    int bits = 0;                    // of the 16-byte form
    uint32_t zone = 0;               // interface index; 0: every interface
    std::string text;                // canonical, as given in the family given
  };
  std::vector<Entry> entries;
};

// ResolveListenAddress reads the address to listen on: an IPv4 or IPv6
// literal (with a zone for link-local IPv6, "fe80::1%eth0"), or a host name
// that resolves to exactly one address. The result has port 0. Errors:
// "cannot resolve %q: TEXT", "%q resolves to more than one address (A, B):
// give one".
[[nodiscard]] base::Result<UDPAddr> ResolveListenAddress(std::string_view text);

}  // namespace udpserver

/*
 * Parses and applies the list of senders the server accepts, and resolves its listen address.
 * Parse turns each comma-separated entry into a 16-byte prefix, storing IPv4 in its IPv4-mapped
 * form with the prefix length raised by 96. This lets Allows test any sender's IP16 against every
 * entry with one SamePrefix. Unmatchable uses the same form to tell which entries lie in the
 * mapped range, and ResolveListenAddress wants exactly one address from getaddrinfo.
 */
#include "udpserver/access.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace udpserver {
namespace {

// PrefixLength reads the digits after "/" as a number up to max: digits
// alone, at most three of them.
std::optional<int> PrefixLength(std::string_view digits, int max) {
  if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto [n, err] = base::ParseInt(digits, 0, max);
  if (err) return std::nullopt;
  return static_cast<int>(n);
}

// Mask clears every bit of addr past the first bits.
void Mask(std::array<uint8_t, 16>& addr, int bits) {
  for (int i = 0; i < 16; i++) {
    // E.g. bits = 13: byte 0 keeps 8 bits (0xff), byte 1 keeps 5 (0xff00 >> 5 truncates to 0xf8),
    // and every later byte keeps none.
    int keep = std::clamp(bits - i * 8, 0, 8);
    addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  const int whole = bits / 8;
  // With bits = 128, the whole bytes cover all 16 and the next line returns before a[16] is read.
  // bits = 0 compares nothing and matches.
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00 >> (bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Where IPv4 senders live in the 16-byte form: ::ffff:0:0/96.
constexpr std::array<uint8_t, 16> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedBits = 96;

// ZoneIndex reads a zone: an interface's index, or its name.
std::optional<uint32_t> ZoneIndex(const std::string& zone) {
  if (!zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos) {
    // Digits are taken as an index from 1 up, so "0" fails. They are not checked against existing
    // interfaces.
    auto [n, err] = base::ParseInt(zone, 1, UINT32_MAX);
    if (err) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  // Any other text, including "" and "lo%lo", is looked up as a name, and 0 means there is no such
  // interface.
  const unsigned index = if_nametoindex(zone.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

bool LinkLocal(const std::array<uint8_t, 16>& addr) { return addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80; }

}  // namespace

base::Result<AllowList> AllowList::Parse(std::string_view text) {
  AllowList list;
  if (base::TrimSpace(text).empty()) return {list, {}};
  for (std::string_view rest = text;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = base::TrimSpace(rest.substr(0, comma));
    // rest.substr(0, npos) is the whole last entry, so a leading, trailing or doubled comma yields
    // an empty item.
    if (item.empty()) return {{}, base::Errorf("empty entry in %q", text)};
    const size_t slash = item.find('/');
    std::string host(item.substr(0, slash));
    std::optional<std::string> zone;
    // The zone is cut at the first "%" of the part before "/", so "fe80::1%lo%lo" looks up
    // "lo%lo".
    if (const size_t percent = host.find('%'); percent != std::string::npos) {
      zone = host.substr(percent + 1);
      host.resize(percent);
    }
    Entry e;
    int family = AF_INET6, maxBits = 128, offset = 0;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      // offset 96 moves an IPv4 prefix into the 16-byte form, so "/24" becomes 120 bits.
      family = AF_INET, maxBits = 32, offset = 96;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr = v4;
      e.addr = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa)->IP16();  // mapped
    } else if (inet_pton(AF_INET6, host.c_str(), e.addr.data()) != 1) {
      return {{}, base::Errorf("%q is not an IPv4 or IPv6 address", item)};
    }
    int bits = maxBits;
    if (slash != std::string_view::npos) {
      std::optional<int> n = PrefixLength(item.substr(slash + 1), maxBits);
      if (!n) {
        return {{}, base::Errorf("prefix length %q out of range in %q (0 to 32 for IPv4, 0 to 128 for IPv6)",
                                 item.substr(slash + 1), item)};
      }
      bits = *n;
    }
    e.bits = bits + offset;
    Mask(e.addr, e.bits);
    char shown[INET6_ADDRSTRLEN];
    // An IPv4 entry is printed from its last four bytes.
    inet_ntop(family, family == AF_INET ? static_cast<const void*>(e.addr.data() + 12) : e.addr.data(), shown,
              sizeof shown);
    e.text = shown;
    if (zone) {
      if (family != AF_INET6 || !LinkLocal(e.addr)) {
        return {{}, base::Errorf("zone in %q: only link-local IPv6 addresses have one", item)};
      }
      std::optional<uint32_t> index = ZoneIndex(*zone);
      if (!index) return {{}, base::Errorf("no interface %q for the zone in %q", *zone, item)};
      e.zone = *index;
      // The zone is shown as written, name or number, as in "fe80::1%1".
      e.text += "%" + *zone;
    }
    if (slash != std::string_view::npos) e.text += "/" + std::to_string(bits);
    list.entries.push_back(std::move(e));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return {std::move(list), {}};
}

bool AllowList::Allows(const UDPAddr& sender) const {
  if (entries.empty()) return true;
  const std::array<uint8_t, 16> ip = sender.IP16();
  for (const Entry& e : entries) {
    if (e.zone != 0 && e.zone != sender.Zone()) continue;
    if (SamePrefix(ip, e.addr, e.bits)) return true;
  }
  return false;
}

std::vector<std::string> AllowList::Unmatchable(const UDPAddr& local) const {
  // An IPv4 socket hears IPv4 senders alone; a socket bound to one IPv6
  // address (not the wildcard, not an IPv4-mapped one) hears IPv6 alone.
  const bool v4Only = local.Family() == AF_INET || local.IsV4Mapped();
  const bool v6Only = !v4Only && local.IP16() != UDPAddr::Wildcard(AF_INET6, 0).IP16();
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    // E.g. ::/0 has bits 0 and so takes both families. ::1/128 differs from ::ffff:0:0 in bytes 10
    // and 11, so it takes IPv6 alone.
    const bool takesV4 = SamePrefix(e.addr, kMapped, std::min(e.bits, kMappedBits));
    // A prefix under 96 bits reaches beyond the mapped range, so it takes IPv6 senders even when
    // it also covers mapped ones.
    const bool takesV6 = e.bits < kMappedBits || !SamePrefix(e.addr, kMapped, kMappedBits);
    if ((v4Only && !takesV4) || (v6Only && !takesV6)) out.push_back(e.text);
  }
  return out;
}

std::string AllowList::String() const {
  std::string s;
  for (const Entry& e : entries) {
    if (!s.empty()) s += ", ";
    s += e.text;
  }
  return s;
}

base::Result<UDPAddr> ResolveListenAddress(std::string_view text) {
  const std::string host(text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return {{}, base::Errorf("cannot resolve %q: %s", text, gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  std::vector<UDPAddr> found;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<UDPAddr> a = UDPAddr::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    // Identical results from getaddrinfo count once, so only distinct addresses make the name
    // ambiguous.
    if (a && std::find(found.begin(), found.end(), *a) == found.end()) found.push_back(*a);
  }
  if (found.empty()) return {{}, base::Errorf("cannot resolve %q: no IPv4 or IPv6 address", text)};
  if (found.size() > 1) {
    std::string all;
    for (const UDPAddr& a : found) all += (all.empty() ? "" : ", ") + a.IPString();
    return {{}, base::Errorf("%q resolves to more than one address (%s): give one", text, all)};
  }
  return {found.front(), {}};
}

}  // namespace udpserver

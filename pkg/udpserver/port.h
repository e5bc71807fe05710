// The port resolver: the UDP port that a configuration's port text names,
// and the services database behind it, whose parser tests feed their own
// text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace udpserver {

// ResolvePort reads a port text the way the configuration gives it:
//   - ""                           port 0 (the system picks one at bind time);
//   - optional "+"/"-", digits     that number, 0..65535, else an error
//                                  ending "invalid port";
//   - anything else                a UDP service name, without regard to
//                                  ASCII case, from /etc/services (read once
//                                  per process) or the built-in "domain"
//                                  (53), else an error ending "unknown port";
//   - a text with "[" or "]"       an error ("malformed address");
//   - a text with ":"              an error: it would name a host.
// Thread safety: any thread.
[[nodiscard]] base::Result<uint16_t> ResolvePort(std::string_view udpPort);

// ServiceTable maps a lower-case UDP service name or alias to its port.
using ServiceTable = std::unordered_map<std::string, uint16_t>;

// ParseServices reads text in the form of /etc/services ("name port/proto
// aliases... # comment") and keeps the udp entries and their aliases. The
// first entry of a name wins; malformed lines are skipped.
ServiceTable ParseServices(std::string_view text);

// LookupService finds name, without regard to ASCII case, among the host's
// UDP services (/etc/services, read on first use and kept for the life of
// the process) and the built-in "domain" (53), which the file may override.
// Thread safety: any thread.
std::optional<uint16_t> LookupService(std::string_view name);

}  // namespace udpserver

// The services database behind ResolvePort, apart so that tests can feed it
// their own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace udpserver {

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

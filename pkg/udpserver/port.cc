/*
 * Turns the port text given to the server into a port number. An empty text is 0, a number from 0
 * to 65535 is itself, and other text is looked up as a service name. The lookup uses a table built
 * once per process from the services file. Parsing keeps only udp entries and stores each name and
 * alias lower-cased, so lookups ignore case. HostServices adds "domain" as 53 if the file gives it
 * no udp port.
 */
#include "udpserver/port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/strconv.h"

namespace udpserver {
namespace {

constexpr const char* kServicesPath = "/etc/services";

// Only the ASCII letters A to Z change; other bytes pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs of spaces, tabs and carriage returns separate fields without making empty ones, so a line
// ending in a carriage return splits like one without it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

void AddLine(std::string_view line, ServiceTable& table) {
  // With no '#', find returns npos and substr keeps the whole line.
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> f = Fields(line);
  if (f.size() < 2) return;
  size_t slash = f[1].find('/');
  // For "domain 53/udp dns", f[1] is "53/udp", so port 53 is stored under "domain" and "dns";
  // "53/tcp" lines are skipped.
  if (slash == std::string_view::npos || f[1].substr(slash + 1) != "udp") return;
  std::string_view digits = f[1].substr(0, slash);
  if (!IsDigits(digits)) return;  // the file's numbers carry no sign
  auto [port, err] = base::ParseInt(digits, 0, 65535);
  if (err) return;
  f.erase(f.begin() + 1);  // the name and its aliases remain
  // emplace keeps the first port seen for a name, so an earlier line wins over a later duplicate.
  for (std::string_view name : f) table.emplace(Lower(name), static_cast<uint16_t>(port));
}

std::string ReadServicesFile() {
  std::string text;
  base::UniqueFd fd(open(kServicesPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return text;  // a host without the file has only the built-ins
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    // A read interrupted by a signal is retried; end of file or any other error stops with what
    // has been read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

const ServiceTable& HostServices() {
  static std::once_flag once;
  // Never destroyed: detached threads may resolve while the process exits.
  static ServiceTable* table = nullptr;
  std::call_once(once, [] {
    table = new ServiceTable(ParseServices(ReadServicesFile()));
    table->emplace("domain", 53);  // only when the file lacks it
  });
  return *table;
}

base::Error PortError(std::string_view udpPort, std::string_view why) {
  return base::Errorf("UDP port %q: %s", udpPort, why);
}

}  // namespace

ServiceTable ParseServices(std::string_view text) {
  ServiceTable table;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    AddLine(text.substr(0, nl), table);
    // A last line without a newline is still parsed, and an empty rest ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return table;
}

std::optional<uint16_t> LookupService(std::string_view name) {
  const ServiceTable& table = HostServices();
  auto it = table.find(Lower(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

base::Result<uint16_t> ResolvePort(std::string_view udpPort) {
  if (udpPort.empty()) return {0, {}};
  // Brackets are checked before the colon, so "[::1]:53" is reported as malformed rather than as
  // naming a host.
  if (udpPort.find_first_of("[]") != std::string_view::npos) {
    return {0, PortError(udpPort, "malformed address")};
  }
  if (udpPort.find(':') != std::string_view::npos) {
    return {0, PortError(udpPort, "names a host; give the port alone")};
  }
  // A signed number is a port, "-0" included; a text that is no number at
  // all names a service.
  auto [number, numErr] = base::ParseInt(udpPort, 0, 65535);
  if (!numErr) return {static_cast<uint16_t>(number), {}};
  // A number out of range, such as "65536", is an error rather than a service name.
  if (numErr == base::ErrRange()) return {0, PortError(udpPort, "invalid port")};
  // Any other parse error means the text is no number, so it is looked up as a service name.
  std::optional<uint16_t> port = LookupService(udpPort);
  if (!port) return {0, PortError(udpPort, "unknown port")};
  return {*port, {}};
}

}  // namespace udpserver

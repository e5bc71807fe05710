#include "netstats.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace testsupport {

namespace {

// Find reads the table at path for the first socket whose local address
// (as the table writes it, "0100007F:1F90") ends with want.
std::optional<SocketQueue> Find(const char* path, const std::string& want) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, field;
    if (!(f >> sl >> local >> remote >> st >> queues)) continue;
    if (!local.ends_with(want)) continue;
    SocketQueue q;
    q.rxQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    while (f >> field) q.drops = std::stoull(field);  // drops is the last field
    return q;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SocketQueue> KernelQueue(uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* path : {"/proc/net/udp6", "/proc/net/udp"}) {
    if (std::optional<SocketQueue> q = Find(path, want)) return q;
  }
  return std::nullopt;
}

std::optional<SocketQueue> LoopbackQueue(uint16_t port) {
  // The table writes the address as the number its bytes in network order
  // make on this host: 0100007F on a little-endian one.
  char want[16];
  std::snprintf(want, sizeof want, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)), port);
  // Eight hex digits are a whole IPv4 address: ends_with matches it alone.
  return Find("/proc/net/udp", want);
}

std::optional<unsigned long> ReceiveBufferSize() {
  std::ifstream in("/proc/sys/net/core/rmem_default");
  unsigned long size = 0;
  if (!(in >> size)) return std::nullopt;
  return size;
}

unsigned long long ReportedDrops(const std::string& log, int* lines) {
  static const std::regex line("Dropped (\\d+) datagrams: backlog full\n");
  unsigned long long sum = 0;
  *lines = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    sum += std::stoull((*it)[1]);
    (*lines)++;
  }
  return sum;
}

}  // namespace testsupport

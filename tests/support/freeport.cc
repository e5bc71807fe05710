#include "support/freeport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/fd.h"

namespace testsupport {
namespace {

base::Result<uint16_t> BoundPort(int fd) {
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    return {0, base::Wrap("getsockname: ", base::SysError(errno))};
  }
  return {ntohs(sa.sin6_port), {}};  // sin_port sits at the same offset
}

}  // namespace

base::Result<uint16_t> FindFreeUdpPort() {
  // A dual-stack IPv6 socket claims the port on both families at once, as
  // the bridge's own socket will.
  base::UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd) {
    int off = 0;
    (void)setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return BoundPort(fd.Get());
  }
  fd = base::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {0, base::Wrap("socket: ", base::SysError(errno))};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return {0, base::Wrap("bind: ", base::SysError(errno))};
  }
  return BoundPort(fd.Get());
}

}  // namespace testsupport

// floor-relay: the least a relay between a UDP port and a terminal device
// can do, as the yardstick the bridge is measured against.
//
//   floor-relay --port N --device PATH
//
// One thread, one poll() over the UDP socket (bound to 127.0.0.1), the
// device (opened raw) and a signalfd. The bytes of each datagram are written
// to the device as they are; the bytes of each read from the device go, as
// one datagram, to whoever sent the latest datagram. There is no framing and
// no time-out, so an idle relay never wakes. It prints "ready port N" on
// standard output once both ends are open, and exits 0 on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/flag.h"
#include "base/log.h"
#include "base/result.h"
#include "command_line.h"
#include "raw_terminal.h"
#include "stop_signal.h"

namespace {

const char kUsage[] = "Usage: floor-relay --port N --device PATH\n";

struct Options {
  int64_t port = -1;
  std::string device;
};

// ParseOptions reads the command line into o, or returns the exit status
// when the program is to end now. Both options are needed.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  base::FlagSet flags;
  tools::MustDefine({
      flags.IntVar(&o.port, "port", -1, 0, 65535, "the UDP port to bind on 127.0.0.1"),
      flags.StringVar(&o.device, "device", "", "the terminal device"),
  });
  std::vector<std::string> rest;
  if (std::optional<int> status = tools::ParseCommandLine(flags, argc, argv, kUsage, rest)) return status;
  if (!rest.empty() || o.port < 0 || o.device.empty()) {
    base::WriteAll(2, kUsage);
    return 2;
  }
  return std::nullopt;
}

base::Result<base::UniqueFd> OpenDevice(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {{}, base::PathError("open", path, errno)};
  if (base::Error err = tools::MakeRaw(fd.Get())) return {{}, err};
  return {std::move(fd), {}};
}

base::Result<base::UniqueFd> OpenSocket(uint16_t port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {{}, base::Wrap("socket: ", base::SysError(errno))};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return {{}, base::Wrap("bind: ", base::SysError(errno))};
  }
  return {std::move(fd), {}};
}

class Relay {
 public:
  Relay(int sock, int dev) : sock(sock), dev(dev), buf(65536) {}

  // FromNetwork moves one datagram to the device and remembers its sender.
  base::Error FromNetwork() {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? base::Error() : base::Wrap("recvfrom: ", base::SysError(errno));
    peer = from;
    peerLen = len;
    // A short count would cut a packet, so the rest follows at once.
    if (base::Error err = base::WriteFull(dev, {buf.data(), static_cast<size_t>(n)})) return base::Wrap("write: ", err);
    return {};
  }

  // FromDevice sends one read's worth of device bytes as one datagram. With
  // no sender yet the bytes have nowhere to go and are dropped.
  base::Error FromDevice() {
    ssize_t n = ::read(dev, buf.data(), buf.size());
    if (n < 0) return errno == EINTR || errno == EAGAIN ? base::Error() : base::Wrap("read: ", base::SysError(errno));
    if (n == 0) return base::Error::New("device closed");
    if (peerLen == 0) return {};
    // A failed send (the peer's port gone) loses this datagram only.
    (void)sendto(sock, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
    return {};
  }

 private:
  int sock;
  int dev;
  std::vector<uint8_t> buf;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
};

int Run(int sock, int dev, int sig) {
  Relay relay(sock, dev);
  pollfd fds[3] = {{sock, POLLIN, 0}, {dev, POLLIN, 0}, {sig, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      base::WriteAll(2, base::Sprintf("floor-relay: poll: %v\n", base::SysError(errno)));
      return 1;
    }
    if (fds[2].revents != 0) return 0;
    base::Error err;
    if (fds[0].revents != 0) err = relay.FromNetwork();
    if (!err && fds[1].revents != 0) err = relay.FromDevice();
    if (err) {
      base::WriteAll(2, base::Sprintf("floor-relay: %v\n", err));
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::optional<int> status = ParseOptions(argc, argv, o)) return *status;
  tools::BlockSignals();
  auto [dev, derr] = OpenDevice(o.device);
  auto [sock, nerr] = OpenSocket(static_cast<uint16_t>(o.port));
  for (const base::Error* err : {&derr, &nerr}) {
    if (*err) {
      base::WriteAll(2, base::Sprintf("floor-relay: %v\n", *err));
      return 1;
    }
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  (void)getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  base::Printf("ready port %d\n", ntohs(sa.sin_port));
  return Run(sock.Get(), dev.Get(), tools::SignalFd());
}

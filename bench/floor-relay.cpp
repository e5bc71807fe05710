// floor-relay: the least a relay between a UDP port and a terminal device
// can do under the bridge's contract, as the yardstick the bridge is
// measured against.
//
//   floor-relay --port N --device PATH
//
// One thread, one poll() over the UDP socket (bound to 127.0.0.1), the
// device (opened raw) and a signalfd. Per wake-up it takes every datagram
// that waits (one recvmmsg), each cut at 327 bytes as the bridge cuts it,
// and writes their bytes to the device in one writev. From each read of the
// device it frames the packets as the bridge does (bench/framer.h) and
// sends every whole one, one packet per datagram, in one sendmmsg, to
// whoever sent the latest datagram; bytes outside packets are dropped, and
// a packet cut across reads waits for its rest. There is no time-out, so an
// idle relay never wakes. It prints "ready port N" on standard output once
// both ends are open, and exits 0 on SIGINT or SIGTERM.
//
// Taking one datagram per wake-up would make it do more than a relay must;
// sending a read's bytes as one datagram, packets merged, less than the
// bridge may: either way it would not be the floor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/flag.h"
#include "base/log.h"
#include "base/result.h"
#include "command_line.h"
#include "framer.h"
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

// WriteAllV writes every byte of the count buffers in iov to fd: a short
// count is followed by the rest, since half a packet on the line would
// garble the stream. iov is used up on the way.
base::Error WriteAllV(int fd, iovec* iov, size_t count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap("write: ", base::SysError(errno));
    }
    auto left = static_cast<size_t>(n);
    for (; count > 0 && left >= iov->iov_len; iov++, count--) left -= iov->iov_len;
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

class Relay {
 public:
  Relay(int sock, int dev) : sock(sock), dev(dev), inbox(kDatagrams * kDatagramSize) {
    // The headers point at the same buffers at every call; only the
    // sender's room is given back each time.
    for (size_t i = 0; i < kDatagrams; i++) {
      inIov[i] = {inbox.data() + i * kDatagramSize, kDatagramSize};
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_iov = &inIov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // FromNetwork moves every datagram that waits to the device and
  // remembers the sender of the latest.
  base::Error FromNetwork() {
    for (mmsghdr& m : in) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    int got = recvmmsg(sock, in.data(), kDatagrams, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      return errno == EINTR || errno == EAGAIN ? base::Error() : base::Wrap("recvmmsg: ", base::SysError(errno));
    }
    if (got == 0) return {};
    const msghdr& latest = in[static_cast<size_t>(got) - 1].msg_hdr;
    peer = from[static_cast<size_t>(got) - 1];
    peerLen = latest.msg_namelen;
    for (size_t i = 0; i < static_cast<size_t>(got); i++) toDevice[i] = {inIov[i].iov_base, in[i].msg_len};
    return WriteAllV(dev, toDevice.data(), static_cast<size_t>(got));
  }

  // FromDevice reads what the device has sent and sends every packet now
  // whole as a datagram of its own. With no sender yet the packets have
  // nowhere to go and are dropped.
  base::Error FromDevice() {
    const std::span<uint8_t> space = framer.Space();
    ssize_t n = ::read(dev, space.data(), space.size());
    if (n < 0) return errno == EINTR || errno == EAGAIN ? base::Error() : base::Wrap("read: ", base::SysError(errno));
    if (n == 0) return base::Error::New("device closed");
    const std::vector<std::span<const uint8_t>>& packets = framer.Add(static_cast<size_t>(n));
    if (peerLen == 0 || packets.empty()) return {};
    out.resize(packets.size());
    outIov.resize(packets.size());
    for (size_t i = 0; i < packets.size(); i++) {
      outIov[i] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
      out[i] = {};
      out[i].msg_hdr.msg_name = &peer;
      out[i].msg_hdr.msg_namelen = peerLen;
      out[i].msg_hdr.msg_iov = &outIov[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t at = 0; at < out.size();) {
      // The kernel takes at most UIO_MAXIOV messages a call; the rest go
      // in the next.
      int sent = sendmmsg(sock, out.data() + at, static_cast<unsigned>(out.size() - at), 0);
      if (sent < 0 && errno == EINTR) continue;
      // A failed send (the peer's port gone) loses that datagram only.
      at += sent < 0 ? 1 : static_cast<size_t>(sent);
    }
    return {};
  }

 private:
  // As many datagrams a call as the bridge takes, each cut where the
  // bridge cuts it: no device packet is longer.
  static constexpr size_t kDatagrams = 32;
  static constexpr size_t kDatagramSize = 327;

  int sock;
  int dev;
  std::vector<uint8_t> inbox;
  std::array<mmsghdr, kDatagrams> in{};
  std::array<iovec, kDatagrams> inIov{};
  std::array<sockaddr_storage, kDatagrams> from{};
  std::array<iovec, kDatagrams> toDevice{};
  bench::Framer framer;
  std::vector<mmsghdr> out;
  std::vector<iovec> outIov;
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

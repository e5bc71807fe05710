#include "udpserver/udpserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "udpserver/port.h"

namespace udpserver {
namespace {

base::Error SetFlag(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) < 0) return base::SysError(errno);
  return {};
}

// DualStackSocket returns an IPv6 socket that also takes IPv4, or none when
// the host has no such socket (IPv6 missing or IPv6-only by force).
base::UniqueFd DualStackSocket() {
  base::UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (SetFlag(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) return {};
  return fd;
}

// BoundSocket binds port on every address, or on address alone when given,
// with a socket of that address's family.
base::Result<base::UniqueFd> BoundSocket(uint16_t port, const std::optional<UDPAddr>& address) {
  base::UniqueFd fd;
  int family = AF_INET6;
  if (address) {
    family = address->Family();
    fd = base::UniqueFd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // An IPv4-mapped address (or ::) on an IPv6 socket needs the IPv4 side.
    if (fd && family == AF_INET6) (void)SetFlag(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
  } else {
    fd = DualStackSocket();
    if (!fd) {
      family = AF_INET;
      fd = base::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
  }
  if (!fd) return {{}, base::Wrap("create UDP socket: ", base::SysError(errno))};
  if (base::Error err = SetFlag(fd.Get(), SOL_SOCKET, SO_BROADCAST, 1)) {
    return {{}, base::Wrap("allow UDP broadcast: ", err)};
  }
  UDPAddr local = address ? address->WithPort(port) : UDPAddr::Wildcard(family, port);
  if (bind(fd.Get(), local.Sockaddr(), local.Len()) < 0) {
    // Before the text: naming a zone asks the system too, and may fail.
    const base::Error cause = base::SysError(errno);
    const std::string where = address ? base::Sprintf("bind UDP port %d on %s: ", port, address->IPString())
                                      : base::Sprintf("bind UDP port %d: ", port);
    return {{}, base::Wrap(where, cause)};
  }
  return {std::move(fd), {}};
}

// LocalAddr is the address fd is bound to: its family, and the port that
// the system chose for port 0.
base::Result<UDPAddr> LocalAddr(int fd) {
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    return {{}, base::Wrap("read bound UDP address: ", base::SysError(errno))};
  }
  std::optional<UDPAddr> a = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  if (!a) return {{}, base::Error::New("read bound UDP address: not an IP address")};
  return {*a, {}};
}

// Now reads the clock only when turned-away datagrams wait for their line:
// the clock is off the path of a datagram in normal operation.
DropReport::Clock::time_point Now(const DropReport& a, const DropReport& b) {
  return a.Pending() || b.Pending() ? DropReport::Clock::now() : DropReport::Clock::time_point{};
}

// LogReceiveError reports a failed wait for datagrams or receive of them;
// the loop goes on.
void LogReceiveError(int errnum) { base::LimitedLogf("Error reading from UDP: %v", base::SysError(errnum)); }

// SoonerMs is the shorter of two poll waits, -1 meaning none.
int SoonerMs(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

base::Result<std::shared_ptr<Server>> NewServer(std::string_view udpPort, ServerOptions options) {
  auto [port, err] = ResolvePort(udpPort);
  if (err) return {nullptr, err};
  auto [sock, bindErr] = BoundSocket(port, options.Address);
  if (bindErr) return {nullptr, bindErr};
  auto [local, localErr] = LocalAddr(sock.Get());
  if (localErr) return {nullptr, localErr};
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return {nullptr, base::Wrap("create wake-up eventfd: ", base::SysError(errno))};
  UDPAddr address = options.Address ? options.Address->WithPort(port) : UDPAddr::Wildcard(local.Family(), port);
  auto* server = new Server(std::move(sock), std::move(wake), address, local.Port(), std::move(options.Allow));
  return {std::shared_ptr<Server>(server), {}};
}

Server::Server(base::UniqueFd sock, base::UniqueFd wakeFd, UDPAddr addr, uint16_t local, AllowList allowed)
    : conn(std::move(sock)),
      address(addr),
      wake(std::move(wakeFd)),
      localPort(local),
      allow(std::move(allowed)),
      backlog(kBacklogCapacity) {}

base::Error Server::Start(Handler handler, TryHandler tryHandler) {
  // Whoever runs the loop keeps the server alive until the loop ends.
  std::shared_ptr<Server> self = shared_from_this();
  {
    base::MutexLock lock(mu);
    if (running) return {};
    if (conn.Closed()) return base::Error::New("UDP server is stopped; it cannot start again");
    running = true;
    receiving = true;
  }
  auto endReceiving = [this] {
    {
      base::MutexLock lock(mu);
      receiving = false;
    }
    receiveEnded.NotifyAll();
  };
  base::Logf("UDP server listening on port %d", address.Port());
  std::optional<base::SharedFd::Use> use = conn.Acquire();
  if (!use) {  // Stop came first
    endReceiving();
    return {};
  }
  // The handler thread is detached and Start waits for it by a promise, so
  // that a process ending while the two still run leaves no thread that
  // someone was meant to join. handler lives until Start returns, which is
  // after the thread has let go of it.
  auto delivered = std::make_shared<std::promise<void>>();
  std::future<void> done = delivered->get_future();
  std::thread([this, self, &handler, delivered] {
    Datagram d;
    while (backlog.Pop(d)) handler(d.data, d.addr);
    delivered->set_value();
  }).detach();
  Receive(use->Fd(), tryHandler);
  use.reset();  // the socket closes now, not after the handler drains
  endReceiving();
  backlog.Close();
  done.wait();
  return {};
}

bool Server::WaitReceiveEnded(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::MutexLock lock(mu);
  while (receiving && receiveEnded.WaitUntil(mu, deadline)) {
  }
  return !receiving;
}

void Server::Receive(int fd, const TryHandler& tryHandler) {
  auto inbox = std::make_unique<Inbox>();  // made once for the loop's life
  std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake.Get(), POLLIN, 0}}};
  Turned turned;
  for (;;) {
    // Waiting counts bound the wait, so they are logged even when the burst
    // was the last traffic for a while.
    const auto now = Now(turned.drops, turned.refused);
    receiveLive.Waiting();
    int r = poll(fds.data(), fds.size(), SoonerMs(turned.drops.WaitMs(now), turned.refused.WaitMs(now)));
    receiveLive.Working();
    if (r < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (!IsRunning()) break;
      LogReceiveError(e);
      continue;
    }
    // Stop signals wake only after clearing running; reading it under mu
    // confirms the wake-up is Stop's.
    if ((fds[1].revents & POLLIN) && !IsRunning()) break;
    if (fds[0].revents != 0) ReceiveSome(fd, *inbox, turned, tryHandler);
    ReportTurned(turned, false);
  }
  // What waited for its line when the loop ended would be lost otherwise.
  ReportTurned(turned, true);
}

void Server::ReportTurned(Turned& turned, bool final) {
  const auto now = Now(turned.drops, turned.refused);
  if (uint64_t n = final ? turned.drops.Flush() : turned.drops.Due(now)) {
    base::Logf("Dropped %d datagrams: backlog full", n);
  }
  if (uint64_t n = final ? turned.refused.Flush() : turned.refused.Due(now)) {
    base::Logf("Ignored %d datagrams from senders not allowed, the latest from %s", n,
               turned.lastRefused.String());
  }
}

Server::Inbox::Inbox() : msgs{} {
  for (size_t i = 0; i < kSize; i++) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
}

void Server::ReceiveSome(int fd, Inbox& inbox, Turned& turned, const TryHandler& tryHandler) {
  // Every datagram that waits, up to the inbox's size, in one call.
  // Non-blocking: a datagram that poll announced may be gone (bad checksum),
  // and the loop must go back to waiting on wake rather than block here.
  // MSG_TRUNC gives each datagram's whole size, so a cut can be counted.
  for (mmsghdr& m : inbox.msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in6);
  int got = recvmmsg(fd, inbox.msgs.data(), Inbox::kSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (got < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
    if (!IsRunning()) return;
    LogReceiveError(e);
    return;
  }
  for (size_t i = 0; i < static_cast<size_t>(got); i++) {
    const msghdr& h = inbox.msgs[i].msg_hdr;
    // A datagram always has a sender; a result without one is not a datagram.
    std::optional<UDPAddr> addr = UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    if (!addr) continue;
    const size_t whole = inbox.msgs[i].msg_len;
    const size_t n = std::min(whole, inbox.buffers[i].size());
    Handle(std::span<const uint8_t>(inbox.buffers[i].data(), n), whole, *addr, turned, tryHandler);
  }
}

void Server::Handle(std::span<const uint8_t> data, size_t whole, const UDPAddr& addr, Turned& turned,
                    const TryHandler& tryHandler) {
  received.Add();
  receivedBytes.Add(whole);
  if (data.size() < whole) cut.Add();
  if (!allow.Allows(addr)) {
    refused.Add();
    turned.lastRefused = addr;
    if (uint64_t n = turned.refused.Dropped(DropReport::Clock::now())) {
      base::Logf("Ignored %d datagrams from senders not allowed, the latest from %s", n, addr.String());
    }
    return;
  }
  {
    base::MutexLock lock(mu);
    LastClientAddr = addr;
  }
  lastHeard.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (tryHandler && backlog.ClaimIdle()) {
    bool handled = tryHandler(data, addr);
    backlog.EndClaim();
    if (handled) return;
  }
  if (!backlog.Push(data, addr)) {
    backlogDropped.Add();
    if (uint64_t dropped = turned.drops.Dropped(DropReport::Clock::now())) {
      base::Logf("Dropped %d datagrams: backlog full", dropped);
    }
  }
}

bool Server::IsRunning() const {
  base::MutexLock lock(mu);
  return running;
}

base::Error Server::Stop() {
  base::MutexLock lock(mu);
  if (!running) return {};
  running = false;
  uint64_t one = 1;
  // The counter cannot overflow: only the one Stop that clears running adds.
  ssize_t w = write(wake.Get(), &one, sizeof one);
  (void)w;
  return conn.Close();
}

base::Error Server::Send(std::span<const uint8_t> data, const std::optional<UDPAddr>& addr) {
  base::Error err;
  const std::span<const uint8_t> one[] = {data};
  SendEach(one, addr, [&err](size_t, const base::Error& e) { err = e; });
  return err;
}

size_t Server::SendEach(std::span<const std::span<const uint8_t>> datagrams, const std::optional<UDPAddr>& addr,
                        const std::function<void(size_t, const base::Error&)>& onError) {
  auto failAll = [&](size_t from, const base::Error& err) {
    for (size_t i = from; i < datagrams.size(); i++) onError(i, err);
    return size_t{0};
  };
  if (!addr || addr->Family() == AF_UNSPEC) return failAll(0, base::Error::New("no client address to send to"));
  std::optional<base::SharedFd::Use> use = conn.Acquire();
  if (!use) return failAll(0, base::Error::New("UDP server is stopped"));
  // In the socket's family: IPv4 as IPv4-mapped on an IPv6 socket and back.
  // An address with no form there goes as it is; the system refuses it.
  UDPAddr to = addr->InFamily(address.Family());
  constexpr size_t kBatch = 64;
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  size_t sent = 0;
  for (size_t at = 0; at < datagrams.size();) {
    const size_t count = std::min(kBatch, datagrams.size() - at);
    for (size_t i = 0; i < count; i++) {
      iov[i] = {const_cast<uint8_t*>(datagrams[at + i].data()), datagrams[at + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.Sockaddr());
      msgs[i].msg_hdr.msg_namelen = to.Len();
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = sendmmsg(use->Fd(), msgs.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // The first of them failed; each failure is its own, and the rest are
      // tried again.
      const base::Error cause = base::SysError(errno);
      onError(at, base::Wrap(base::Sprintf("send to %s: ", addr->String()), cause));
      at++;
      continue;
    }
    sent += static_cast<size_t>(n);
    at += static_cast<size_t>(n);
  }
  return sent;
}

std::optional<UDPAddr> Server::LastClient() const {
  base::MutexLock lock(mu);
  return LastClientAddr;
}

std::optional<std::chrono::steady_clock::duration> Server::SinceLastClient() const {
  const int64_t at = lastHeard.load(std::memory_order_relaxed);
  if (at == 0) return std::nullopt;
  return std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

}  // namespace udpserver

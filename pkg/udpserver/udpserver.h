// The bridge's network endpoint: one UDP socket, bound on every local address
// or on the one address configured, a receive loop that hands each datagram,
// in arrival order, to a handler, the memory of the last client, and sends on
// behalf of the serial side.
//
//   auto [server, err] = udpserver::NewServer("2460");
//   if (err) ...
//   std::thread loop([server] { (void)server->Start(handler); });
//   ...
//   auto client = server->LastClient();     // a copy, taken under the lock
//   server->SendEach(packets, client, onError); // outside the lock
//   ...
//   err = server->Stop();                    // wakes the loop; Start returns
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/counter.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/liveness.h"
#include "base/mutex.h"
#include "base/result.h"
#include "udpserver/access.h"
#include "udpserver/backlog.h"
#include "udpserver/udpaddr.h"

namespace udpserver {

// The receive buffer's size. A longer datagram is cut here, with no log line
// (the cut is counted, in Counters): the largest device packet is 326
// bytes, and the cut keeps a client's stray bytes after its packet out of
// the device's stream.
inline constexpr size_t kReceiveBufferSize = 327;

// At most this many datagrams wait for the handler; more are dropped.
inline constexpr size_t kBacklogCapacity = 1024;

// Handler receives one datagram: its bytes (exactly its length, cut at
// kReceiveBufferSize; valid for the call only, the handler copies what it
// keeps) and its sender.
using Handler = std::function<void(std::span<const uint8_t> data, const UDPAddr& addr)>;

// TryHandler is an optional fast path for the handler: it handles one
// datagram at once, on the receive loop's own thread, if it can do so
// without waiting, and returns whether it did; when it returns false it must
// have done nothing, and the datagram goes to the handler as usual. It is
// called only when no datagram waits and the handler is idle, so arrival
// order holds either way. It saves a thread hand-off on the voice path.
using TryHandler = std::function<bool(std::span<const uint8_t> data, const UDPAddr& addr)>;

// Who may use a server; the default is everyone, on every address.
struct ServerOptions {
  // The one local address to listen on (its port is ignored); none for
  // every address.
  std::optional<UDPAddr> Address;
  // The senders whose datagrams are taken; the empty list takes everyone.
  AllowList Allow;
};

// How often at most the receive loop reports the datagrams it refused.
inline constexpr std::chrono::seconds kRefusedReportInterval{60};

// Server owns the bridge's UDP socket. It is always held by shared_ptr:
// threads that outlive main keep it alive.
//
// Thread safety: every method may be called from any thread. Start blocks
// its caller until the server stops; the handler runs on one thread of its
// own, one datagram at a time, in the order the socket received them.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start logs "UDP server listening on port %d" (the configured port, so
  // "0" logs 0) and receives until Stop. A datagram from a sender that the
  // allow list refuses is dropped at once, before anything else: it is
  // counted in "Ignored %d datagrams from senders not allowed, the latest
  // from %s", logged at most once a minute. Each other datagram's sender
  // becomes the last client before the datagram is queued for the handler;
  // when kBacklogCapacity datagrams already wait, it is dropped and counted
  // in "Dropped %d datagrams: backlog full", logged at most once a second.
  // Counts still waiting for their line when the loop ends are logged then.
  // Returns no error once Stop has ended the loop and every datagram queued
  // before then has reached the handler. A Start while another runs returns
  // no error at once and changes nothing; a Start after Stop returns an
  // error, since the socket is closed.
  [[nodiscard]] base::Error Start(Handler handler, TryHandler tryHandler = {}) EXCLUDES(mu);

  // Stop ends a running loop: it wakes a receive that waits, closes the
  // socket once the loop has left it, and returns the error of the close.
  // It does not wait for Start to return. When the server is not running
  // (never started, or already stopped) it does nothing: the socket of a
  // server never started stays open.
  [[nodiscard]] base::Error Stop() EXCLUDES(mu);

  // WaitReceiveEnded waits, at most limit, until no receive loop runs: one
  // that Stop ended has left the socket and logged the counts that waited
  // for their line. True when none runs.
  bool WaitReceiveEnded(std::chrono::milliseconds limit) EXCLUDES(mu);

  // Send sends data as one datagram to addr, through SendEach. The bridge
  // sends with SendEach; Send is kept for the tests, which reach SendEach's
  // rules one datagram at a time through it. It fails without sending when
  // addr is absent or empty, or the server has stopped; otherwise it returns the
  // system's error ("message too long" for a payload no datagram can hold).
  // An IPv4 address reaches an IPv6 socket as its IPv4-mapped form.
  [[nodiscard]] base::Error Send(std::span<const uint8_t> data,
                                 const std::optional<UDPAddr>& addr);

  // SendEach sends each of datagrams, in order, as a datagram of its own to
  // addr, with as few system calls as it can (sendmmsg), and returns how
  // many were sent. onError hears of each that failed, with its index and
  // the error Send would have given for it.
  size_t SendEach(std::span<const std::span<const uint8_t>> datagrams, const std::optional<UDPAddr>& addr,
                  const std::function<void(size_t, const base::Error&)>& onError);

  // LastClient returns a copy of the sender of the most recent datagram,
  // none before the first one. Take it, then send outside any lock.
  std::optional<UDPAddr> LastClient() const EXCLUDES(mu);

  // SinceLastClient is how long ago the last client's latest datagram came;
  // none before the first one.
  std::optional<std::chrono::steady_clock::duration> SinceLastClient() const;

  // Counters are what the server has done since it was made, as the
  // counters line's fields; any thread, any time.
  const base::CounterSet& Counters() const { return counters; }

  // LocalPort is the port the socket is bound to (the system's choice for
  // port 0).
  uint16_t LocalPort() const { return localPort; }

  // Family is AF_INET6 on a dual-stack host, else AF_INET.
  int Family() const { return address.Family(); }

  // ReceiveLive is how the receive loop shows that it lives: waiting while
  // it waits for datagrams, working while it takes them in.
  const base::Liveness& ReceiveLive() const { return receiveLive; }

  // QueuedDatagrams and QueuedBytes tell how much waits for the handler.
  size_t QueuedDatagrams() const { return backlog.Size(); }
  size_t QueuedBytes() const { return backlog.Bytes(); }

 private:
  friend base::Result<std::shared_ptr<Server>> NewServer(std::string_view udpPort, ServerOptions options);
  Server(base::UniqueFd sock, base::UniqueFd wake, UDPAddr address, uint16_t localPort, AllowList allow);

  // What the receive loop keeps between datagrams: the counts of those it
  // turned away, and the latest sender it refused.
  struct Turned {
    DropReport drops;
    DropReport refused{kRefusedReportInterval};
    UDPAddr lastRefused;
  };

  // Inbox holds what one receive call takes: up to kSize datagrams, each in
  // a buffer of kReceiveBufferSize bytes, with their senders. Its message
  // headers point at its buffers from the start; a receive call only has to
  // give each sender's room back (the kernel shrinks it to the address).
  struct Inbox {
    static constexpr size_t kSize = 32;
    Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    std::array<std::array<uint8_t, kReceiveBufferSize>, kSize> buffers;
    std::array<sockaddr_in6, kSize> from;
    std::array<iovec, kSize> iov;
    std::array<mmsghdr, kSize> msgs;
  };

  void Receive(int fd, const TryHandler& tryHandler) EXCLUDES(mu);
  void ReceiveSome(int fd, Inbox& inbox, Turned& turned, const TryHandler& tryHandler) EXCLUDES(mu);
  // Handle takes one datagram: data, what the buffer kept of its whole bytes.
  void Handle(std::span<const uint8_t> data, size_t whole, const UDPAddr& addr, Turned& turned,
              const TryHandler& tryHandler) EXCLUDES(mu);
  void ReportTurned(Turned& turned, bool final);
  bool IsRunning() const EXCLUDES(mu);

  base::SharedFd conn;    // the socket; closed by Stop once the loop leaves it
  const UDPAddr address;  // the wildcard host and the configured port

  mutable base::Mutex mu;
  base::CondVar receiveEnded;  // receiving became false
  bool running GUARDED_BY(mu) = false;
  bool receiving GUARDED_BY(mu) = false;  // a receive loop runs
  std::optional<UDPAddr> LastClientAddr GUARDED_BY(mu);

  const base::UniqueFd wake;  // eventfd that Stop signals to end the loop's poll
  const uint16_t localPort;
  const AllowList allow;
  Backlog backlog;            // datagrams waiting for the handler thread

  // Written by the receive loop alone; the counters line's fields, in this order.
  base::CounterSet counters;
  base::Counter received{counters, "datagrams_in"};  // datagrams taken from the socket, all of them
  base::Counter receivedBytes{counters, "bytes_in"};  // their bytes, as sent (before any cut)
  base::Counter cut{counters, "cut"};                 // datagrams longer than kReceiveBufferSize
  base::Counter refused{counters, "refused"};         // datagrams from senders not allowed
  base::Counter backlogDropped{counters, "backlog_dropped"};  // datagrams dropped with the backlog full
  base::Liveness receiveLive;
  std::atomic<int64_t> lastHeard{0};  // steady clock ticks of LastClientAddr's latest datagram; 0: none
};

// NewServer binds a UDP socket at the port that udpPort names (see
// ResolvePort), on every local address: one IPv6 socket that also takes
// IPv4 (as IPv4-mapped addresses) where the host has IPv6, else an IPv4
// socket; or, with options.Address, on that address alone, with a socket of
// its family. Broadcast sends are allowed. Returns the resolver's error, or
// the system's ("bind UDP port 2460: address already in use"); nothing
// stays bound then.
[[nodiscard]] base::Result<std::shared_ptr<Server>> NewServer(std::string_view udpPort, ServerOptions options = {});

}  // namespace udpserver

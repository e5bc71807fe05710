/*
 * Implements the test helpers. WaitUntil polls a condition every 2 ms until kBound passes, and the
 * other waits use the same bound. LogCapture points the base log at a temporary file and restores
 * the earlier descriptor when destroyed. Client binds a loopback UDP socket and sends to a port on
 * that same address. Recorder records handler calls under one mutex and announces them on one
 * condition variable. Running starts the server through std::async, and on destruction it stops
 * the server and waits for Start.
 */
#include "udpserver/server_testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace udpserver::testing {

bool WaitUntil(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    // Reached only after cond has just failed, so false means cond was still false past the
    // deadline.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/udpserver_test.XXXXXX";
  // mkostemp rewrites the X's in tmpl in place, so path is taken from tmpl only after the call.
  fd = mkostemp(tmpl, O_CLOEXEC);
  EXPECT_GE(fd, 0);
  path = tmpl;
  old = base::SetLogFd(fd);
}

LogCapture::~LogCapture() {
  // Restores the earlier log descriptor before closing fd, so the log never writes to a closed
  // descriptor.
  base::SetLogFd(old);
  close(fd);
  unlink(path.c_str());
}

std::string LogCapture::Text() const {
  // Reads by path, not through fd, so reading has its own file offset apart from the log's writes.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int LogCapture::Count(std::string_view needle) const {
  std::string text = Text();
  int n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

bool LogCapture::WaitFor(std::string_view needle) const {
  return WaitUntil([&] { return Count(needle) > 0; });
}

std::optional<Client> Client::Open(int family) {
  Client c;
  c.family = family;
  c.fd = base::UniqueFd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!c.fd) return std::nullopt;
  UDPAddr any = UDPAddr::Wildcard(family, 0);
  sockaddr_in6 sa{};
  // sockaddr_in6 has room for either family. The wildcard supplies the family, the length and port
  // 0, and only the address is replaced by loopback, so bind picks a free port.
  std::memcpy(&sa, any.Sockaddr(), any.Len());
  if (family == AF_INET6) {
    sa.sin6_addr = in6addr_loopback;
  } else {
    reinterpret_cast<sockaddr_in*>(&sa)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  // Fails when the host has no loopback of this family, which gives none as Open promises.
  if (bind(c.fd.Get(), reinterpret_cast<sockaddr*>(&sa), any.Len()) < 0) return std::nullopt;
  socklen_t len = sizeof sa;
  if (getsockname(c.fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) < 0) return std::nullopt;
  // getsockname reports the port that bind chose; SendTo reuses this address.
  c.local = *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  return c;
}

void Client::SendTo(uint16_t port, std::span<const uint8_t> data) const {
  sockaddr_in6 to{};
  // Copies the client's own loopback address and family and changes only the port, so the datagram
  // goes to that port on the same loopback address.
  std::memcpy(&to, local.Sockaddr(), local.Len());
  to.sin6_port = htons(port);  // sin_port sits at the same offset
  ssize_t n = sendto(fd.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     local.Len());
  // A short or failed send fails the test but does not stop it.
  EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << strerror(errno);
}

void Client::SendTo(uint16_t port, std::string_view text) const { SendTo(port, Bytes(text)); }

std::optional<std::vector<uint8_t>> Client::Recv(UDPAddr* from) const {
  pollfd p{fd.Get(), POLLIN, 0};
  int ms = static_cast<int>(std::chrono::milliseconds(kBound).count());
  if (poll(&p, 1, ms) != 1) return std::nullopt;
  // Bigger than any UDP datagram can be, since its length field is 16 bits, so no datagram is cut.
  std::vector<uint8_t> buf(70000);
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(fd.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  if (from != nullptr) *from = *UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  return buf;
}

Handler Recorder::For(const Server* server) {
  return [this, server](std::vector<uint8_t> data, UDPAddr addr) {
    // Read before taking mu, so the server is never called while mu is held. Each Call keeps what
    // LastClient gave when the handler began.
    std::optional<UDPAddr> last = server->LastClient();
    std::unique_lock lock(mu);
    bool first = calls.empty();
    calls.push_back({std::move(data), addr, last});
    changed.notify_all();
    // Only the first call can be held. While it waits, the server's handler thread is blocked.
    if (first && holdFirst) {
      // Set before waiting so that WaitHeld sees it. wait_for releases mu, so Release, Calls and
      // Count still run meanwhile.
      held = true;
      // Bounded, so a test that fails before Release still ends.
      changed.wait_for(lock, kBound, [this] { return released; });
    }
  };
}

void Recorder::HoldFirst() {
  std::lock_guard lock(mu);
  // Must come before the first call; a call already recorded is never held.
  holdFirst = true;
}

void Recorder::Release() {
  std::lock_guard lock(mu);
  released = true;
  changed.notify_all();
}

bool Recorder::WaitHeld() {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, kBound, [this] { return held; });
}

bool Recorder::WaitForCalls(size_t n) {
  std::unique_lock lock(mu);
  // False when fewer than n calls have arrived within kBound.
  return changed.wait_for(lock, kBound, [&] { return calls.size() >= n; });
}

std::vector<Call> Recorder::Calls() {
  std::lock_guard lock(mu);
  // Returns a copy, so the caller reads it without mu.
  return calls;
}

size_t Recorder::Count() {
  std::lock_guard lock(mu);
  return calls.size();
}

// server is declared before done, so it is set when the lambda copies it. That copy keeps the
// server alive while Start runs.
Running::Running(std::shared_ptr<Server> s, Handler handler)
    : server(std::move(s)),
      done(std::async(std::launch::async,
                      [srv = server, h = std::move(handler)] { return srv->Start(h); })) {}

Running::~Running() {
  (void)server->Stop();
  // done is no longer valid after Result has called get, and then there is nothing to wait for.
  if (done.valid()) done.wait();
}

bool Running::WaitEnded() { return done.wait_for(kBound) == std::future_status::ready; }

// Blocks until Start returns. It can be called only once, since get leaves done invalid.
base::Error Running::Result() { return done.get(); }

std::shared_ptr<Server> MustNewServer(std::string_view port) {
  auto [server, err] = NewServer(port);
  // EXPECT records the failure and goes on, so on error the caller gets the null server that
  // NewServer returned.
  EXPECT_FALSE(err) << err.Text();
  return server;
}

std::map<int, std::string> OpenFds() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int self = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    // The directory stream's own descriptor is open only while listing, so it is left out.
    if (fd == self) continue;
    char target[256];
    // readlinkat does not terminate the text, so only n bytes are used. An unreadable link maps to
    // an empty string.
    ssize_t n = readlinkat(self, e->d_name, target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  closedir(dir);
  return fds;
}

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace udpserver::testing

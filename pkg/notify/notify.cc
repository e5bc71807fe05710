/*
 * Sends service-manager notifications as datagrams over an AF_UNIX socket. Make parses the name
 * with ParseAddress and the watchdog settings with WatchdogInterval, then opens a non-blocking
 * datagram socket, keeping any setup error in broken. Send either sends with sendto or hands the
 * error to fail, which logs only the first failure.
 */
#include "notify/notify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstddef>

#include "base/log.h"

namespace notify {
namespace {

// Decimal reads a whole unsigned decimal number: no sign, no blanks.
std::optional<uint64_t> Decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + strlen(text);
  uint64_t value = 0;
  auto [at, ec] = std::from_chars(text, end, value);
  // Rejects a trailing character, as in "5s". from_chars itself rejects a sign, a leading blank
  // and a value past uint64_t.
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

base::Result<Address> ParseAddress(std::string_view text) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  const bool abstract = !text.empty() && text[0] == '@';
  if (!abstract && (text.empty() || text[0] != '/')) {
    return {{}, base::Error::New("not an absolute path or an abstract name")};
  }
  // A path needs room for its terminating NUL; an abstract name has none
  // and is as long as the address says.
  if (text.size() + (abstract ? 0 : 1) > sizeof a.addr.sun_path) {
    return {{}, base::Error::New("too long for a socket address")};
  }
  memcpy(a.addr.sun_path, text.data(), text.size());
  // The leading "@" becomes a NUL byte, which marks an abstract name.
  if (abstract) a.addr.sun_path[0] = '\0';
  // E.g. "/run/systemd/notify" gives 19 bytes plus its NUL, so 20 past sun_path.
  // "@/org/example/notify" gives 20 with no NUL.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return {a, {}};
}

std::optional<std::chrono::microseconds> WatchdogInterval(const char* usec, const char* pid, pid_t self) {
  std::optional<uint64_t> interval = Decimal(usec);
  // The INT64_MAX bound keeps the cast to int64_t below in range.
  if (!interval || *interval == 0 || *interval > uint64_t(INT64_MAX)) return std::nullopt;
  if (pid != nullptr) {
    std::optional<uint64_t> owner = Decimal(pid);
    if (!owner || *owner != uint64_t(self)) return std::nullopt;
  }
  return std::chrono::microseconds(int64_t(*interval));
}

std::unique_ptr<Notifier> Notifier::FromEnvironment() {
  return Make(getenv("NOTIFY_SOCKET"), getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
}

std::unique_ptr<Notifier> Notifier::Make(const char* socket, const char* watchdogUsec, const char* watchdogPid,
                                         pid_t self) {
  std::unique_ptr<Notifier> n(new Notifier);
  if (socket == nullptr || *socket == '\0') return n;
  n->enabled = true;
  n->name = socket;
  // This is read before the address is parsed, so a broken address still keeps the watchdog value.
  n->watchdog = WatchdogInterval(watchdogUsec, watchdogPid, self);
  auto [to, err] = ParseAddress(n->name);
  if (err) {
    n->broken = err;
    return n;
  }
  n->to = to;
  n->sock = base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Like an address error, a socket error is reported only by the first Send.
  if (!n->sock) n->broken = base::SysError(errno);
  return n;
}

void Notifier::Send(std::string_view message) {
  if (!enabled) return;
  if (broken) {
    fail(broken);
    return;
  }
  for (;;) {
    ssize_t n = sendto(sock.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to.addr), to.len);
    if (n >= 0) return;
    // Only EINTR retries. Any other error, including a full buffer on this non-blocking socket,
    // goes to fail.
    if (errno == EINTR) continue;
    fail(base::SysError(errno));
    return;
  }
}

void Notifier::fail(const base::Error& err) {
  // The exchange lets exactly one caller across all threads log.
  if (reported.exchange(true, std::memory_order_relaxed)) return;
  base::Logf("Cannot notify the service manager at %s: %v", name, err);
}

}  // namespace notify

// Telling the service manager how the process is: readiness, a status
// sentence, the shutdown and watchdog pings, as datagrams of "KEY=value"
// lines to the AF_UNIX socket named by NOTIFY_SOCKET (the protocol of
// sd_notify(3), which is small and stable enough to speak without its
// library).
//
//   auto note = notify::Notifier::FromEnvironment();
//   note->Send("READY=1\nSTATUS=Waiting for the first client");
//   if (auto every = note->Watchdog()) ...   // ping "WATCHDOG=1" every *every / 2
//   note->Send("STOPPING=1");
//
// Without NOTIFY_SOCKET the notifier is disabled: it has no socket and Send
// does nothing.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"

namespace notify {

// Address is a socket address for a notification socket.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// ParseAddress reads NOTIFY_SOCKET's value: an absolute path, or an
// abstract name written with a leading "@". Errors: "not an absolute path
// or an abstract name", "too long for a socket address".
base::Result<Address> ParseAddress(std::string_view text);

// WatchdogInterval reads WATCHDOG_USEC and WATCHDOG_PID (either may be
// null, for unset): the interval within which the service manager expects a
// ping, when WATCHDOG_USEC is a positive number of microseconds and
// WATCHDOG_PID is unset or self. None otherwise: then the watchdog is
// another process's, or off.
std::optional<std::chrono::microseconds> WatchdogInterval(const char* usec, const char* pid, pid_t self);

// Notifier sends notifications to the service manager.
//
// Thread safety: every method may be called from any thread. Send never
// blocks: a datagram the socket cannot take at once is lost.
class Notifier {
 public:
  // FromEnvironment reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  // A NOTIFY_SOCKET that cannot be used is reported by the first Send, as
  // its failures are.
  static std::unique_ptr<Notifier> FromEnvironment();

  // Make is FromEnvironment with the values given (null for unset).
  static std::unique_ptr<Notifier> Make(const char* socket, const char* watchdogUsec, const char* watchdogPid,
                                        pid_t self);

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Enabled is true when NOTIFY_SOCKET names a socket.
  bool Enabled() const { return enabled; }

  // Watchdog is the service manager's watchdog interval for this process;
  // none when it keeps no watchdog on it or no socket is named.
  std::optional<std::chrono::microseconds> Watchdog() const { return watchdog; }

  // Send sends message (newline-separated "KEY=value" lines) as one
  // datagram. Nothing when disabled. A failure is never fatal: the first
  // one is logged as "Cannot notify the service manager at %s: %v", and
  // the later ones are not, so that a broken socket costs one line.
  void Send(std::string_view message);

 private:
  Notifier() = default;
  void fail(const base::Error& err);

  bool enabled = false;
  std::string name;  // NOTIFY_SOCKET as given, for the log
  Address to;
  base::UniqueFd sock;
  base::Error broken;  // why no socket could be made; none when it could
  std::optional<std::chrono::microseconds> watchdog;
  std::atomic<bool> reported{false};
};

}  // namespace notify

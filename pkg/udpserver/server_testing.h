// Helpers for the server's tests: a captured log, loopback clients, a
// recording handler and a server whose loop runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "udpserver/udpserver.h"

namespace udpserver::testing {

// Generous bound for every wait: far beyond any healthy run, so a wait that
// reaches it means a fault, not a slow machine.
inline constexpr std::chrono::seconds kBound{10};

// WaitUntil checks cond until it holds or kBound passes.
bool WaitUntil(const std::function<bool()>& cond);

// LogCapture sends the log to a temporary file while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text() const;
  int Count(std::string_view needle) const;
  bool WaitFor(std::string_view needle) const;

 private:
  int fd = -1;
  int old = 2;
  std::string path;
};

// Client is a UDP socket bound to the loopback address of its family.
class Client {
 public:
  // Open returns none when the host lacks the family's loopback.
  static std::optional<Client> Open(int family);
  void SendTo(uint16_t port, std::span<const uint8_t> data) const;
  void SendTo(uint16_t port, std::string_view text) const;
  // Recv waits up to kBound for one datagram.
  std::optional<std::vector<uint8_t>> Recv(UDPAddr* from = nullptr) const;
  const UDPAddr& Local() const { return local; }

 private:
  base::UniqueFd fd;
  int family = AF_INET;
  UDPAddr local;
};

// Call is one run of the handler, with the last client as it stood then.
struct Call {
  std::vector<uint8_t> data;
  UDPAddr addr;
  std::optional<UDPAddr> last;
};

// Recorder is a handler that records its calls; HoldFirst makes the first
// call wait until Release.
class Recorder {
 public:
  Handler For(const Server* server);
  void HoldFirst();
  void Release();
  bool WaitHeld();
  bool WaitForCalls(size_t n);
  std::vector<Call> Calls();
  size_t Count();

 private:
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::vector<Call> calls;
  bool holdFirst = false;
  bool held = false;
  bool released = false;
};

// Running runs server->Start(handler) on a thread of its own; destroying
// it stops the server and waits for Start to return.
class Running {
 public:
  Running(std::shared_ptr<Server> server, Handler handler);
  ~Running();
  // WaitEnded waits up to kBound for Start to return.
  bool WaitEnded();
  base::Error Result();

 private:
  std::shared_ptr<Server> server;
  std::future<base::Error> done;
};

// MustNewServer creates a server or fails the test.
std::shared_ptr<Server> MustNewServer(std::string_view port);

// OpenFds maps each open descriptor of this process to what it refers to.
std::map<int, std::string> OpenFds();

// Bytes returns text as bytes.
std::vector<uint8_t> Bytes(std::string_view text);

}  // namespace udpserver::testing

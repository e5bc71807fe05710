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
#include "support/logcapture.h"
#include "support/procfs.h"
#include "support/udpclient.h"
#include "support/wait.h"
#include "udpserver/udpserver.h"

namespace udpserver::testing {

using testsupport::kBound;
using testsupport::LogCapture;
using testsupport::WaitUntil;
using Client = testsupport::UdpClient;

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

// ServerAndClient is a server on a free port and an IPv4 loopback client,
// the usual start of a test; either is empty (and the test failed) when it
// could not be made.
struct ServerAndClient {
  std::shared_ptr<Server> server;
  std::optional<Client> client;
};
ServerAndClient NewServerAndClient();

using testsupport::OpenFds;

// Bytes returns text as bytes.
std::vector<uint8_t> Bytes(std::string_view text);

}  // namespace udpserver::testing

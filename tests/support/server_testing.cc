/*
 * Implements the server test helpers. Recorder turns each handler call into a Call under its mutex
 * and wakes every waiter through one condition variable. It can park the first call until Release.
 * Running runs Server::Start through std::async, and its destructor keeps calling Stop until Start
 * has returned. Waits are bounded by kBound, so a failing test still ends. MustNewServer and
 * NewServerAndClient record a gtest failure instead of aborting.
 */
#include "support/server_testing.h"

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

Handler Recorder::For(const Server* server) {
  return [this, server](std::span<const uint8_t> bytes, const UDPAddr& addr) {
    // The bytes are copied and LastClient is read before mu is taken, so the server is never
    // queried while the recorder's lock is held.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    std::optional<UDPAddr> last = server->LastClient();
    std::unique_lock lock(mu);
    bool first = calls.empty();
    calls.push_back({std::move(data), addr, last});
    changed.notify_all();
    // Only the first recorded call can be parked. held tells WaitHeld the handler is waiting, and
    // wait_for lets go of mu so that Release can take it.
    if (first && holdFirst) {
      held = true;
      // Bounded, so a test that fails before Release still ends.
      changed.wait_for(lock, kBound, [this] { return released; });
    }
  };
}

void Recorder::HoldFirst() {
  std::lock_guard lock(mu);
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
  // Returns false if fewer than n calls have arrived within kBound.
  return changed.wait_for(lock, kBound, [&] { return calls.size() >= n; });
}

std::vector<Call> Recorder::Calls() {
  std::lock_guard lock(mu);
  return calls;
}

size_t Recorder::Count() {
  std::lock_guard lock(mu);
  return calls.size();
}

Running::Running(std::shared_ptr<Server> s, Handler handler)
    : server(std::move(s)),
      done(std::async(std::launch::async,
                      [srv = server, h = std::move(handler)] { return srv->Start(h); })) {}

Running::~Running() {
  // After Result has called get, the future is invalid and there is nothing left to stop.
  if (!done.valid()) return;
  // A Stop that comes before the loop has begun changes nothing, and the
  // loop then runs on: stop again until it has ended.
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    (void)server->Stop();
    // Waits 2 ms between Stop calls, so the loop is not a busy spin.
    done.wait_for(std::chrono::milliseconds(2));
  }
}

bool Running::WaitEnded() { return done.wait_for(kBound) == std::future_status::ready; }

// get can be called only once, and it waits for Start if Start is still running.
base::Error Running::Result() { return done.get(); }

std::shared_ptr<Server> MustNewServer(std::string_view port) {
  auto [server, err] = NewServer(port);
  EXPECT_FALSE(err) << err.Text();
  return server;
}

ServerAndClient NewServerAndClient() {
  // Port "0" lets the system choose a free port.
  ServerAndClient sc{MustNewServer("0"), Client::Open(AF_INET)};
  EXPECT_TRUE(sc.client) << "no IPv4 loopback client";
  return sc;
}

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace udpserver::testing

// What the bridge tells the service manager: that it is ready, one short
// sentence on how it is (for `systemctl status`), that it stops, and, while
// every part of it makes progress, the watchdog's pings.
//
//   ServiceStatus status(notifier, portName, look);
//   device state changes:  status.DeviceChanged(state);
//   the first client:      status.Refresh();
//   after the banner:      status.Ready();
//   main thread's wait:    ServiceTicks ticks(notifier, status, check);
//                          wait at most ticks.Until(now), then ticks.Tick(now)
//   shutdown:              status.Stopping();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ambe/reconnect.h"
#include "base/liveness.h"
#include "base/mutex.h"
#include "notify/notify.h"

namespace ambebridge {

// Traffic is what the status sentence tells of the bridge's use.
struct Traffic {
  std::optional<std::string> client;  // the last client, as text; none before the first
  uint64_t toDevice = 0;              // packets written to the device
  uint64_t fromDevice = 0;            // packets read from it
};

// StatusFacts is everything a status sentence is made of.
struct StatusFacts {
  std::string portName;
  ambe::DeviceState device = ambe::DeviceState::Open;
  std::optional<std::string> client;
  // The packet counts, when the sentence carries them.
  std::optional<std::pair<uint64_t, uint64_t>> counts;
};

// StatusSentence is the sentence for facts, such as "Serving 192.0.2.7:40000;
// device /dev/ttyUSB0 answers; 12,345 packets to the device, 12,340 back".
std::string StatusSentence(const StatusFacts& facts);

// Grouped writes n with a comma between groups of three digits.
std::string Grouped(uint64_t n);

// How often at most the status sentence carries new packet counts.
inline constexpr std::chrono::seconds kCountsInterval{10};

// ServiceStatus keeps the service manager's STATUS= up to date: a new
// sentence goes out when the device's state or the first client changes it,
// never for a packet. Counts enter the sentence only through Refresh with
// counts, which the main thread calls every kCountsInterval.
//
// Thread safety: every method may be called from any thread; sentences go
// out in the order of the changes.
class ServiceStatus {
 public:
  // look tells the traffic now; it is called under this object's lock.
  ServiceStatus(std::shared_ptr<notify::Notifier> notifier, std::string portName, std::function<Traffic()> look);

  // Ready sends READY=1 with the first sentence. Nothing is sent before.
  void Ready() EXCLUDES(mu);
  // DeviceChanged takes the device's new state.
  void DeviceChanged(ambe::DeviceState state) EXCLUDES(mu);
  // Refresh sends the sentence anew when it has changed (the last client,
  // say); with counts, it takes the packet counts of now into it.
  void Refresh(bool withCounts = false) EXCLUDES(mu);
  // Stopping sends STOPPING=1; nothing is sent afterwards.
  void Stopping() EXCLUDES(mu);

  // Device is the device's state as last heard.
  ambe::DeviceState Device() EXCLUDES(mu);

  const std::shared_ptr<notify::Notifier>& Notifier() const { return notifier; }

 private:
  void sendIfChanged(const char* prefix) REQUIRES(mu);

  const std::shared_ptr<notify::Notifier> notifier;
  const std::function<Traffic()> look;

  base::Mutex mu;
  StatusFacts facts GUARDED_BY(mu);
  std::string sent GUARDED_BY(mu);  // the last sentence sent
  bool ready GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
};

// ServiceTicks is the main thread's periodic work under a service manager:
// every half watchdog interval, a ping when no watched part is stuck; every
// kCountsInterval, the counts in the status sentence. Time is passed in.
//
// Thread safety: none; the main thread.
class ServiceTicks {
 public:
  using Clock = std::chrono::steady_clock;

  // check holds the parts to watch; their first look is one interval after
  // now.
  ServiceTicks(notify::Notifier& notifier, ServiceStatus& status, base::LivenessCheck check, Clock::time_point now);

  // Until is how long the main thread may wait before Tick is due.
  std::chrono::milliseconds Until(Clock::time_point now) const;

  // Tick does what is due at now, nothing when nothing is. A stuck part
  // stops the pings, which the log says once: "No progress in %s for %d ms:
  // no more watchdog pings, so the service manager will restart the bridge";
  // a part that moves again brings them back, with "Watchdog pings resume".
  void Tick(Clock::time_point now);

 private:
  notify::Notifier& notifier;
  ServiceStatus& status;
  base::LivenessCheck check;
  std::optional<Clock::duration> pingEvery;  // none without a watchdog
  Clock::time_point nextPing;
  Clock::time_point nextCounts;
  bool hung = false;  // the pings have stopped
};

}  // namespace ambebridge

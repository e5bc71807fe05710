/*
 * Turns the bridge's device state, last client and packet counts into one status sentence for the
 * service manager, and runs the main thread's periodic watchdog pings and count refreshes.
 * ServiceStatus keeps the facts under its mutex. Ready, DeviceChanged and Refresh each re-read the
 * client through look and then call sendIfChanged. sendIfChanged sends nothing before Ready or
 * after Stopping. ServiceTicks is given the time by its caller, pings while the liveness check
 * finds nothing stuck, and every kCountsInterval asks the status to take in the counts.
 */
#include "service.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace ambebridge {

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Inserting from the right leaves the positions still to visit unshifted: for 1234567, at=7
  // inserts at 4 giving "1234,567", then at=4 inserts at 1 giving "1,234,567", and the loop stops
  // at 1.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string StatusSentence(const StatusFacts& f) {
  std::string s;
  switch (f.device) {
    case ambe::DeviceState::Open:
      s = f.client ? "Serving " + *f.client : "Waiting for the first client";
      s += "; device " + f.portName + " answers";
      break;
    case ambe::DeviceState::Away:
      s = "Device " + f.portName + " went away; waiting for it";
      break;
    case ambe::DeviceState::Silent:
      s = "Device " + f.portName + " stopped answering; resetting it";
      break;
  }
  // Counts appear only after Refresh(true) has set them, and a 0/0 pair is left out. Only the
  // first number picks the singular, as in "1 packet to the device, 0 back".
  if (f.counts && (f.counts->first != 0 || f.counts->second != 0)) {
    s += "; " + Grouped(f.counts->first) + (f.counts->first == 1 ? " packet" : " packets") + " to the device, " +
         Grouped(f.counts->second) + " back";
  }
  return s;
}

ServiceStatus::ServiceStatus(std::shared_ptr<notify::Notifier> n, std::string portName, std::function<Traffic()> l)
    : notifier(std::move(n)), look(std::move(l)) {
  facts.portName = std::move(portName);
}

void ServiceStatus::Ready() {
  base::MutexLock lock(mu);
  ready = true;
  facts.client = look().client;
  // The first ping goes with it: the service manager may count the
  // watchdog's interval from the start of the process.
  sendIfChanged(notifier->Watchdog() ? "READY=1\nWATCHDOG=1\n" : "READY=1\n");
}

void ServiceStatus::DeviceChanged(ambe::DeviceState state) {
  base::MutexLock lock(mu);
  facts.device = state;
  facts.client = look().client;
  sendIfChanged("");
}

void ServiceStatus::Refresh(bool withCounts) {
  base::MutexLock lock(mu);
  Traffic t = look();
  facts.client = t.client;
  if (withCounts) facts.counts = {t.toDevice, t.fromDevice};
  sendIfChanged("");
}

void ServiceStatus::Stopping() {
  base::MutexLock lock(mu);
  if (stopping) return;
  stopping = true;
  notifier->Send("STOPPING=1");
}

ambe::DeviceState ServiceStatus::Device() {
  base::MutexLock lock(mu);
  return facts.device;
}

void ServiceStatus::sendIfChanged(const char* prefix) {
  if (!ready || stopping) return;
  std::string sentence = StatusSentence(facts);
  // A non-empty prefix such as READY=1 goes out even with an unchanged sentence; otherwise an
  // equal sentence is skipped.
  if (sentence == sent && *prefix == '\0') return;
  notifier->Send(prefix + ("STATUS=" + sentence));
  sent = std::move(sentence);
}

ServiceTicks::ServiceTicks(notify::Notifier& n, ServiceStatus& s, base::LivenessCheck c, Clock::time_point now)
    : notifier(n), status(s), check(std::move(c)) {
  // Half the watchdog interval, so 4 s gives a ping every 2 s.
  if (std::optional<std::chrono::microseconds> interval = notifier.Watchdog()) pingEvery = *interval / 2;
  // Without a watchdog nextPing is just now; Until and Tick ignore it because they test pingEvery
  // first.
  nextPing = now + pingEvery.value_or(Clock::duration::zero());
  nextCounts = now + kCountsInterval;
}

std::chrono::milliseconds ServiceTicks::Until(Clock::time_point now) const {
  Clock::time_point next = pingEvery ? std::min(nextPing, nextCounts) : nextCounts;
  if (next <= now) return std::chrono::milliseconds::zero();
  // Rounded up, so that the wait never ends just short of it.
  return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

void ServiceTicks::Tick(Clock::time_point now) {
  if (pingEvery && now >= nextPing) {
    std::vector<std::string> stuck = check.Stuck();
    // While a part is stuck no ping is sent, and the log line is written only on the first stuck
    // look.
    if (stuck.empty()) {
      if (hung) base::Logf("Watchdog pings resume");
      hung = false;
      notifier.Send("WATCHDOG=1");
    } else if (!hung) {
      hung = true;
      std::string names;
      // Joins names as "a", "a and b" or "a, b and c".
      for (size_t i = 0; i < stuck.size(); i++) names += (i == 0 ? "" : i + 1 == stuck.size() ? " and " : ", ") + stuck[i];
      base::Logf("No progress in %s for %d ms: no more watchdog pings, so the service manager will restart the bridge",
                 names, std::chrono::duration_cast<std::chrono::milliseconds>(*pingEvery).count());
    }
    // From now, not from when it was due: a late tick never brings a burst.
    nextPing = now + *pingEvery;
  }
  if (now >= nextCounts) {
    status.Refresh(true);
    nextCounts = now + kCountsInterval;
  }
}

}  // namespace ambebridge

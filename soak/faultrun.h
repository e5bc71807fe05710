// FaultRunner plays a run's faults against the rig, one after the other,
// and the SIGUSR1 bursts that go on throughout. It follows the bridge's and
// the simulator's lines to see each fault cured and the bridge recovered,
// keeps every fault's record (faults.h) with the bridge's lines during its
// span and the bridge's counters lines on either side, and holds each fault
// back until the one before it is over and a counters line has come
// between them.
//
// Runs on the driver's thread, from its loop: Step whenever the driver
// wakes (at least every tick), Answer for every datagram the client judged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "counters.h"
#include "driver.h"
#include "faults.h"
#include "rig.h"
#include "schedule.h"
#include "senders.h"

namespace soak {

// The spells of the garbage client and the stranger send a datagram this
// often.
inline constexpr Nanos kSpellEvery = 10 * kMillisecond;

class FaultRunner {
 public:
  // resend sends the client's setting again; false when it could not.
  FaultRunner(Rig& rig, const Plan& plan, std::vector<PlannedFault> schedule, Run& run, std::function<bool()> resend);

  // Open opens the garbage client's and the stranger's sockets and asks for
  // the first counters line. Errors: the sockets'.
  base::Error Open();

  // Step does what is due at now. While pinging, ambe-ping runs: no fault
  // starts, so that it is not caught in one, and the control packets it
  // sends through the bridge (which the bridge keeps for the device's
  // returns) are all in before a fault begins.
  void Step(Nanos now, bool pinging);
  // NextStep is when Step next has something to do at a set time.
  Nanos NextStep() const;

  // InFault tells whether a fault's span is open; Clear, whether none is
  // and none is due within ahead.
  bool InFault() const { return open.has_value(); }
  bool Clear(Nanos now, Nanos ahead) const;

  // Answer takes the outcome of each datagram the soak's client got.
  void Answer(Outcome o, Nanos at);

  // Fds are the sockets of the other senders; Drain reads what came to them.
  std::vector<int> Fds() const;
  void Drain();

  // Finish closes a fault still open at the end of the traffic and notes
  // those that never ran.
  void Finish(Nanos now);

 private:
  void problem(std::string text);
  void bridgeLine(const std::string& line, Nanos now);
  void simLine(const std::string& line, Nanos now);
  void start(Nanos now);
  void advance(Nanos now);
  void close(Nanos now);
  Nanos closeAt() const;
  Fault* current() { return open ? &run.faults[*open] : nullptr; }
  const Fault* current() const { return open ? &run.faults[*open] : nullptr; }

  Rig& rig;
  const Plan& plan;
  const std::vector<PlannedFault> schedule;
  const std::vector<PlannedBurst> bursts;
  Run& run;
  const std::function<bool()> resend;

  size_t next = 0;             // the next fault of the schedule to start
  std::optional<size_t> open;  // the fault whose span is open, in run.faults
  Nanos lastClosed = -kSecond;
  // The newest counters line, and whether one has come since the last was
  // asked for.
  std::optional<Counters> latest;
  bool fresh = false;
  Nanos asked = 0;
  uint64_t dropsAtStart = 0;
  // When the open fault's last line of a limited kind (or its summary) was
  // seen: the summaries come a second or two after the lines they stand
  // for, later on a host that holds the bridge up.
  Nanos lastLimited = -1;

  size_t burst = 0, burstSignal = 0;  // the next signal of the bursts

  std::unique_ptr<Sender> garbageClient, stranger;
  Garbage garbage;
  Nanos spellNext = 0;
  uint64_t spellSent = 0;
};

}  // namespace soak

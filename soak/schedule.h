// When a soak run's faults come: a seeded schedule of the faults a device
// and a network see in the field, and the SIGUSR1 bursts that go on
// throughout. The same plan (seed included) gives the same schedule, so a
// run that failed can be repeated. Pure: times are passed in and out.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ledger.h"

namespace soak {

enum class FaultKind {
  Unplug,        // the adapter pulled out and plugged in again
  SilentReset,   // the device stops answering; the bridge's reset packet cures it
  SilentReopen,  // it stops answering; only the bridge's close and reopen cures it
  Forget,        // it resets by itself and forgets its setting; the bridge sees only the answers
  Noise,         // noise on the line from the device's side
  Garbage,       // a second, allowed client sends garbage
  Stranger,      // a sender that the allow list keeps out
};
inline constexpr int kFaultKinds = 7;
inline constexpr FaultKind kAllFaultKinds[kFaultKinds] = {
    FaultKind::Unplug, FaultKind::SilentReset, FaultKind::SilentReopen, FaultKind::Forget,
    FaultKind::Noise,  FaultKind::Garbage,     FaultKind::Stranger};

// KindName is the kind's name in the report; KindMark its one letter in
// the picture.
std::string_view KindName(FaultKind k);
char KindMark(FaultKind k);

struct Plan {
  Nanos duration = 10 * 60 * kSecond;
  Nanos faultEvery = 3 * 60 * kSecond;  // the mean time from one fault to the next; 0: no faults
  Nanos away = 5 * kSecond;             // from unplug to replug
  Nanos pingEvery = 5 * kSecond;        // 0: never
  Nanos burstEvery = 20 * kSecond;      // the mean time between SIGUSR1 bursts; 0: none
  uint64_t seed = 1;
};

// How long the spells of noise, garbage and the stranger last.
inline constexpr Nanos kSpell = 2 * kSecond;
// A fault's span runs from its start to this long after its cure at least,
// so that the bridge's recovery and the lines it caused (summaries of held
// lines come a second or two late) fall inside it.
inline constexpr Nanos kLogRoom = 3 * kSecond;
// The bridge finds a device silent this long after the first packet it got
// no answer to (its default answerTimeoutMs).
inline constexpr Nanos kAnswerTimeout = 2 * kSecond;
// The least time between one span's end and the next fault, for the
// bridge's counters line between them.
inline constexpr Nanos kFaultGap = kSecond;
// No fault starts sooner after the start, nor ends later before the end.
inline constexpr Nanos kLeadIn = 4 * kSecond;
inline constexpr Nanos kRoomAtEnd = 4 * kSecond;

// NominalCure is how long after its start a fault is usually cured: the
// replug, the reset step that works, the end of a spell, the client's
// setting sent again. NominalSpan adds kLogRoom.
Nanos NominalCure(FaultKind k, const Plan& plan);
Nanos NominalSpan(FaultKind k, const Plan& plan);

// PerKind is how often the schedule has each kind at least: once for every
// full half hour of the run, and at least once.
int PerKind(Nanos duration);

struct PlannedFault {
  Nanos at = 0;
  FaultKind kind = FaultKind::Unplug;
  friend bool operator==(const PlannedFault&, const PlannedFault&) = default;
};

// Schedule gives the faults of a run in time order: every kind PerKind
// times, and more at random up to one every plan.faultEvery on average, in
// a random order, at random moments between kLeadIn and kRoomAtEnd before
// the end, each at least kFaultGap after the nominal end of the one before
// and half a tick after a tick (an unplug then cuts an answer on the line).
// None when plan.faultEvery is 0. Error: the faults do not fit in the run.
base::Result<std::vector<PlannedFault>> Schedule(const Plan& plan);

// A burst of SIGUSR1 to the bridge: its signals' times.
struct PlannedBurst {
  std::vector<Nanos> at;
  friend bool operator==(const PlannedBurst&, const PlannedBurst&) = default;
};

// Bursts gives the SIGUSR1 bursts of a run, faults or not: from kLeadIn
// on, one every plan.burstEvery on average (never more than one and a half
// of it apart), each of 2 to 8 signals 1 to 20 ms apart, the last at least
// kRoomAtEnd before the end. None when plan.burstEvery is 0.
std::vector<PlannedBurst> Bursts(const Plan& plan);

}  // namespace soak

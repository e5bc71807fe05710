// One fault of a soak run as the run saw it, the window in which its
// effects on the answers are excused, and what else it is judged by: that
// the bridge recovered in time, that its log lines were the ones the fault
// should cause and within the log's limit, and that its counters moved as
// the fault says.
//
// When a fault counts as over, by kind:
//  - unplug, and the two silences: the bridge's own line saying that the
//    device is back or answers again;
//  - the device reset: the bridge cannot see it (the device says nothing
//    and goes on answering, with its default setting); the client sends its
//    setting again at the first answer made without it, as a client that
//    watches its answers does, and the fault is over at the first right
//    answer after that;
//  - noise, garbage and the stranger: the end of the spell. The bridge
//    loses nothing to noise and to the stranger, so their windows excuse
//    nothing.
// The window runs from kBeforeFault before the fault, or from the sending
// of the oldest request still on its way then when that is earlier, to
// kAfterRecovery after that moment (kBackWithin after the cure when the
// line never came).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "counters.h"
#include "schedule.h"
#include "tally.h"

namespace soak {

inline constexpr Nanos kBeforeFault = 100 * kMillisecond;
inline constexpr Nanos kAfterRecovery = 500 * kMillisecond;
// The bridge's recovery line comes within this of the fault's cure.
inline constexpr Nanos kRecoverWithin = 3 * kSecond;
inline constexpr Nanos kBackWithin = 30 * kSecond;

struct Fault {
  FaultKind kind = FaultKind::Unplug;
  Nanos started = -1;
  Nanos inFlight = -1;  // Ledger::OldestUnsettled when it started
  // The replug; the simulator's line that it answers again (curedBy names
  // what it says cured it: "the reset packet", "a reopen"); the client's
  // setting sent again; the end of a spell.
  Nanos cured = -1;
  std::string curedBy = {};
  // The bridge's line that it recovered (recoveredBy: the step it names),
  // or the first right answer after the setting was sent again.
  Nanos recovered = -1;
  std::string recoveredBy = {};
  Nanos closed = -1;  // the end of its span: the next fault may start
  // The spells of the garbage client and the stranger: datagrams sent,
  // those longer than the bridge's receive buffer, datagrams received.
  uint64_t sent = 0, sentLong = 0, received = 0;
  // The noise, as ambe-sim counted it; -1 until its line came.
  int64_t noiseBytes = -1, noiseStartBytes = -1;
  // The datagrams the kernel dropped at the bridge's socket during the
  // span (none: the counts of datagrams are exact).
  uint64_t kernelDrops = 0;
  // The control packets the clients had sent when it began, each counted
  // once: what the bridge holds to give a returning device.
  int remembered = 0;
  std::vector<std::string> log = {};  // the bridge's lines during the span
  std::optional<Counters> before = {}, after = {};
};

// HasBridgeLine tells whether the bridge writes a line when it has
// recovered from a fault of kind k.
bool HasBridgeLine(FaultKind k);

// ExcusedBy is what a fault of kind k may cost the answers in its window.
Excuses ExcusedBy(FaultKind k);

// FaultWindow is the fault's window (see the top of this file).
Window FaultWindow(const Fault& f);

// FaultProblems judges one fault, given what its window counted: its cure
// and recovery, its log lines, and its counters.
std::vector<std::string> FaultProblems(const Fault& f, const Counts& window);

// What the whole run sent and saw, for the bridge's counters at its end.
struct Totals {
  uint64_t unplugs = 0, silences = 0;
  uint64_t noiseStartBytes = 0;
  uint64_t strangerSent = 0, garbageLong = 0;
  uint64_t restored = 0;       // the settings the returns were to give back
  uint64_t datagramsSent = 0;  // by everyone, to the bridge
  uint64_t kernelDrops = 0;    // at the bridge's socket
};

// TotalsProblems compares the bridge's last counters line with the run's
// totals and with its whole log to the end (the parse errors written and
// held back, the datagrams from senders not allowed, which the bridge
// reports at most once a minute and at its shutdown).
std::vector<std::string> TotalsProblems(const Counters& end, const Totals& t, const std::vector<std::string>& log);

// LineTally counts the fault's lines by kind for the report: "3 × Serial
// port PATH went away (...)"-like entries, the most frequent first.
std::vector<std::string> LineTally(const Fault& f);

}  // namespace soak

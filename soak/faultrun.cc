/*
 * Plays the schedule's faults against the rig one at a time, fires the SIGUSR1 bursts, and keeps
 * each fault's record in run.faults. Step first reads the new bridge and simulator lines, so
 * cures, recoveries and counters lines are noted before it fires due burst signals, advances the
 * open fault or starts the next one. A fault starts only when no ping runs, its planned time and
 * kFaultGap after the last close have passed, and a counters line has come since close asked for
 * one, or kCountersWait ran out. close asks for the counters line that becomes this fault's after
 * and the next one's before. The spells send through the sockets Open makes, so Open comes before
 * Step.
 */
#include "faultrun.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "logkinds.h"
#include "sim_signals.h"

namespace soak {
namespace {

// How long a fault waits for the counters line asked for after the one
// before it; then it starts without.
constexpr Nanos kCountersWait = 5 * kSecond;

// What follows this prefix is kept as curedBy, which RecoveryProblems compares with "a reopen" or
// "the reset packet".
constexpr std::string_view kSimCured = "ambe-sim: answering again after ";
constexpr std::string_view kSimNoiseEnds = "ambe-sim: noise ends: ";
constexpr std::string_view kAnswersAgain = " answers again after ";

// Numbers reads the whole numbers in text, in order.
std::vector<int64_t> Numbers(std::string_view text) {
  std::vector<int64_t> n;
  for (size_t i = 0; i < text.size();) {
    const LeadingDigits d = LeadingNumber(text.substr(i));
    if (d.digits == 0) {
      i++;
      continue;
    }
    n.push_back(static_cast<int64_t>(d.value));
    i += d.digits;
  }
  return n;
}

// The two silences, whose cure and recovery lines name what brought the device back.
bool Silent(FaultKind k) { return k == FaultKind::SilentReset || k == FaultKind::SilentReopen; }

}  // namespace

FaultRunner::FaultRunner(Rig& rig, const Plan& plan, std::vector<PlannedFault> schedule, Run& run,
                         std::function<bool()> resend)
    : rig(rig), plan(plan), schedule(std::move(schedule)), bursts(Bursts(plan)), run(run), resend(std::move(resend)),
      garbage(plan.seed ^ 0x6a7bu) {}

// Both sockets open before either is stored, so a failure leaves the members as they were; asked =
// 0 times the wait for the counters line Usr1 asks for.
base::Error FaultRunner::Open() {
  auto [g, gerr] = Sender::Open(kClientAddress, rig.Port());
  if (gerr) return base::Wrap("the garbage client: ", gerr);
  auto [s, serr] = Sender::Open(kStrangerAddress, rig.Port());
  if (serr) return base::Wrap("the stranger: ", serr);
  garbageClient = std::move(g);
  stranger = std::move(s);
  asked = 0;
  return rig.Usr1();
}

void FaultRunner::problem(std::string text) { Problem(run, std::move(text)); }

void FaultRunner::Step(Nanos now, bool pinging) {
  for (const std::string& line : rig.NewBridgeLines()) bridgeLine(line, now);
  for (const std::string& line : rig.NewSimLines()) simLine(line, now);
  // Fires every burst signal already due, several in one Step if the driver woke late; a burst's
  // record is made at its first signal, with line -1 until bridgeLine sees a counters line.
  while (burst < bursts.size() && bursts[burst].at[burstSignal] <= now) {
    if (burstSignal == 0) run.bursts.push_back({now, now, 0, -1});
    if (base::Error err = rig.Usr1()) problem(base::Sprintf("SIGUSR1 to the bridge: %v", err));
    run.bursts.back().last = now;
    run.bursts.back().signals++;
    if (++burstSignal == bursts[burst].at.size()) {
      burst++;
      burstSignal = 0;
    }
  }
  // While a span is open no fault starts; advance may close it, and the next start waits for a
  // later Step.
  if (open) {
    advance(now);
    return;
  }
  if (pinging || next >= schedule.size() || now < schedule[next].at || now < lastClosed + kFaultGap) return;
  // E.g. closed at 40 s with no counters line since: the fault may start at 45 s, and start notes
  // the missing line.
  if (!fresh && now < asked + kCountersWait) return;
  start(now);
}

// Only the times Step itself keeps, capped by plan.duration; lines from the bridge or simulator
// can call for work sooner.
Nanos FaultRunner::NextStep() const {
  Nanos t = plan.duration;
  if (burst < bursts.size()) t = std::min(t, bursts[burst].at[burstSignal]);
  if (const Fault* f = current()) {
    if (f->cured < 0 && f->kind == FaultKind::Unplug) t = std::min(t, f->started + plan.away);
    if (f->cured < 0 && (f->kind == FaultKind::Garbage || f->kind == FaultKind::Stranger)) t = std::min(t, spellNext);
    if (f->cured < 0 && f->kind == FaultKind::Noise) t = std::min(t, f->started + kSpell);
    t = std::min(t, closeAt());
  } else if (next < schedule.size()) {
    // start waits for both the planned time and the gap after the last close.
    t = std::min(t, std::max(schedule[next].at, lastClosed + kFaultGap));
  }
  return t;
}

bool FaultRunner::Clear(Nanos now, Nanos ahead) const {
  return !open && (next >= schedule.size() || schedule[next].at - now > ahead);
}

void FaultRunner::bridgeLine(const std::string& line, Nanos now) {
  const std::string_view m = LogMessage(line);
  if (m.starts_with("Counters: ")) {
    // Every counters line is counted and ends the wait of each burst still waiting; an unparsable
    // one leaves latest and fresh unchanged.
    run.countersLines++;
    auto [c, err] = Counters::Parse(m);
    if (!err) {
      latest = c;
      fresh = true;
    }
    for (BurstRun& b : run.bursts) {
      if (b.line < 0) b.line = now;
    }
  }
  Fault* f = current();
  if (f == nullptr) return;
  f->log.push_back(line);
  // Pushes closeAt later, so the summaries that follow limited lines fall within the span.
  if (!LimitedKind(m).empty() || m.starts_with("Suppressed ")) lastLimited = now;
  // Only the first recovery line is kept.
  if (f->recovered >= 0) return;
  if (f->kind == FaultKind::Unplug && m.starts_with("Serial port ") && m.ends_with(" is back")) f->recovered = now;
  const size_t again = m.find(kAnswersAgain);
  if (Silent(f->kind) && m.starts_with("Device on ") && again != std::string_view::npos) {
    f->recovered = now;
    // E.g. "a reopen", compared later with what cured the simulator.
    f->recoveredBy = m.substr(again + kAnswersAgain.size());
  }
}

void FaultRunner::simLine(const std::string& line, Nanos now) {
  Fault* f = current();
  if (f == nullptr) return;
  const std::string_view m(line);
  if (Silent(f->kind) && f->cured < 0 && m.starts_with(kSimCured)) {
    f->cured = now;
    f->curedBy = m.substr(kSimCured.size());
  }
  // n[0] is noiseBytes and n[1] noiseStartBytes; fewer than two numbers leaves both as they were.
  if (f->kind == FaultKind::Noise && m.starts_with(kSimNoiseEnds)) {
    const std::vector<int64_t> n = Numbers(m.substr(kSimNoiseEnds.size()));
    if (n.size() >= 2) {
      f->noiseBytes = n[0];
      f->noiseStartBytes = n[1];
    }
  }
}

void FaultRunner::start(Nanos now) {
  const FaultKind kind = schedule[next++].kind;
  if (!fresh) problem(base::Sprintf("no counters line within %d s of SIGUSR1", kCountersWait / kSecond));
  // The previous fault's after and this one's before are the same counters line; without a fresh
  // one both stay empty and FaultProblems says so.
  if (!run.faults.empty() && fresh) run.faults.back().after = latest;
  Fault f;
  f.kind = kind;
  f.started = now;
  f.inFlight = run.ledger.OldestUnsettled();
  // The client's setting, and ambe-ping's two questions once it has run.
  f.remembered = 1 + (run.pings.empty() ? 0 : kPingRequests);
  lastLimited = -1;
  if (fresh) f.before = latest;
  // The span's kernel drops are the rise of this count by close.
  dropsAtStart = rig.KernelDrops();
  base::Error err;
  switch (kind) {
    case FaultKind::Unplug: err = rig.SignalSim(sim::UnplugSignal()); break;
    case FaultKind::SilentReset: err = rig.SignalSim(sim::SilenceSignal()); break;
    case FaultKind::SilentReopen: err = rig.SignalSim(sim::SilenceUntilReopenSignal()); break;
    case FaultKind::Forget: err = rig.SignalSim(sim::ForgetSignal()); break;
    case FaultKind::Noise: err = rig.SignalSim(sim::NoiseSignal()); break;
    case FaultKind::Garbage:
    case FaultKind::Stranger:
      // No signal is needed: advance starts sending the spell at once.
      spellNext = now;
      spellSent = 0;
      break;
  }
  if (err) problem(base::Sprintf("%s: %v", KindName(kind), err));
  base::WriteAll(2, base::Sprintf("ambe-soak: fault %d at %s: %s\n", run.faults.size() + 1, RunTime(now),
                                  KindName(kind)));
  run.faults.push_back(std::move(f));
  open = run.faults.size() - 1;
}

void FaultRunner::advance(Nanos now) {
  Fault& f = *current();
  const bool spellOver = now >= f.started + kSpell;
  switch (f.kind) {
    case FaultKind::Unplug:
      // The simulator comes back plan.away after the unplug; the replug counts as the cure.
      if (f.cured < 0 && now >= f.started + plan.away) {
        if (base::Error err = rig.SignalSim(sim::ReplugSignal())) problem(base::Sprintf("replug: %v", err));
        f.cured = now;
      }
      break;
    case FaultKind::Noise:
      // A second NoiseSignal, kSpell after the first, counts as the cure.
      if (f.cured < 0 && spellOver) {
        if (base::Error err = rig.SignalSim(sim::NoiseSignal())) problem(base::Sprintf("noise: %v", err));
        f.cured = now;
      }
      break;
    case FaultKind::Garbage:
    case FaultKind::Stranger:
      // Catches up on missed sends: started at 0 and stepped at 35 ms, it sends four (0, 10, 20,
      // 30 ms) and leaves spellNext at 40 ms; a failed send is not counted but its slot still
      // passes.
      for (; f.cured < 0 && spellNext <= now && !spellOver; spellNext += kSpellEvery) {
        // A garbage spell begins with a datagram sure to give a parse
        // error, so that a bridge that gives none fails however short the
        // spell.
        std::vector<uint8_t> d = f.kind == FaultKind::Stranger ? StrangerDatagram(spellSent++)
                                 : f.sent == 0                 ? garbage.OverLimit()
                                                               : garbage.Next();
        Sender& s = f.kind == FaultKind::Garbage ? *garbageClient : *stranger;
        if (!s.Send(d)) continue;
        f.sent++;
        // Counted as the datagrams the bridge's counters report as cut.
        if (d.size() > kReceiveBufferSize) f.sentLong++;
      }
      if (f.cured < 0 && spellOver) f.cured = now;
      break;
    case FaultKind::SilentReset:
    case FaultKind::SilentReopen:
    // These are cured by simLine or by Answer.
    case FaultKind::Forget: break;
  }
  if (now >= closeAt()) close(now);
}

// closeAt is when the open fault's span ends: kLogRoom after its cure and
// after its last line of a limited kind, and no sooner than kAfterRecovery
// after the bridge's recovery where one is awaited; kBackWithin after the
// cure (or its nominal time) when none comes.
Nanos FaultRunner::closeAt() const {
  const Fault& f = *current();
  if (f.cured < 0) return f.started + NominalCure(f.kind, plan) + kBackWithin;
  // lastLimited can hold the span open, but never past kBackWithin after the cure.
  const Nanos quiet = std::min(std::max(f.cured, lastLimited) + kLogRoom, f.cured + kBackWithin);
  const bool awaits = HasBridgeLine(f.kind) || f.kind == FaultKind::Forget;
  if (!awaits) return quiet;
  if (f.recovered < 0) return f.cured + kBackWithin;
  return std::max(quiet, f.recovered + kAfterRecovery);
}

void FaultRunner::close(Nanos now) {
  Fault& f = *current();
  f.closed = now;
  f.kernelDrops = rig.KernelDrops() - dropsAtStart;
  open.reset();
  lastClosed = now;
  // Step starts no fault until the counters line asked for here arrives or kCountersWait passes.
  fresh = false;
  asked = now;
  if (base::Error err = rig.Usr1()) problem(base::Sprintf("SIGUSR1 to the bridge: %v", err));
}

void FaultRunner::Answer(Outcome o, Nanos at) {
  Fault* f = current();
  if (f == nullptr || f->kind != FaultKind::Forget) return;
  // The first answer made with the default setting shows the device's reset; the setting is sent
  // once, as cured is then set.
  if (o == Outcome::Unset && f->cured < 0) {
    // As a client that watches its answers does: it tells the device again.
    if (!resend()) problem("sending the setting again failed");
    run.settingsSent++;
    f->cured = at;
  }
  // The first right answer after the resend is the recovery.
  if ((o == Outcome::Answered || o == Outcome::Reordered) && f->cured >= 0 && f->recovered < 0) f->recovered = at;
}

std::vector<int> FaultRunner::Fds() const {
  std::vector<int> fds;
  if (garbageClient) fds.push_back(garbageClient->Fd());
  if (stranger) fds.push_back(stranger->Fd());
  return fds;
}

void FaultRunner::Drain() {
  if (garbageClient) {
    const uint64_t n = garbageClient->Drain();
    // Answers that go to the garbage client, the newest client, during
    // its spell and just after.
    auto it = std::ranges::find_if(run.faults.rbegin(), run.faults.rend(),
                                   [](const Fault& f) { return f.kind == FaultKind::Garbage; });
    if (it != run.faults.rend()) it->received += n;
  }
  if (stranger) {
    if (const uint64_t n = stranger->Drain(); n > 0) {
      Fault* f = current();
      if (f != nullptr && f->kind == FaultKind::Stranger) {
        f->received += n;
      } else {
        // The stranger should never get an answer, in its spell or out of it.
        problem(base::Sprintf("the stranger got %d datagrams", n));
      }
    }
  }
}

void FaultRunner::Finish(Nanos now) {
  if (open) {
    problem(base::Sprintf("fault %d (%s) was still under way at the end", *open + 1, KindName(current()->kind)));
    // close also asks for one more counters line.
    close(now);
  }
  for (; next < schedule.size(); next++) {
    problem(base::Sprintf("the %s planned at %s never ran: the run ended first", KindName(schedule[next].kind),
                          RunTime(schedule[next].at)));
  }
}

}  // namespace soak

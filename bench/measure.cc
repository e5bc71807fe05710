/*
 * Runs one subject's share of a round and adds what it measures to a Figures that lives across
 * rounds, so most figures are sums or appended samples. MeasureSlice opens an echo client on the
 * relay's UDP port, or on the device's terminal when the port is 0, then runs Steps or, when
 * plan.paced, PacedSteps. Each step reads the subject's /proc counters before and after its
 * traffic and adds the difference. A step that fails returns at once, but what earlier steps
 * stored stays in Figures. The client's reply tally is added even then, while slices counts only
 * slices that finished.
 */
#include "measure.h"

#include <algorithm>

#include "base/format.h"
#include "support/percentile.h"
#include "support/procstat.h"
#include "stop.h"

namespace bench {
namespace {

using testsupport::ContextSwitches;
using testsupport::CpuSeconds;
using testsupport::OnCpuNs;
using testsupport::PeakRssKiB;

// A relay that loses this many closed-loop packets in a row has stopped
// answering; waiting out the rest would only take time.
constexpr int kLossesInARow = 10;
// Time for the relay to settle after the warm-up before the idle window.
constexpr std::chrono::milliseconds kSettle{200};

// ClosedLoop sends n packets of shape one at a time, adding each round trip
// to rtts.
base::Error ClosedLoop(EchoClient& client, Shape shape, uint64_t n, const Plan& plan, std::vector<int64_t>* rtts,
                       uint64_t* lost) {
  // Counts consecutive losses only: any echo resets it, so scattered losses are merely counted and
  // only an unbroken run of kLossesInARow ends the loop.
  int inARow = 0;
  for (uint64_t i = 0; i < n; i++) {
    auto [rtt, err] = client.RoundTrip(shape, plan.timeout);
    // A client error, as opposed to a missing echo, ends the run; round trips already pushed stay
    // in *rtts.
    if (err) return err;
    if (!rtt) {
      // The loss is counted before the streak check, so the tenth loss in a row is counted too.
      if (lost != nullptr) (*lost)++;
      if (++inARow == kLossesInARow) return base::Errorf("%d packets in a row had no echo", kLossesInARow);
      continue;
    }
    inARow = 0;
    // The warm-up passes null for rtts and lost, so its round trips and losses are discarded.
    if (rtts != nullptr) rtts->push_back(*rtt);
  }
  return {};
}

// Idle watches the relay with no traffic for seconds.
base::Error Idle(pid_t pid, double seconds, Figures& into) {
  // The settle pause comes before the first readings so that the end of the warm-up does not fall
  // into the idle window.
  if (base::Error err = Pause(kSettle)) return err;
  auto [cs0, e1] = ContextSwitches(pid);
  auto [cpu0, e2] = CpuSeconds(pid);
  auto [run0, e3] = OnCpuNs(pid);
  auto t0 = std::chrono::steady_clock::now();
  // All three readings and t0 are taken before any error is checked; the first failing reading's
  // error is returned, in the order switches, CPU, on-CPU time.
  if (e1 || e2 || e3) return e1 ? e1 : e2 ? e2 : e3;
  // For example, 5 idle seconds over 5 rounds gives 1.0 s, which becomes 1,000,000,000 ns.
  auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  if (base::Error err = Pause(length)) return err;
  auto [cs1, e4] = ContextSwitches(pid);
  auto [cpu1, e5] = CpuSeconds(pid);
  auto [run1, e6] = OnCpuNs(pid);
  if (e4 || e5 || e6) return e4 ? e4 : e5 ? e5 : e6;
  into.idleSwitches += cs1 - cs0;
  into.idleCpu += cpu1 - cpu0;
  into.idleOnCpuNs += run1 - run0;
  // The elapsed time since t0 is stored, not the requested length, so any overshoot of Pause and
  // the time of the second readings are included.
  into.idleSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {};
}

base::Error Throughput(EchoClient& client, pid_t pid, const Plan& plan, uint64_t count, Figures& into) {
  auto [cpu0, e1] = CpuSeconds(pid);
  if (e1) return e1;
  auto [run, err] = client.Windowed(kShortPacket, plan.window, count, plan.timeout);
  // Losses are added before the error check, so a failed windowed run still records them; echoes,
  // time and CPU are added only on success.
  into.tputLost += run.lost;
  if (err) return err;
  auto [cpu1, e2] = CpuSeconds(pid);
  if (e2) return e2;
  into.tputEchoes += run.echoes;
  into.tputSeconds += run.seconds;
  into.tputCpu += cpu1 - cpu0;
  return {};
}

// Voice sends speech frames at the plan's voice-like rate for seconds and
// reads the CPU time the subject spends on them.
base::Error Voice(EchoClient& client, pid_t pid, const Plan& plan, double seconds, Figures& into) {
  // The count is truncated: 1 s at 500 a second gives 500 frames, and a share shorter than one
  // frame's interval gives 0, which skips the run and its /proc readings.
  const auto count = static_cast<uint64_t>(seconds * plan.voiceRate);
  if (count == 0) return {};
  auto [run0, e1] = OnCpuNs(pid);
  if (e1) return e1;
  // Only the run's length and the on-CPU time are kept; the round trips of this run are not
  // stored.
  auto [run, err] = client.Paced({kSpeechPacket}, plan.voiceRate, count, plan.timeout);
  if (err) return err;
  auto [run1, e2] = OnCpuNs(pid);
  if (e2) return e2;
  into.voiceSeconds += run.seconds;
  into.voiceOnCpuNs += run1 - run0;
  return {};
}

base::Error Steps(EchoClient& client, pid_t pid, const Plan& plan, int round, Figures& into) {
  // The warm-up count is not divided by Share: every slice does the full plan.warmup.
  if (base::Error err = ClosedLoop(client, kShortPacket, static_cast<uint64_t>(plan.warmup), plan, nullptr, nullptr)) {
    return base::Wrap("warm-up: ", err);
  }
  // The idle window is split evenly in floating point: 5 s over 5 rounds is 1 s each.
  if (base::Error err = Idle(pid, plan.idleSeconds / plan.rounds, into)) return base::Wrap("idle: ", err);
  // The same trip count is used for both packet sizes below.
  const uint64_t trips = plan.Share(static_cast<uint64_t>(plan.roundTrips), round);
  if (base::Error err = ClosedLoop(client, kShortPacket, trips, plan, &into.rttShort, &into.rttLost)) {
    return base::Wrap("round trips (4+13 bytes): ", err);
  }
  if (base::Error err = ClosedLoop(client, kSpeechPacket, trips, plan, &into.rttSpeech, &into.rttLost)) {
    return base::Wrap("round trips (4+322 bytes): ", err);
  }
  if (base::Error err = Voice(client, pid, plan, plan.voiceSeconds / plan.rounds, into)) {
    return base::Wrap(base::Sprintf("%d packets a second: ", plan.voiceRate), err);
  }
  if (base::Error err = Throughput(client, pid, plan, plan.Share(plan.echoes, round), into)) {
    return base::Wrap("throughput: ", err);
  }
  auto [rss, err] = PeakRssKiB(pid);
  if (err) return err;
  // Peak memory is the largest reading over the slices, not a sum.
  into.peakRssKiB = std::max(into.peakRssKiB, rss);
  return {};
}

// PacedRun sends the plan's paced traffic for round's share of its time:
// short packets and speech frames in turn, on a fixed schedule.
base::Error PacedRun(EchoClient& client, pid_t pid, const Plan& plan, int round, Figures& into) {
  // The product is truncated; for example, 40 s at 200 a second is 8000 packets, and Share over 5
  // rounds gives 1600 to each round.
  const auto total = static_cast<uint64_t>(plan.pacedSeconds * plan.pacedRate);
  const uint64_t count = plan.Share(total, round);
  if (count == 0) return {};
  auto [cs0, e1] = ContextSwitches(pid);
  auto [cpu0, e2] = CpuSeconds(pid);
  if (e1 || e2) return e1 ? e1 : e2;
  auto [run, err] = client.Paced({kShortPacket, kSpeechPacket}, plan.pacedRate, count, plan.timeout);
  if (err) return err;
  auto [cs1, e3] = ContextSwitches(pid);
  auto [cpu1, e4] = CpuSeconds(pid);
  if (e3 || e4) return e3 ? e3 : e4;
  // rtts[0] goes to rttShort and rtts[1] to rttSpeech, the same order as the shapes passed to
  // Paced; one PacedSlice is appended per successful run.
  into.paced.push_back({std::move(run.rtts[0]), std::move(run.rtts[1]), run.echoes, cpu1 - cpu0, cs1 - cs0,
                        run.seconds});
  return {};
}

base::Error PacedSteps(EchoClient& client, pid_t pid, const Plan& plan, int round, Figures& into) {
  if (base::Error err = ClosedLoop(client, kShortPacket, static_cast<uint64_t>(plan.warmup), plan, nullptr, nullptr)) {
    return base::Wrap("warm-up: ", err);
  }
  // The paced mode has no idle window, only the settle pause after the warm-up.
  if (base::Error err = Pause(kSettle)) return err;
  if (base::Error err = PacedRun(client, pid, plan, round, into)) {
    return base::Wrap(base::Sprintf("%d packets a second: ", plan.pacedRate), err);
  }
  return {};
}

}  // namespace

// values is taken by value, so sorting it leaves the caller's vector as it was.
int64_t PercentileOf(std::vector<int64_t> values, double p) {
  std::sort(values.begin(), values.end());
  return testsupport::Percentile(values, p);
}

// rounds must be non-zero. The remainder goes one apiece to the lowest rounds: 5000 over 3 rounds
// gives 1667, 1667 and 1666, which add back to 5000.
uint64_t Plan::Share(uint64_t total, int round) const {
  const auto n = static_cast<uint64_t>(rounds);
  return total / n + (static_cast<uint64_t>(round) < total % n ? 1 : 0);
}

base::Error MeasureSlice(const Target& target, const Plan& plan, int round, Figures& into) {
  auto [client, err] = target.port != 0 ? EchoClient::Open(target.port) : EchoClient::OpenTerminal(target.terminal);
  if (err) return err;
  // The result is held rather than returned so that the tally below is added even when a step
  // fails.
  base::Error serr = plan.paced ? PacedSteps(*client, target.pid, plan, round, into)
                                : Steps(*client, target.pid, plan, round, into);
  into.tally += client->Counts();
  if (!serr) into.slices++;
  return serr;
}

}  // namespace bench

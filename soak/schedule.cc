#include "schedule.h"

#include <algorithm>
#include <numeric>

#include "base/format.h"
#include "random.h"

namespace soak {
namespace {

// Kinds lists count kinds: each perKind times, the rest drawn at random,
// shuffled.
std::vector<FaultKind> Kinds(size_t count, int perKind, Rng& rng) {
  std::vector<FaultKind> kinds;
  for (int i = 0; i < perKind; i++) kinds.insert(kinds.end(), std::begin(kAllFaultKinds), std::end(kAllFaultKinds));
  while (kinds.size() < count) kinds.push_back(kAllFaultKinds[rng.Below(kFaultKinds)]);
  for (size_t i = kinds.size(); i > 1; i--) std::swap(kinds[i - 1], kinds[rng.Below(i)]);
  return kinds;
}

// OnHalfTick rounds t up to half a tick after a tick.
Nanos OnHalfTick(Nanos t) {
  const Nanos half = kTick / 2;
  return (t - half + kTick - 1) / kTick * kTick + half;
}

}  // namespace

std::string_view KindName(FaultKind k) {
  switch (k) {
    case FaultKind::Unplug: return "unplug";
    case FaultKind::SilentReset: return "silent, reset packet cures";
    case FaultKind::SilentReopen: return "silent, only a reopen cures";
    case FaultKind::Forget: return "device reset, settings forgotten";
    case FaultKind::Noise: return "noise on the line";
    case FaultKind::Garbage: return "garbage from a client";
    case FaultKind::Stranger: return "stranger";
  }
  return "?";
}

char KindMark(FaultKind k) {
  switch (k) {
    case FaultKind::Unplug: return 'U';
    case FaultKind::SilentReset: return 'S';
    case FaultKind::SilentReopen: return 'R';
    case FaultKind::Forget: return 'F';
    case FaultKind::Noise: return 'N';
    case FaultKind::Garbage: return 'G';
    case FaultKind::Stranger: return 'X';
  }
  return '?';
}

Nanos NominalCure(FaultKind k, const Plan& plan) {
  switch (k) {
    case FaultKind::Unplug: return plan.away;
    // The silence found, then the reset packet written and the device
    // probed: two exchanges of 100 ms.
    case FaultKind::SilentReset: return kAnswerTimeout + 300 * kMillisecond;
    // The reset packet's second of waiting and its probe come first.
    case FaultKind::SilentReopen: return kAnswerTimeout + 1500 * kMillisecond;
    // The client sends its setting again at the first answer made without it.
    case FaultKind::Forget: return 100 * kMillisecond;
    case FaultKind::Noise:
    case FaultKind::Garbage:
    case FaultKind::Stranger: return kSpell;
  }
  return 0;
}

Nanos NominalSpan(FaultKind k, const Plan& plan) { return NominalCure(k, plan) + kLogRoom; }

int PerKind(Nanos duration) { return std::max(1, static_cast<int>(duration / (30 * 60 * kSecond))); }

base::Result<std::vector<PlannedFault>> Schedule(const Plan& plan) {
  std::vector<PlannedFault> faults;
  if (plan.faultEvery <= 0) return {faults, {}};
  Rng rng(plan.seed);
  const int perKind = PerKind(plan.duration);
  const auto count = std::max<size_t>(static_cast<size_t>(kFaultKinds * perKind),
                                      static_cast<size_t>(plan.duration / plan.faultEvery));
  const std::vector<FaultKind> kinds = Kinds(count, perKind, rng);
  // Each fault takes its nominal span, a gap and a tick for the rounding;
  // what the run has beyond that is spread at random before each fault.
  Nanos needed = 0;
  for (FaultKind k : kinds) needed += NominalSpan(k, plan) + kFaultGap + kTick;
  const Nanos room = plan.duration - kLeadIn - kRoomAtEnd;
  if (needed > room) {
    return {{}, base::Errorf("%d faults need %d s of the run's %d s between its first %d s and its last %d s",
                             count, (needed + kSecond - 1) / kSecond, room / kSecond, kLeadIn / kSecond,
                             kRoomAtEnd / kSecond)};
  }
  // Cut the slack at count random points: the pieces go before each fault.
  std::vector<Nanos> cuts;
  for (size_t i = 0; i < count; i++) {
    cuts.push_back(static_cast<Nanos>(rng.Below(static_cast<uint64_t>(room - needed) + 1)));
  }
  std::ranges::sort(cuts);
  Nanos at = kLeadIn, prevCut = 0;
  for (size_t i = 0; i < count; i++) {
    at += cuts[i] - prevCut;
    prevCut = cuts[i];
    const Nanos start = OnHalfTick(at);
    faults.push_back({start, kinds[i]});
    at += NominalSpan(kinds[i], plan) + kFaultGap + kTick;
  }
  return {faults, {}};
}

std::vector<PlannedBurst> Bursts(const Plan& plan) {
  std::vector<PlannedBurst> bursts;
  if (plan.burstEvery <= 0) return bursts;
  // Apart from the faults' numbers, so that the bursts stay where they
  // were when the faults change.
  Rng rng(plan.seed ^ 0x5157u);
  const Nanos last = plan.duration - kRoomAtEnd;
  for (Nanos at = kLeadIn + rng.Between(0, plan.burstEvery / 2);;) {
    PlannedBurst b;
    const int64_t signals = rng.Between(2, 8);
    Nanos t = at;
    for (int64_t i = 0; i < signals; i++) {
      b.at.push_back(t);
      t += rng.Between(1, 20) * kMillisecond;
    }
    if (b.at.back() > last) break;
    bursts.push_back(std::move(b));
    at = t + rng.Between(plan.burstEvery / 2, plan.burstEvery * 3 / 2);
  }
  return bursts;
}

}  // namespace soak

#include "driver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "faultrun.h"
#include "senders.h"
#include "stop_signal.h"
#include "support/percentile.h"
#include "support/render.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Fixed;
using testsupport::Percentile;

// ambe-ping is started in the quiet part of a tick, once the tick's answers
// are all in and this much is left before the next; after kPingPatience
// without such a moment (a slow host) it is started anyway. Only its start
// is placed so: its first question goes out once the process is up, a few
// milliseconds later on a loaded host, often in the next tick, and its
// second once the first is answered or has timed out (-t 500: half a
// second later), wherever in a tick that falls.
constexpr Nanos kPingRoom = 3 * kMillisecond;
constexpr Nanos kPingPatience = kSecond;
// No ping starts this close before a fault, nor while one is under way.
constexpr Nanos kPingClearOfFault = 2 * kSecond;
// After the last tick, answers are waited for this long at most.
constexpr Nanos kDrain = 2 * kSecond;
// The soak's client socket asks for room for a stall of the driver of
// several seconds. SO_RCVBUFFORCE grants it only with CAP_NET_ADMIN;
// without, SO_RCVBUF is held to net.core.rmem_max, 208 KiB on many hosts,
// which holds about 100 ticks of answers: two seconds. What the socket
// drops all the same, SO_RXQ_OVFL counts, and the run fails on it as the
// soak's own fault.
constexpr int kReceiveBuffer = 8 << 20;

base::Result<base::UniqueFd> Connect(uint16_t port) {
  auto [fd, err] = ConnectedSocket(kClientAddress, port);
  if (err) return {{}, err};
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) < 0) {
    (void)setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  const int on = 1;
  (void)setsockopt(fd.Get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  return {std::move(fd), {}};
}

class Driver {
 public:
  Driver(Rig& rig, const std::string& pingProgram, const Plan& plan, const std::vector<PlannedFault>& schedule,
         Run& run)
      : rig(rig), pingProgram(pingProgram), plan(plan), run(run),
        faults(rig, plan, schedule, run, [this] { return SendSetting(); }), nextPing(plan.pingEvery) {}

  void Go();

 private:
  Nanos Now() const { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(); }
  void Problem(std::string text) { soak::Problem(run, std::move(text)); }
  bool SendSetting();
  bool Configure();
  void SendTick(Nanos now);
  void Receive();
  void StepPing(Nanos now);
  bool Sample(Nanos now);
  void Progress(int minute);
  void Wait(Nanos until);
  bool TickSettled() const;

  Rig& rig;
  const std::string& pingProgram;
  const Plan& plan;
  Run& run;
  FaultRunner faults;
  Clock::time_point t0 = Clock::now();
  base::UniqueFd sock;

  uint32_t tick = 0;  // ticks sent so far
  Nanos nextTick = 0;
  Nanos nextSample = kSecond;
  Nanos nextPing;
  std::unique_ptr<Ping> ping;
  Nanos pingStarted = 0;
  Nanos pingInFlight = -1;
  uint64_t kernelDropsSeen = 0;
};

bool Driver::SendSetting() {
  const std::vector<uint8_t> packet = SettingPacket();
  return send(sock.Get(), packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size());
}

// Configure sets the device's gain, once, as a transcoder configures its
// vocoder when it starts, and waits (bounded) for the device's answer.
bool Driver::Configure() {
  const std::vector<uint8_t> ok = SettingAnswer();
  if (!SendSetting()) {
    Problem(base::Sprintf("setting the gain: %v", base::SysError(errno)));
    return false;
  }
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    pollfd p{sock.Get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[64];
    const ssize_t n = recv(sock.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) continue;
    if (std::vector<uint8_t>(buf, buf + n) == ok) return true;
    Problem("setting the gain: the device answered something else");
    return false;
  }
  Problem("setting the gain: no answer within 5 s");
  return false;
}

void Driver::SendTick(Nanos now) {
  if (now >= nextTick + kTick) {
    // A stalled driver does not catch up in a burst: a transcoder's clock
    // would have dropped those frames too.
    const Nanos missed = (now - nextTick) / kTick;
    run.missedTicks += static_cast<uint64_t>(missed);
    run.stalls.push_back(now);
    nextTick += missed * kTick;
  }
  for (int stream = 0; stream < kStreams; stream++) {
    for (Kind kind : {Kind::Speech, Kind::Channel}) {
      const uint32_t id = RequestId(tick, stream, kind);
      const std::vector<uint8_t> packet = RequestPacket(id);
      const Nanos at = Now();
      if (send(sock.Get(), packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
        run.sendErrors++;
        continue;
      }
      run.ledger.Sent(id, at);
    }
  }
  tick++;
  nextTick += kTick;
}

void Driver::Receive() {
  uint8_t buf[2048];
  for (;;) {
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC: the datagram's real size, so that one too long is judged
    // as it came.
    const ssize_t n = recvmsg(sock.Get(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN; or ECONNREFUSED, which only says the port was closed a moment ago
    }
    const Nanos at = Now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        uint32_t dropped;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        run.clientDrops = dropped;
      }
    }
    std::vector<uint8_t> datagram(buf, buf + std::min<size_t>(static_cast<size_t>(n), sizeof buf));
    if (static_cast<size_t>(n) > sizeof buf) datagram.resize(static_cast<size_t>(n));  // too long: garbled anyway
    faults.Answer(run.ledger.Receive(datagram, at).outcome, at);
  }
}

bool Driver::TickSettled() const {
  if (tick == 0) return true;
  for (int stream = 0; stream < kStreams; stream++) {
    for (Kind kind : {Kind::Speech, Kind::Channel}) {
      if (!run.ledger.Settled(RequestId(tick - 1, stream, kind))) return false;
    }
  }
  return true;
}

void Driver::StepPing(Nanos now) {
  if (ping) {
    if (!ping->Ended()) return;
    run.pings.push_back({pingStarted, Now(), ping->Answered(), pingInFlight});
    ping.reset();
    return;
  }
  if (plan.pingEvery <= 0 || now < nextPing || !faults.Clear(now, kPingClearOfFault)) return;
  const bool quiet = TickSettled() && nextTick - now >= kPingRoom;
  if (!quiet && now < nextPing + kPingPatience) return;
  pingStarted = Now();
  pingInFlight = run.ledger.OldestUnsettled();
  nextPing = pingStarted + plan.pingEvery;
  auto [p, err] = Ping::Start(pingProgram, rig.Port());
  if (err) {
    run.pings.push_back({pingStarted, Now(), 0, pingInFlight});
    return Problem(base::Sprintf("ambe-ping: %v", err));
  }
  ping = std::move(p);
}

bool Driver::Sample(Nanos now) {
  if (std::string ended = rig.Ended(); !ended.empty()) {
    Problem(ended);
    return false;
  }
  auto [u, err] = ReadUsage(rig.BridgePid(), now);
  if (err) {
    Problem(base::Sprintf("reading the bridge's figures: %v", err));
    return false;
  }
  u.inFault = faults.InFault();
  run.usage.push_back(u);
  if (const uint64_t drops = rig.KernelDrops(); drops > kernelDropsSeen) {
    run.kernelDrops.emplace_back(now, drops - kernelDropsSeen);
    kernelDropsSeen = drops;
  }
  return true;
}

void Driver::Progress(int minute) {
  uint64_t sent = 0, answered = 0;
  std::vector<int64_t> rtts;
  for (const Ledger::Record& r : run.ledger.Records()) {
    if (r.sent < 0) continue;
    sent++;
    if (r.answered < 0) continue;
    answered++;
    if (r.answered >= (minute - 1) * 60 * kSecond) rtts.push_back(r.answered - r.sent);
  }
  std::ranges::sort(rtts);
  const Usage& u = run.usage.back();
  base::WriteAll(2, base::Sprintf("ambe-soak: minute %d: %d sent, %d answered; this minute's round trips p50 %s ms, "
                                  "p99 %s ms; bridge: %d KiB resident, %d descriptors, %d threads\n",
                                  minute, sent, answered,
                                  Fixed(static_cast<double>(Percentile(rtts, 50)) / kMillisecond),
                                  Fixed(static_cast<double>(Percentile(rtts, 99)) / kMillisecond), u.rssKiB, u.fds,
                                  u.threads));
}

// Wait receives until `until`, or until a datagram or a stop signal has
// come in.
void Driver::Wait(Nanos until) {
  const Nanos left = std::max<Nanos>(until - Now(), 0);
  std::vector<pollfd> p = {{sock.Get(), POLLIN, 0}, {tools::SignalFd(), POLLIN, 0}};
  for (int fd : faults.Fds()) p.push_back({fd, POLLIN, 0});
  const timespec ts{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
  if (ppoll(p.data(), p.size(), &ts, nullptr) <= 0) return;
  if (p[0].revents != 0) Receive();
  if (std::any_of(p.begin() + 2, p.end(), [](const pollfd& q) { return q.revents != 0; })) faults.Drain();
}

void Driver::Go() {
  auto [fd, err] = Connect(rig.Port());
  if (err) return Problem(err.Text());
  sock = std::move(fd);
  if (!Configure()) return;
  t0 = Clock::now();
  if (base::Error ferr = faults.Open()) return Problem(ferr.Text());
  if (!Sample(0)) return;
  int minute = 1;
  bool ok = true;
  while (ok) {
    const Nanos now = Now();
    if (tools::StopRequested()) {
      run.interrupted = true;
      break;
    }
    if (now >= plan.duration) break;
    if (now >= nextTick) SendTick(now);
    faults.Step(now, ping != nullptr);
    StepPing(now);
    if (now >= nextSample) {
      ok = Sample(now);
      nextSample += kSecond;
      if (ok && now >= minute * 60 * kSecond) Progress(minute++);
    }
    Nanos until = std::min({nextTick, nextSample, plan.duration, faults.NextStep()});
    if (ping) until = std::min(until, Now() + kMillisecond);
    Wait(until);
  }
  run.trafficEnd = Now();
  faults.Finish(run.trafficEnd);
  // The answers still on their way, and a ping still running.
  const Nanos drainEnd = run.trafficEnd + kDrain;
  while (ok && !tools::StopRequested() && Now() < drainEnd && (ping || !TickSettled())) {
    if (ping) StepPing(Now());
    Wait(std::min(drainEnd, Now() + 10 * kMillisecond));
  }
  Receive();
  faults.Drain();
  faults.Step(Now(), false);
  if (ok) Sample(Now());
}

}  // namespace

void Problem(Run& run, std::string text) {
  base::WriteAll(2, "ambe-soak: " + text + "\n");
  run.problems.push_back(std::move(text));
}

Totals SentAndSeen(const Run& run, uint64_t kernelDrops) {
  Totals t;
  t.kernelDrops = kernelDrops;
  for (const Ledger::Record& r : run.ledger.Records()) t.datagramsSent += r.sent >= 0 ? 1 : 0;
  // The setting at the start and again after each device reset; each ping
  // asks two questions.
  t.datagramsSent += 1 + run.settingsSent + kPingRequests * run.pings.size();
  for (const Fault& f : run.faults) {
    t.datagramsSent += f.sent;
    switch (f.kind) {
      case FaultKind::Unplug:
        t.unplugs++;
        t.restored += static_cast<uint64_t>(f.remembered);
        break;
      case FaultKind::SilentReset:
      case FaultKind::SilentReopen:
        t.silences++;
        t.restored += static_cast<uint64_t>(f.remembered);
        break;
      case FaultKind::Noise: t.noiseStartBytes += static_cast<uint64_t>(std::max<int64_t>(f.noiseStartBytes, 0)); break;
      case FaultKind::Garbage: t.garbageLong += f.sentLong; break;
      case FaultKind::Stranger: t.strangerSent += f.sent; break;
      case FaultKind::Forget: break;
    }
  }
  return t;
}

Run Drive(Rig& rig, const std::string& pingProgram, const Plan& plan, const std::vector<PlannedFault>& schedule) {
  Run run;
  Driver(rig, pingProgram, plan, schedule, run).Go();
  return run;
}

}  // namespace soak

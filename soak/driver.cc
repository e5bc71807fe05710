#include "driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "stop_signal.h"
#include "support/render.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Fixed;

// A ping starts in the quiet part of a tick, once the tick's answers are
// all in and this much is left before the next; after kPingPatience without
// such a moment (a slow host) it starts anyway.
constexpr Nanos kPingRoom = 3 * kMillisecond;
constexpr Nanos kPingPatience = kSecond;
// No ping starts this close before an unplug.
constexpr Nanos kPingClearOfUnplug = 2 * kSecond;
// After the last tick, answers are waited for this long at most.
constexpr Nanos kDrain = 2 * kSecond;
// Room for a stall of the driver of several seconds without the soak's own
// socket dropping answers, which would be blamed on the bridge.
constexpr int kReceiveBuffer = 8 << 20;

base::Result<base::UniqueFd> Connect(uint16_t port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {{}, base::Wrap("socket: ", base::SysError(errno))};
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) < 0) {
    (void)setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  const int on = 1;
  (void)setsockopt(fd.Get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return {{}, base::Wrap("bind: ", base::SysError(errno))};
  }
  sa.sin_port = htons(port);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return {{}, base::Wrap("connect: ", base::SysError(errno))};
  }
  return {std::move(fd), {}};
}

class Driver {
 public:
  Driver(Rig& rig, const std::string& pingProgram, const Plan& plan, Run& run)
      : rig(rig), pingProgram(pingProgram), plan(plan), run(run), unplugTimes(UnplugTimes(plan)),
        nextPing(plan.pingEvery) {}

  void Go();

 private:
  enum class Device { In, Away, Returning };

  Nanos Now() const { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(); }
  void Problem(std::string text) {
    base::WriteAll(2, "ambe-soak: " + text + "\n");
    run.problems.push_back(std::move(text));
  }
  bool Configure();
  void SendTick(Nanos now);
  void Receive();
  void StepDevice(Nanos now);
  void StepPing(Nanos now);
  bool Sample(Nanos now);
  void Progress(int minute);
  void Wait(Nanos until);
  bool TickSettled() const;
  Nanos NextDeviceStep() const;

  Rig& rig;
  const std::string& pingProgram;
  const Plan& plan;
  Run& run;
  const std::vector<Nanos> unplugTimes;
  Clock::time_point t0 = Clock::now();
  base::UniqueFd sock;

  uint32_t tick = 0;  // ticks sent so far
  Nanos nextTick = 0;
  Nanos nextSample = kSecond;
  Device device = Device::In;
  size_t unplugsDone = 0;
  Nanos nextPing;
  std::unique_ptr<Ping> ping;
  Nanos pingStarted = 0;
};

// Configure sets the device's gain, once, as a transcoder configures its
// vocoder when it starts, and waits (bounded) for the device's answer.
bool Driver::Configure() {
  const std::vector<uint8_t> packet = SettingPacket();
  const std::vector<uint8_t> ok = {0x61, 0x00, 0x02, 0x00, packet[4], 0x00};
  if (send(sock.Get(), packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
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
    const Judgement j = run.ledger.Receive(datagram, at);
    const bool right = j.outcome == Outcome::Answered || j.outcome == Outcome::Reordered;
    if (right && device == Device::Returning && run.unplugs.back().back < 0 && at > run.unplugs.back().replugged) {
      run.unplugs.back().back = at;
    }
  }
}

void Driver::StepDevice(Nanos now) {
  switch (device) {
    case Device::In:
      if (unplugsDone < unplugTimes.size() && now >= unplugTimes[unplugsDone]) {
        if (base::Error err = rig.Unplug()) return Problem(base::Sprintf("unplug: %v", err));
        run.unplugs.push_back({now});
        unplugsDone++;
        device = Device::Away;
        base::WriteAll(2, base::Sprintf("ambe-soak: device unplugged at %s s\n",
                                        Fixed(static_cast<double>(now) / kSecond)));
      }
      return;
    case Device::Away:
      if (now >= run.unplugs.back().unplugged + plan.away) {
        if (base::Error err = rig.Replug()) return Problem(base::Sprintf("replug: %v", err));
        run.unplugs.back().replugged = now;
        device = Device::Returning;
      }
      return;
    case Device::Returning: {
      const Unplug& u = run.unplugs.back();
      if (u.back >= 0 && now >= u.back + kAfterBack) {
        device = Device::In;
        base::WriteAll(2, base::Sprintf("ambe-soak: device back, answers again %s ms after the replug\n",
                                        Fixed(static_cast<double>(u.back - u.replugged) / kMillisecond)));
      } else if (u.back < 0 && now >= u.replugged + kBackWithin) {
        device = Device::In;
        Problem(base::Sprintf("no answer within %d s of the replug at %s s", kBackWithin / kSecond,
                              Fixed(static_cast<double>(u.replugged) / kSecond)));
      }
      return;
    }
  }
}

// NextDeviceStep is when the device is next due to go or come back, so
// that each happens on time and not at the next datagram.
Nanos Driver::NextDeviceStep() const {
  if (device == Device::In && unplugsDone < unplugTimes.size()) return unplugTimes[unplugsDone];
  if (device == Device::Away) return run.unplugs.back().unplugged + plan.away;
  return plan.duration;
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
    run.pings.push_back({pingStarted, Now(), ping->Answered()});
    ping.reset();
    return;
  }
  if (plan.pingEvery <= 0 || now < nextPing || device != Device::In) return;
  if (unplugsDone < unplugTimes.size() && unplugTimes[unplugsDone] - now < kPingClearOfUnplug) return;
  const bool quiet = TickSettled() && nextTick - now >= kPingRoom;
  if (!quiet && now < nextPing + kPingPatience) return;
  pingStarted = Now();
  nextPing = pingStarted + plan.pingEvery;
  auto [p, err] = Ping::Start(pingProgram, rig.Port());
  if (err) {
    run.pings.push_back({pingStarted, Now(), 0});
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
  u.deviceAway = device != Device::In;
  run.usage.push_back(u);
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
  pollfd p[2] = {{sock.Get(), POLLIN, 0}, {tools::SignalFd(), POLLIN, 0}};
  const timespec ts{static_cast<time_t>(left / kSecond), static_cast<long>(left % kSecond)};
  if (ppoll(p, 2, &ts, nullptr) > 0 && p[0].revents != 0) Receive();
}

void Driver::Go() {
  auto [fd, err] = Connect(rig.Port());
  if (err) return Problem(err.Text());
  sock = std::move(fd);
  if (!Configure()) return;
  t0 = Clock::now();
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
    StepDevice(now);
    StepPing(now);
    if (now >= nextSample) {
      ok = Sample(now);
      nextSample += kSecond;
      if (ok && now >= minute * 60 * kSecond) Progress(minute++);
    }
    Nanos until = std::min({nextTick, nextSample, plan.duration, NextDeviceStep()});
    if (ping) until = std::min(until, Now() + kMillisecond);
    Wait(until);
  }
  run.trafficEnd = Now();
  // The answers still on their way, and a ping still running.
  const Nanos drainEnd = run.trafficEnd + kDrain;
  while (ok && !tools::StopRequested() && Now() < drainEnd && (ping || !TickSettled())) {
    if (ping) StepPing(Now());
    Wait(std::min(drainEnd, Now() + 10 * kMillisecond));
  }
  Receive();
  if (ok) Sample(Now());
}

}  // namespace

std::vector<Nanos> UnplugTimes(const Plan& plan) {
  std::vector<Nanos> times;
  if (plan.unplugEvery <= 0) return times;
  for (Nanos at = plan.unplugEvery / 2 + kTick / 2; at + plan.away + kRoomAfterReplug <= plan.duration;
       at += plan.unplugEvery) {
    times.push_back(at);
  }
  return times;
}

Run Drive(Rig& rig, const std::string& pingProgram, const Plan& plan) {
  Run run;
  Driver(rig, pingProgram, plan, run).Go();
  return run;
}

}  // namespace soak

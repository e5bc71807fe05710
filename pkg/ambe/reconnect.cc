#include "ambe/reconnect.h"

#include <cerrno>
#include <utility>

#include "ambe/parser.h"
#include "ambe/quietline.h"
#include "base/format.h"
#include "base/log.h"

namespace ambe {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A device that has come back has said all it had to say once nothing has
// come for this long; one that keeps talking is taken back after the bound.
constexpr auto kQuiet = 50ms;
constexpr auto kQuietBound = 1s;
// A shutdown lets a probe under way finish for this long: a healthy device
// answers both requests in about 300 ms.
constexpr auto kProbeGrace = 500ms;

// PauseText writes a pause as the ladder's line does: whole seconds, or
// milliseconds for a pause shorter than one (tests use such).
std::string PauseText(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return base::Sprintf("%d s", pause.count() / 1000);
  return base::Sprintf("%d ms", pause.count());
}

// HoldsPacket tells whether bytes hold a whole packet anywhere.
bool HoldsPacket(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes[i] == headerByte && ParsePacket(bytes.subspan(i))) return true;
  }
  return false;
}

}  // namespace

std::string OpenFailureCause(const base::Error& err) {
  const std::string& text = err.Text();
  for (int missing : {ENOENT, ENODEV, ENXIO}) {
    if (text == base::SysError(missing).Text()) return "missing";
  }
  if (text == PortErrorText(PortErrorKind::PortBusy)) return "busy";
  if (text == PortErrorText(PortErrorKind::PermissionDenied)) return "permission denied";
  // The first question a terminal must answer is its settings.
  const std::string notTerminal = std::string(PortErrorText(PortErrorKind::InvalidSerialPort)) +
                                  ": error getting term settings: " + base::SysError(ENOTTY).Text();
  if (text == notTerminal) return "not a terminal";
  return text;
}

bool OpenFailures::Report(const base::Error& err) {
  std::string cause = OpenFailureCause(err);
  if (cause == last) return false;
  last = std::move(cause);
  return true;
}

Reconnector::Reconnector(std::shared_ptr<SerialManager> s, Probe p, std::chrono::milliseconds t, SilenceOptions o,
                         SerialManager::Prepare a)
    : serial(std::move(s)),
      probe(std::move(p)),
      retry(t),
      silence(std::move(o)),
      afterProbe(std::move(a)),
      ladder({.Packet = !silence.ResetPacket.empty(),
              .Usb = silence.UsbReset,
              .FirstPause = silence.FirstPause,
              .LongestPause = silence.LongestPause}) {}

void Reconnector::Run() {
  OpenFailures failures;
  std::unique_lock lock(mu);
  for (;;) {
    changed.wait(lock, [this] { return away || (silent && !pumpReading) || stopping; });
    if (stopping) return;
    if (!away) {
      resetStep(lock);
      continue;
    }
    if (changed.wait_for(lock, retry, [this] { return stopping; })) return;
    reopen(lock, failures);
  }
}

// welcome is the one sequence a device goes through whenever it is back,
// before anyone else may use it: reopened after a loss, or after each step
// of a reset (judged). It returns whether the device answered the probe,
// which is what judges a reset step.
//
// Stop may close port at any step, which ends the step's waits; the steps
// after a close find it closed, and the open or the step then fails.
//
// It runs inside the manager's Open, under the manager's lock, so it takes
// returnMu only, never mu: PortFailed closes the manager under mu.
bool Reconnector::welcome(PortHandle& port, bool judged) {
  {
    std::lock_guard lock(returnMu);
    returning = &port;
    probing = true;
  }
  const bool answered = probe(port);
  bool goOn;
  {
    std::lock_guard lock(returnMu);
    probing = false;
    goOn = !returnStopped && (answered || !judged);
    returnChanged.notify_all();
  }
  // A device still booting answers late or sends a packet of its own: the
  // drain keeps that from the clients and from the settings' answers.
  const uint64_t discarded = goOn ? DrainUntilQuiet(port, kQuiet, kQuietBound) : 0;
  if (discarded > 0) {
    base::Logf("Discarded %d bytes from serial port %s that nobody asked for", discarded, serial->PortName());
  }
  if (goOn && afterProbe) afterProbe(port);
  std::lock_guard lock(returnMu);
  returning = nullptr;
  returnDiscarded += discarded;
  return answered;
}

void Reconnector::reopen(std::unique_lock<std::mutex>& lock, OpenFailures& failures) {
  bool answered = false;
  const bool judged = silent;
  attempting = true;
  lock.unlock();
  base::Error err = serial->Open([this, &answered, judged](PortHandle& port) { answered = welcome(port, judged); });
  lock.lock();
  attempting = false;
  changed.notify_all();
  // Stop closed the handle under way: the shutdown needs no line for that.
  if (err && stopping) return;
  if (err) {
    if (failures.Report(err)) base::Logf("Serial port %s is not back yet: %v", serial->PortName(), err);
    return;
  }
  failures.Reset();
  away = false;
  returns++;
  // Nothing was written while the port was away.
  watchFrom = written.Load();
  base::Logf("Serial port %s is back", serial->PortName());
  // A device lost while it was being reset is still on trial: the open
  // stands for the step that lost it.
  if (silent) {
    stepEnded(answered, ladder.Current());
    if (silent) report(DeviceState::Silent);
    return;
  }
  report(DeviceState::Open);
  logDrops();
}

void Reconnector::resetStep(std::unique_lock<std::mutex>& lock) {
  std::optional<ResetStep> step = ladder.Next(Clock::now());
  if (!step) {
    changed.wait_until(lock, ladder.Until(), [this] { return stopping; });
    return;
  }
  attempting = true;
  lock.unlock();
  StepResult res = runStep(*step);
  lock.lock();
  attempting = false;
  changed.notify_all();
  if (stopping) return;
  if (res.lost) {
    ladder.Lost();
    lose(res.lost);
    return;
  }
  stepEnded(res.answered, *step);
}

void Reconnector::stepEnded(bool answered, ResetStep step) {
  if (!answered) {
    if (std::optional<std::chrono::milliseconds> pause = ladder.Failed(Clock::now())) {
      base::Logf("Device on %s still silent; next reset in %s", serial->PortName(), PauseText(*pause));
    }
    return;
  }
  silent = false;
  watchFrom = written.Load();
  serial->Release();
  base::Logf("Device on %s answers again after %s", serial->PortName(), ResetStepName(step));
  report(DeviceState::Open);
  logDrops();
  changed.notify_all();
}

Reconnector::StepResult Reconnector::runStep(ResetStep step) {
  switch (step) {
    case ResetStep::Packet: return sendResetPacket();
    case ResetStep::Reopen: return reopenStep();
    case ResetStep::Usb: return resetUsb();
  }
  return {};
}

Reconnector::StepResult Reconnector::sendResetPacket() {
  std::shared_ptr<PortHandle> port = serial->Handle();
  if (!port) return {};
  // Bounded like the probe's writes: a device that takes no bytes must not
  // hold the ladder, or a shutdown, for ever.
  if (auto [n, err] = port->WriteWithin(silence.ResetPacket, silence.PacketWait); !err) awaitPacket(*port);
  return judge(*port);
}

// awaitPacket reads what the device sends back, for nobody, until a whole
// packet has come, the wait is over, the port fails or Stop is called.
void Reconnector::awaitPacket(PortHandle& port) {
  const auto deadline = Clock::now() + silence.PacketWait;
  std::vector<uint8_t> got;
  uint8_t buf[256];
  while (Clock::now() < deadline && !stopRequested()) {
    auto [n, err] = port.Read(buf);
    if (err) return;
    got.insert(got.end(), buf, buf + n);
    if (HoldsPacket(got)) return;
  }
}

Reconnector::StepResult Reconnector::reopenStep() {
  // The close drops the modem lines where the line hangs up on close,
  // which resets the device on many adapters.
  if (serial->Close()) (void)serial->Close();
  bool answered = false;
  if (base::Error err = serial->Open([this, &answered](PortHandle& port) { answered = welcome(port, true); })) {
    return {false, err};
  }
  std::shared_ptr<PortHandle> port = serial->Handle();
  if (!answered && port && port->Gone()) return {false, port->Gone()};
  return {answered, {}};
}

Reconnector::StepResult Reconnector::resetUsb() {
  auto [node, err] = UsbDeviceNode(serial->PortName(), silence.Usb);
  if (!err) err = silence.ResetUsb(node);
  if (err) {
    if (err.Text() != usbTold) base::Logf("cannot reset the USB device of %s: %v", serial->PortName(), err);
    usbTold = err.Text();
    return {};
  }
  usbTold.clear();
  std::shared_ptr<PortHandle> port = serial->Handle();
  if (!port) return {};
  // The adapter usually takes its terminal away as it re-enumerates; a
  // read finds that out before the probe would trip over it.
  uint8_t buf[256];
  (void)port->Read(buf);
  return judge(*port);
}

// judge runs the probe on the port a step has worked on, unless the device
// has gone meanwhile.
Reconnector::StepResult Reconnector::judge(PortHandle& port) {
  if (stopRequested()) return {};
  if (base::Error gone = port.Gone()) return {false, gone};
  const bool answered = welcome(port, true);
  if (base::Error gone = port.Gone(); gone && !answered) return {false, gone};
  return {answered, {}};
}

bool Reconnector::stopRequested() const {
  std::lock_guard lock(mu);
  return stopping;
}

bool Reconnector::PortFailed() {
  std::lock_guard lock(mu);
  if (away || silent) return true;
  if (stopping) return false;
  std::shared_ptr<PortHandle> port = serial->Handle();
  if (!port) return false;
  base::Error cause = port->Gone();
  if (!cause) return false;
  lose(cause);
  return true;
}

void Reconnector::lose(const base::Error& cause) {
  away = true;
  losses++;
  base::Logf("Serial port %s went away (%v); reopening it once a second", serial->PortName(), cause);
  report(DeviceState::Away);
  // Under mu, so that no reopen can find the manager still open. The close
  // waits only for reads, which the close itself ends at once.
  if (serial->Close()) (void)serial->Close();
  changed.notify_all();
}

bool Reconnector::DeviceSilent(uint64_t unanswered, std::chrono::milliseconds waited) {
  std::lock_guard lock(mu);
  if (stopping || away || silent) return false;
  silent = true;
  silences++;
  // Out of service at once: from here on clients' packets are dropped, as
  // while the device is away, and only the reset talks to the device.
  serial->Hold();
  ladder.Start();
  base::Logf("Device on %s stopped answering: %d packets without an answer in %d ms; resetting it",
             serial->PortName(), unanswered, waited.count());
  report(DeviceState::Silent);
  changed.notify_all();
  return true;
}

bool Reconnector::SendFailed(const base::Error& err) {
  // The manager is closed (or held) only while the port is away, while the
  // device is being reset, or at the shutdown, so a closed manager before
  // Stop means a packet for a device that is not there or not answering (or
  // only just back: the packet looked a moment too early).
  const bool closed = err == base::ErrClosedPipe();
  if (!closed && !PortFailed()) return false;
  std::lock_guard lock(mu);
  if (stopping && closed) return false;
  dropped++;
  unreported++;
  return true;
}

std::shared_ptr<PortHandle> Reconnector::WaitForPort() {
  std::unique_lock lock(mu);
  pumpReading = false;
  changed.notify_all();
  for (;;) {
    if (stopping) return nullptr;
    if (!away && !silent) {
      std::shared_ptr<PortHandle> port = serial->Handle();
      if (port && !port->Closed()) {
        pumpReading = true;
        return port;
      }
    }
    changed.wait(lock);
  }
}

void Reconnector::Stop() {
  std::unique_lock lock(mu);
  stopping = true;
  changed.notify_all();
  {
    std::unique_lock returnLock(returnMu);
    returnStopped = true;
    returnChanged.wait_for(returnLock, kProbeGrace, [this] { return !probing; });
    // Under returnMu, so that welcome cannot let go of the handle meanwhile.
    // The close waits only for reads, which it ends at once.
    if (returning) (void)returning->Close();
  }
  changed.wait(lock, [this] { return !attempting; });
}

void Reconnector::ReportDrops() {
  std::lock_guard lock(mu);
  logDrops();
}

void Reconnector::logDrops() {
  if (unreported == 0) return;
  base::Logf("Dropped %d packets while the serial port was away", unreported);
  unreported = 0;
}

void Reconnector::OnStateChange(std::function<void(DeviceState)> l) {
  std::lock_guard lock(mu);
  listener = std::move(l);
}

void Reconnector::report(DeviceState state) {
  if (listener) listener(state);
}

uint64_t Reconnector::Losses() const {
  std::lock_guard lock(mu);
  return losses;
}

uint64_t Reconnector::Returns() const {
  std::lock_guard lock(mu);
  return returns;
}

uint64_t Reconnector::Dropped() const {
  std::lock_guard lock(mu);
  return dropped;
}

uint64_t Reconnector::WatchFrom() const {
  std::lock_guard lock(mu);
  return watchFrom;
}

uint64_t Reconnector::ReturnDiscarded() const {
  std::lock_guard lock(returnMu);
  return returnDiscarded;
}

uint64_t Reconnector::Silences() const {
  std::lock_guard lock(mu);
  return silences;
}

WatchedPort::WatchedPort(base::Reader& p, Reconnector& l)
    : port(p), link(l), watch(l.AnswerTimeout(), l.WatchFrom()) {}

base::IoResult WatchedPort::Read(std::span<uint8_t> buf) {
  if (ended) return {0, base::ErrEOF()};
  base::IoResult res = port.Read(buf);
  if (res.n > 0) {
    watch.Answered(link.Written());
  } else if (!res.err) {
    const uint64_t written = link.Written();
    const auto now = Clock::now();
    if (watch.Waited(written, now) && link.DeviceSilent(watch.Unanswered(written), watch.Waiting(now))) {
      ended = true;
      return {0, base::ErrEOF()};
    }
  }
  return res;
}

}  // namespace ambe

#include "ambe/reconnect.h"

#include <cerrno>
#include <utility>

#include "base/log.h"

namespace ambe {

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

Reconnector::Reconnector(std::shared_ptr<SerialManager> s, SerialManager::Prepare r, std::chrono::milliseconds t)
    : serial(std::move(s)), onReturn(std::move(r)), retry(t) {}

void Reconnector::Run() {
  OpenFailures failures;
  std::unique_lock lock(mu);
  for (;;) {
    changed.wait(lock, [this] { return away || stopping; });
    if (changed.wait_for(lock, retry, [this] { return stopping; })) return;
    attempting = true;
    lock.unlock();
    base::Error err = serial->Open(onReturn);
    lock.lock();
    attempting = false;
    changed.notify_all();
    if (err) {
      if (failures.Report(err)) base::Logf("Serial port %s is not back yet: %v", serial->PortName(), err);
      continue;
    }
    failures.Reset();
    away = false;
    returns++;
    base::Logf("Serial port %s is back", serial->PortName());
    report(DeviceState::Open);
    logDrops();
  }
}

bool Reconnector::PortFailed() {
  std::lock_guard lock(mu);
  if (away) return true;
  if (stopping) return false;
  std::shared_ptr<PortHandle> port = serial->Handle();
  if (!port) return false;
  base::Error cause = port->Gone();
  if (!cause) return false;
  away = true;
  losses++;
  base::Logf("Serial port %s went away (%v); reopening it once a second", serial->PortName(), cause);
  report(DeviceState::Away);
  // Under mu, so that no reopen can find the manager still open. The close
  // waits only for reads, which the close itself ends at once.
  if (serial->Close()) (void)serial->Close();
  changed.notify_all();
  return true;
}

bool Reconnector::SendFailed(const base::Error& err) {
  // The manager is closed only while the port is away or at the shutdown,
  // so a closed manager before Stop means a packet for a device that is not
  // there (or only just back: the packet looked a moment too early).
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
  for (;;) {
    if (stopping) return nullptr;
    if (!away) {
      std::shared_ptr<PortHandle> port = serial->Handle();
      if (port && !port->Closed()) return port;
    }
    changed.wait(lock);
  }
}

void Reconnector::Stop() {
  std::unique_lock lock(mu);
  stopping = true;
  changed.notify_all();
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

}  // namespace ambe

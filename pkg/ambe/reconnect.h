// Keeping the device while the bridge runs. A USB adapter gets unplugged, a
// device resets on a power dip, the host enumerates it anew: the Reconnector
// notices that the serial port has failed, says so once, closes it, opens it
// again at the same path once it is back, and lets both pumps carry on.
//
//   ambe::Reconnector link(serial, probe);
//   worker: link.Run();                       // reopens while away
//   serial pump: for (;;) { auto port = link.WaitForPort(); if (!port) break;
//                           ambe::ProcessSerialData(*port, server); link.PortFailed(); }
//   UDP pump: ambe::ProcessUDPData(pipe, *serial, &link);
//   shutdown: link.Stop(); ...; link.ReportDrops();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ambe/ambeserial.h"
#include "base/error.h"

namespace ambe {

// OpenFailures decides which failed reopen attempts deserve a log line: the
// first, and then one each time the cause changes, so that a device that
// stays away for hours leaves a handful of lines, not one a second.
//
// Thread safety: none; one thread (the reconnecting one).
class OpenFailures {
 public:
  // Report returns true when err should be logged.
  bool Report(const base::Error& err);
  // Reset forgets the last cause, after a successful open.
  void Reset() { last.clear(); }

 private:
  std::string last;
};

// OpenFailureCause names the cause of a failed open as the reopen logging
// tells causes apart: "missing" (no such file, device or address), "busy",
// "permission denied", "not a terminal", or else the error's whole text.
std::string OpenFailureCause(const base::Error& err);

// DeviceState is what the Reconnector knows of the device.
enum class DeviceState {
  Open,  // open, at the start and after each return
  Away,  // gone; being opened again
};

// Reconnector watches an open SerialManager for the loss of its device and
// reopens it.
//
// Ownership: shared by the pumps and the driver; it shares the manager.
// Thread safety: every method may be called from any thread; Run runs on a
// thread of its own.
class Reconnector {
 public:
  // serial is open. onReturn runs on each handle that has come back, before
  // the manager hands it to anyone (the bridge runs its start-up probe
  // there); retry is the pause before each reopen attempt.
  Reconnector(std::shared_ptr<SerialManager> serial, SerialManager::Prepare onReturn,
              std::chrono::milliseconds retry = std::chrono::seconds(1));
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Run waits for the port to go away and then tries to open it again every
  // retry interval until it opens or Stop is called. A failed attempt logs
  // "Serial port %s is not back yet: %v" when its cause differs from the
  // last one's (OpenFailures). A successful one runs onReturn, logs "Serial
  // port %s is back" and, when packets were dropped meanwhile, "Dropped %d
  // packets while the serial port was away". Returns after Stop.
  void Run();

  // PortFailed tells that a pump's port failed. When the open handle says
  // its device has gone (PortHandle::Gone), the port counts as lost: the
  // line "Serial port %s went away (%v); reopening it once a second", the
  // manager closes the port, and Run starts reopening it. A failure of a
  // handle that has been replaced or closed on purpose changes nothing.
  // Returns true while the port is away.
  bool PortFailed();

  // SendFailed is for the UDP pump after the manager's Send failed with err.
  // It returns true when the packet counts as dropped because the port is
  // away, the write that found the device gone included; false when the
  // failure is the pump's to log (any other error, and every error once
  // Stop has been called).
  bool SendFailed(const base::Error& err);

  // WaitForPort waits until the port is open and returns its handle; none
  // once Stop has been called.
  std::shared_ptr<PortHandle> WaitForPort();

  // Stop ends Run and every wait. An attempt under way (its onReturn
  // included) finishes first; none starts afterwards.
  void Stop();

  // ReportDrops logs the packets dropped while away that no line has
  // reported yet; for the shutdown.
  void ReportDrops();

  // OnStateChange sets who hears of each change of the device's state:
  // Away at a loss, Open at a return. The listener runs on the thread that
  // saw the change, under the Reconnector's lock, so that changes arrive in
  // the order they happened; it must not call the Reconnector.
  void OnStateChange(std::function<void(DeviceState)> listener);

  // Counts since the start: losses, returns, packets dropped while away.
  uint64_t Losses() const;
  uint64_t Returns() const;
  uint64_t Dropped() const;

 private:
  void logDrops();  // with mu held
  void report(DeviceState state);  // with mu held

  const std::shared_ptr<SerialManager> serial;
  const SerialManager::Prepare onReturn;
  const std::chrono::milliseconds retry;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;  // away, stopping or attempting changed
  bool away = false;
  bool stopping = false;
  bool attempting = false;  // Run is opening the port, outside mu
  uint64_t losses = 0;
  uint64_t returns = 0;
  uint64_t dropped = 0;    // since the start
  uint64_t unreported = 0;  // dropped, and not in a line yet
  std::function<void(DeviceState)> listener;
};

}  // namespace ambe

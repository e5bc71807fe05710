// Keeping the device while the bridge runs. A USB adapter gets unplugged, a
// device resets on a power dip, the host enumerates it anew: the Reconnector
// notices that the serial port has failed, says so once, closes it, opens it
// again at the same path once it is back, and lets both pumps carry on.
// A device may also stay plugged in and stop answering: the serial pump's
// watch finds it silent, and the Reconnector resets it, step by step, until
// it answers again.
//
//   ambe::Reconnector link(serial, probe, 1s, silenceOptions);
//   worker: link.Run();                       // reopens while away, resets while silent
//   serial pump: for (;;) { auto port = link.WaitForPort(); if (!port) break;
//                           ambe::ProcessSerialData(*port, server, counts, &link); link.PortFailed(); }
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

#include <span>
#include <vector>

#include "ambe/ambeserial.h"
#include "ambe/silence.h"
#include "ambe/usbreset.h"
#include "base/counter.h"
#include "base/error.h"
#include "base/io.h"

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

// SilenceOptions say whether the device is watched for silence and how a
// silent one is reset.
struct SilenceOptions {
  // How long a packet written to the device may wait for any byte back
  // before the device counts as silent; 0 turns the watch off.
  std::chrono::milliseconds AnswerTimeout{0};
  // One whole device packet that resets the device; empty leaves that step
  // out.
  std::vector<uint8_t> ResetPacket;
  // How long the reset packet's answer (any packet) is waited for.
  std::chrono::milliseconds PacketWait{1000};
  // Whether the USB device behind the port may be reset.
  bool UsbReset = false;
  // The pause after a round of steps that all failed: the first, doubling
  // up to the longest.
  std::chrono::milliseconds FirstPause{1000};
  std::chrono::milliseconds LongestPause{60000};
  // Where the USB device is looked for, and how it is reset.
  UsbPaths Usb;
  UsbResetter ResetUsb = ResetUsbDevice;
};

// DeviceState is what the Reconnector knows of the device.
enum class DeviceState {
  Open,    // open, at the start and after each return
  Away,    // gone; being opened again
  Silent,  // there, but not answering; being reset
};

// Reconnector watches an open SerialManager for the loss of its device and
// reopens it, and resets a device that has stopped answering.
//
// Ownership: shared by the pumps and the driver; it shares the manager.
// Thread safety: every method may be called from any thread; Run runs on a
// thread of its own.
class Reconnector {
 public:
  // Probe is the bridge's start-up probe: it asks the device on a handle
  // that nobody else uses yet who it is, and returns whether it answered.
  using Probe = std::function<bool(PortHandle&)>;

  // serial is open. Each handle that has come back goes through one
  // sequence before the manager hands it to anyone: probe, which judges
  // each reset step; then whatever the device sends is read and discarded
  // until the line has been quiet for 50 ms (at most for a second), so that
  // no client gets an answer it did not ask for; then afterProbe, if given
  // (the bridge gives the device back its settings there). afterProbe is left out after a reset step
  // whose probe got no answer: the device is still on trial, and every
  // exchange would only wait for it. retry is the pause before each reopen
  // attempt.
  Reconnector(std::shared_ptr<SerialManager> serial, Probe probe,
              std::chrono::milliseconds retry = std::chrono::seconds(1), SilenceOptions silence = {},
              SerialManager::Prepare afterProbe = {});
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Run waits for the port to go away and then tries to open it again every
  // retry interval until it opens or Stop is called. A failed attempt logs
  // "Serial port %s is not back yet: %v" when its cause differs from the
  // last one's (OpenFailures). A successful one runs the return sequence,
  // which logs "Discarded %d bytes from serial port %s that nobody asked
  // for" when the drain discarded any, then logs "Serial port %s is back"
  // and, when packets were dropped meanwhile,
  // "Dropped %d packets while the serial port was away".
  //
  // Once the device has been found silent (DeviceSilent) and the serial
  // pump has left the port, Run resets it by the ResetLadder's steps, each
  // judged by the probe: the reset packet (written, and any packet back
  // waited for), a close and open, a USB reset ("cannot reset the USB
  // device of %s: %v" once per cause when it cannot be done). After a round
  // of failed steps it logs "Device on %s still silent; next reset in %s"
  // when the pause has changed, and waits. The first step after which the
  // device answers the probe ends it: "Device on %s answers again after
  // %s", then the drop line. A device that goes away meanwhile is lost as
  // above, and the probe after its return judges the step. Returns after
  // Stop.
  void Run();

  // PortFailed tells that a pump's port failed. When the open handle says
  // its device has gone (PortHandle::Gone), the port counts as lost: the
  // line "Serial port %s went away (%v); reopening it once a second", the
  // manager closes the port, and Run starts reopening it. A failure of a
  // handle that has been replaced or closed on purpose changes nothing, nor
  // one while the device is being reset (Run looks after it then). Returns
  // true while the port is away or being reset.
  bool PortFailed();

  // SendFailed is for the UDP pump after the manager's Send failed with err.
  // It returns true when the packet counts as dropped because the port is
  // away: err is the closed-pipe error of a closed manager (before Stop),
  // or any other error while the port is away or the open handle says its
  // device has gone (PortFailed then counts the loss). Otherwise false: the
  // failure is the pump's to log, as is a closed manager once Stop has
  // been called.
  bool SendFailed(const base::Error& err);

  // WaitForPort is for the serial pump: it waits until the port is open
  // and in service (not away, not being reset) and returns its handle; none
  // once Stop has been called. Calling it says that the caller has stopped
  // reading the handle it got before.
  std::shared_ptr<PortHandle> WaitForPort();

  // Wrote is for the UDP pump, once for each packet written to the device:
  // the watch for silence counts them. One relaxed store; one writer.
  void Wrote() { written.Add(); }
  // Written is the count of packets written so far.
  uint64_t Written() const { return written.Load(); }
  // WatchFrom is the count of packets written when the port last came into
  // service: the watch waits for answers to those written after it.
  uint64_t WatchFrom() const;

  // AnswerTimeout is how long a written packet may wait for any byte back;
  // zero when the device is not watched.
  std::chrono::milliseconds AnswerTimeout() const { return silence.AnswerTimeout; }

  // DeviceSilent is for the serial pump's watch (WatchedPort): unanswered
  // packets have waited for waited with nothing from the device. The device
  // is taken out of service (Send fails, the packets are dropped and counted
  // as while away), the line "Device on %s stopped answering: %d packets
  // without an answer in %d ms; resetting it" is logged, and Run resets it
  // once the pump has left the port. Returns true when the pump is to leave
  // the port now; false, and nothing changes, while the port is away or
  // being reset, and once Stop has been called.
  bool DeviceSilent(uint64_t unanswered, std::chrono::milliseconds waited);

  // Stop ends Run and every wait. An attempt under way finishes first, its
  // onReturn given half a second; after that, or once onReturn is done,
  // Stop closes the handle under way, which wakes its reads and writes (a
  // device that takes no bytes cannot hold up the shutdown) and ends the
  // drain. No attempt starts afterwards.
  void Stop();

  // ReportDrops logs the packets dropped while away that no line has
  // reported yet; for the shutdown.
  void ReportDrops();

  // OnStateChange sets who hears of each change of the device's state:
  // Away at a loss, Silent when it stops answering, Open at a return or when
  // it answers again. The listener runs on the thread that saw the change,
  // under the Reconnector's lock, so that changes arrive in the order they
  // happened; it must not call the Reconnector.
  void OnStateChange(std::function<void(DeviceState)> listener);

  // Counts since the start: losses, returns, packets dropped while away or
  // being reset, devices found silent, bytes discarded after returns.
  uint64_t Losses() const;
  uint64_t Returns() const;
  uint64_t Dropped() const;
  uint64_t Silences() const;
  uint64_t ReturnDiscarded() const;

 private:
  // How a reset step ended: the device answered the probe, or not; or it
  // went away (lost holds why).
  struct StepResult {
    bool answered = false;
    base::Error lost;
  };

  // With mu held.
  void logDrops();
  void report(DeviceState state);
  void lose(const base::Error& cause);
  void reopen(std::unique_lock<std::mutex>& lock, OpenFailures& failures);
  void resetStep(std::unique_lock<std::mutex>& lock);
  void stepEnded(bool answered, ResetStep step);

  // On Run's thread, without mu.
  bool welcome(PortHandle& port, bool judged);
  StepResult runStep(ResetStep step);
  StepResult sendResetPacket();
  StepResult reopenStep();
  StepResult resetUsb();
  StepResult judge(PortHandle& port);
  void awaitPacket(PortHandle& port);
  bool stopRequested() const;

  const std::shared_ptr<SerialManager> serial;
  const Probe probe;
  const std::chrono::milliseconds retry;
  const SilenceOptions silence;
  const SerialManager::Prepare afterProbe;
  base::Counter written;  // packets the UDP pump wrote; no lock
  std::string usbTold;    // the last USB failure logged; Run's thread only

  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;  // away, stopping or attempting changed
  bool away = false;
  bool stopping = false;
  bool attempting = false;  // Run is opening or resetting the port, outside mu
  bool silent = false;       // found silent, and not answering again yet
  bool pumpReading = false;  // the serial pump reads the handle WaitForPort gave it
  uint64_t watchFrom = 0;    // written when the port last came into service
  ResetLadder ladder;
  uint64_t losses = 0;
  uint64_t returns = 0;
  uint64_t silences = 0;
  uint64_t dropped = 0;    // since the start
  uint64_t unreported = 0;  // dropped, and not in a line yet
  std::function<void(DeviceState)> listener;

  // The handle that welcome works on, apart from mu: welcome runs inside the
  // manager's Open, under the manager's lock, which lose takes under mu.
  // Taken after mu, never before it.
  mutable std::mutex returnMu;  // guards everything below
  std::condition_variable returnChanged;  // probing changed
  PortHandle* returning = nullptr;  // the handle in welcome, for Stop to close
  bool probing = false;              // welcome runs the probe
  bool returnStopped = false;        // Stop has been called
  uint64_t returnDiscarded = 0;      // bytes, since the start
};

// WatchedPort is the serial pump's byte source while the device is watched
// for silence: it reads the port, tells an AnswerWatch what came and when
// nothing did, and once the Reconnector takes a silent device over, it ends
// the stream (EOF, at once and for every later read) so that the pump
// leaves the port to the reset. Costs per read: a relaxed load after bytes
// came; a clock read only after a read time-out.
//
// Thread safety: one thread (the serial pump's).
class WatchedPort : public base::Reader {
 public:
  WatchedPort(base::Reader& port, Reconnector& link);
  [[nodiscard]] base::IoResult Read(std::span<uint8_t> buf) override;

 private:
  base::Reader& port;
  Reconnector& link;
  AnswerWatch watch;
  bool ended = false;
};

}  // namespace ambe

// The serial line to the vocoder device: the port handle (an open terminal
// device in raw mode with a read time-out) and SerialManager, which owns the
// device path, the line mode and the handle.
//
//   auto ser = ambe::NewSerialManager("/dev/ttyUSB0", 460800);
//   if (auto err = ser->Open()) ...            // raw 8N1, exclusive, 50 ms reads
//   auto [n, err] = ser->Send(packetBytes);    // the whole packet, or an error
//   auto [m, rerr] = ser->Port->Read(buf);     // {0, none} after 50 ms of silence
//   (void)ser->Close();                        // waiting reads end at once
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"

namespace ambe {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OnePointFive, Two };

// The state an open gives the modem control lines.
struct ModemLines {
  bool RTS = false;
  bool DTR = false;
};

// LineMode is how a port is configured.
struct LineMode {
  int Speed = 0;     // bits per second; 0 means 9600
  int DataBits = 8;  // 5, 6, 7 or 8; 0 means 8
  ambe::Parity Parity = ambe::Parity::None;
  ambe::StopBits StopBits = ambe::StopBits::One;
  // Unset: the open leaves RTS and DTR as they are.
  std::optional<ModemLines> InitialModemLines;
};

// The kinds of failure the port reports itself. The error's text is the
// kind's text, followed by ": " and the cause's text when there is a cause.
// Callers recognise a closed port by the full text "Port has been closed".
enum class PortErrorKind {
  PortBusy,           // "Serial port busy"
  InvalidSerialPort,  // "Invalid serial port"
  PermissionDenied,   // "Permission denied"
  InvalidDataBits,    // "Port data bits invalid or not supported"
  InvalidParity,      // "Port parity invalid or not supported"
  InvalidStopBits,    // "Port stop bits invalid or not supported"
  InvalidTimeout,     // "Timeout value invalid or not supported"
  PortClosed,         // "Port has been closed"
};

std::string_view PortErrorText(PortErrorKind kind);

// NewPortError returns a fresh error of the given kind that wraps cause, if
// any.
base::Error NewPortError(PortErrorKind kind, const base::Error& cause = {});

// SerialDriver reaches a serial driver's own flags (TIOCGSERIAL and
// TIOCSSERIAL), where its low-latency switch lives. Each call returns 0 or
// an errno value: ENOTTY from a terminal without such a driver, such as a
// pseudo-terminal. The system's is the default; tests pass their own to see
// the requests, since no adapter is at hand.
struct SerialDriver {
  std::function<int(int fd, int& flags)> GetFlags;
  std::function<int(int fd, int flags)> SetFlags;
};
const SerialDriver& SystemSerialDriver();

// Read time-out value meaning "wait without limit".
inline constexpr std::chrono::nanoseconds NoTimeout{-1};

// PortHandle is an open terminal device. It opens once and closes once.
//
// Ownership: shared; the manager holds it in Port and readers keep copies.
// Thread safety: every method may be called from any thread. Several reads
// may run at once with writes and with Close.
//
// How reads and writes stay wakeable: the descriptor is non-blocking, so a
// read takes what the terminal holds at once and, when it holds nothing,
// waits in poll() on the device and on an eventfd that Close makes readable
// (a write that the device cannot take yet waits likewise): neither sleeps
// where Close cannot reach it. Reads take turns for their
// poll-and-read section (a turn that is waited for no longer than the
// read's own deadline).
class PortHandle : public base::Reader, public base::Writer {
 public:
  // Open opens path read-write (not as controlling terminal, without waiting
  // for carrier), makes it raw, applies mode, asks driver for low-latency
  // mode (silently going on without it), claims exclusive use, so that
  // unprivileged opens of the device fail until Close, and discards input
  // that waited from before the open. It also takes an advisory lock
  // (flock) on the device, before anything else, so that a second open
  // through this class fails until Close whoever makes it, root included.
  // The handle starts with no read time-out. Errors: "Serial port busy"
  // (EBUSY, or the lock held by another open),
  // "Permission denied" (EACCES), the system's error for other open
  // failures ("no such file or directory"), and after that "Invalid serial
  // port: " with a cause: "error getting term settings: ", "error setting
  // term settings: ", "error getting modem bits status: ", "error setting
  // modem bits status: ", "error configuring port: " or "error opening
  // signaling pipe: ", each followed by the inner error's text.
  [[nodiscard]] static base::Result<std::shared_ptr<PortHandle>> Open(
      const std::string& path, const LineMode& mode, const SerialDriver& driver = SystemSerialDriver());

  PortHandle(const PortHandle&) = delete;
  PortHandle& operator=(const PortHandle&) = delete;
  ~PortHandle() override;

  // SetReadTimeout applies to reads that start afterwards. Zero, positive
  // durations and NoTimeout are accepted; other negative values fail with
  // "Timeout value invalid or not supported".
  [[nodiscard]] base::Error SetReadTimeout(std::chrono::nanoseconds timeout) EXCLUDES(mu);

  // Read waits until the device has bytes, the read time-out (counted from
  // the call, signals do not extend it) has passed, or the handle is
  // closed. It returns up to buf.size() bytes; {0, no error} when the time
  // ran out. Fails with "Port has been closed" when the handle is or gets
  // closed, and also when the device has gone (the line was hung up, a read
  // gives EIO or zero bytes, or the wait reports a hang-up or error with no
  // bytes), so that no reader loops on a dead line. Other failures are the
  // system's errors.
  [[nodiscard]] base::IoResult Read(std::span<uint8_t> buf) override EXCLUDES(mu);

  // Write makes one write(2) of data that the device takes (again after
  // EINTR, and after a wait in poll while the device takes nothing) and
  // returns its count, which may be short, and the system's error. It
  // blocks while the device does not take bytes. Fails with "Port has been
  // closed" once the handle is closed, at once, and also when a Close
  // comes while it waits for the device to take bytes.
  [[nodiscard]] base::IoResult Write(std::span<const uint8_t> data) override;

  // Mode is the line mode the handle was opened with.
  const LineMode& Mode() const { return mode; }

  // Available returns how many bytes wait to be read: what the terminal
  // holds now (FIONREAD), or SIZE_MAX when the latest read filled its
  // buffer, since the device then sends faster than it is read and the
  // driver may hold more than the terminal shows. 0 when it cannot tell
  // (closed, or the device gone: the next read says why).
  size_t Available();

  // Sleep waits for d without reading, as the serial pump does while the
  // line carries the rest of a packet: bytes that arrive meanwhile do not
  // end it, which is its point. A Close ends it at once, as it ends a
  // read, and so does a hang-up of the line (an unplugged adapter, a
  // closed master side). Fails with "Port has been closed" when the handle
  // is or gets closed; a hang-up is left to the next read, which reports
  // it. A sleep takes the read turn, as a read does, and the read after a
  // whole sleep takes what the terminal holds before it waits. A negative
  // d is zero.
  [[nodiscard]] base::Error Sleep(std::chrono::nanoseconds d) EXCLUDES(mu);

  // WriteWithin is Write whose wait for the device to take bytes ends
  // after limit: it then fails with "the device took no bytes in time",
  // having written nothing. For writes that must not hold up their caller
  // for a device that takes nothing, such as the probe's.
  [[nodiscard]] base::IoResult WriteWithin(std::span<const uint8_t> data, std::chrono::nanoseconds limit);

  // WriteAll writes all of data, going on after short counts, and returns
  // the total. Callers of WriteAll take turns, so a packet's bytes never mix
  // with another WriteAll's, even when a write comes back short. A call
  // waiting for its turn fails with "Port has been closed" when the handle
  // is closed.
  [[nodiscard]] base::IoResult WriteAll(std::span<const uint8_t> data) EXCLUDES(writeMu);

  // Close gives up exclusive use and the lock and puts back the driver
  // flags that Open changed, at once, even while a write blocks; marks the
  // handle closed, wakes every waiting read and write (which fail with
  // "Port has been closed") and returns once every read in progress has
  // returned. It does not wait for
  // writes: the descriptor is released by whichever of Close or the last
  // write in progress leaves last. Returns close(2)'s error when Close
  // released it; a second Close returns no error at once.
  [[nodiscard]] base::Error Close() EXCLUDES(mu, writeMu);

  bool Closed() const EXCLUDES(mu);

  // Gone returns why the device went away, as a read or write of this handle
  // found it: "hang-up" or the system's error of a read or write (EIO,
  // ENXIO, ENODEV, EPIPE). No error while nothing says so, also
  // after Close.
  base::Error Gone() const EXCLUDES(mu);

 private:
  PortHandle(base::UniqueFd dev, base::UniqueFd wake, LineMode mode, SerialDriver driver,
             std::optional<int> savedFlags);

  void markGone(const base::Error& cause) EXCLUDES(mu);

  bool waitReadTurn(std::optional<std::chrono::steady_clock::time_point> deadline) REQUIRES(mu);
  template <typename Work>
  base::IoResult inReadTurn(std::optional<std::chrono::steady_clock::time_point> deadline, Work work) EXCLUDES(mu);
  base::IoResult pollAndRead(std::span<uint8_t> buf,
                             std::optional<std::chrono::steady_clock::time_point> deadline) EXCLUDES(mu);
  base::IoResult sleepUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu);
  base::IoResult writeUntil(std::span<const uint8_t> data,
                            std::optional<std::chrono::steady_clock::time_point> deadline) EXCLUDES(mu);

  base::SharedFd dev;   // the terminal; each system call on it runs inside a Use
  base::UniqueFd wake;  // eventfd, readable from Close on; lives as long as the handle
  const LineMode mode;
  const SerialDriver driver;
  const std::optional<int> savedFlags;  // the driver's flags before Open, to put back
  // The latest read filled its buffer. Written by the read that holds the
  // turn; Available reads it from outside the turn.
  std::atomic<bool> lastReadFull{false};
  bool slept = false;  // a sleep has just waited for bytes; owned by whoever holds the turn

  mutable base::Mutex mu;
  base::CondVar changed;  // closed, reading or readers changed
  bool closed GUARDED_BY(mu) = false;
  base::Error gone GUARDED_BY(mu);
  std::chrono::nanoseconds timeout GUARDED_BY(mu) = NoTimeout;
  int readers GUARDED_BY(mu) = 0;       // reads in progress
  bool reading GUARDED_BY(mu) = false;  // a read holds the poll-and-read turn

  // Writers have a lock of their own, so that the serial pump's reads and
  // the UDP pump's writes never wait for each other.
  base::Mutex writeMu;
  base::CondVar writeChanged;  // writing or writeClosed changed
  bool writing GUARDED_BY(writeMu) = false;      // a WriteAll holds the write turn
  bool writeClosed GUARDED_BY(writeMu) = false;  // closed, as the writers see it
};

// SerialManager owns the serial line: its path, its line mode (raw 8N1, no
// parity, one stop bit, the given speed) and, while open, its handle.
//
// Ownership: shared (NewSerialManager), since threads that outlive the main
// routine may hold it. Thread safety: every method may be called from any
// thread. Open and Close run one at a time (configMu, then rwMu); Send holds
// rwMu shared only to copy Port, so no lock is held during device I/O.
class SerialManager {
 public:
  // Port is the handle of the open device: null until the first successful
  // Open, then the latest handle (closed after Close). Written only by Open
  // under both locks; read it directly only while no Open can run.
  std::shared_ptr<PortHandle> Port;

  // Prepare works on a handle that has just been opened, before anyone else
  // may use it.
  using Prepare = std::function<void(PortHandle&)>;

  // Open opens the device with a 50 ms read time-out. Returns no error when
  // the device is open afterwards, also when it already was (the handle is
  // kept); otherwise PortHandle::Open's error, the manager left closed.
  // prepare, when given, runs on the new handle before the manager counts
  // as open: until it returns, Send fails as on a closed manager, so nothing
  // else reaches the device meanwhile. Close waits for it. When the handle
  // has been closed by then (by prepare or another thread), Open fails with
  // "Port has been closed" and the manager stays closed.
  [[nodiscard]] base::Error Open(const Prepare& prepare = {}) EXCLUDES(configMu, rwMu);

  // Close closes the handle (see PortHandle::Close) and returns its error;
  // on an error the manager stays open. No error when not open.
  [[nodiscard]] base::Error Close() EXCLUDES(configMu, rwMu);

  // Send writes all of data to the device (PortHandle::WriteAll) and
  // returns the count and error. When the manager is not open, or held, it
  // writes nothing and returns {0, base::ErrClosedPipe()}.
  [[nodiscard]] base::IoResult Send(std::span<const uint8_t> data) EXCLUDES(rwMu);

  // Hold takes the device out of service without closing it, for whoever
  // works on it alone meanwhile (the Reconnector, resetting a device that
  // has stopped answering): until Release, Send fails as on a closed
  // manager, while Open, Close and Handle work as usual.
  void Hold() EXCLUDES(rwMu);
  void Release() EXCLUDES(rwMu);

  // Handle returns the open handle, or none while the manager is closed.
  // Unlike Port, it may be read while another thread opens or closes.
  std::shared_ptr<PortHandle> Handle() const EXCLUDES(rwMu);

  const std::string& PortName() const { return portName; }

 private:
  friend std::shared_ptr<SerialManager> NewSerialManager(std::string portName, int baudRate);
  SerialManager(std::string portName, int baudRate);

  const std::string portName;

  // Open and Close run one at a time under configMu, and take rwMu after
  // it. rwMu guards Port as well, though Port carries no annotation: its
  // readers outside the manager read it without a lock, while no Open can
  // run, which the analysis cannot tell.
  base::Mutex configMu;
  LineMode config GUARDED_BY(configMu);

  mutable base::SharedMutex rwMu;
  bool isOpen GUARDED_BY(rwMu) = false;
  bool held GUARDED_BY(rwMu) = false;  // out of service: see Hold
};

// NewSerialManager returns a closed manager for the device at portName; it
// does not touch the device.
std::shared_ptr<SerialManager> NewSerialManager(std::string portName, int baudRate);

}  // namespace ambe

/*
 * Builds the port's error values and the SerialManager, which opens, closes and writes through a
 * shared PortHandle. Open and Close run one at a time under configMu and publish Port and isOpen
 * under rwMu. Send and Handle only copy the handle under a shared lock, so device I/O runs with no
 * lock held. Hold and Release flip a flag that makes Send refuse without touching the handle.
 */
#include "ambeserial.h"

#include <chrono>

namespace ambe {

std::string_view PortErrorText(PortErrorKind kind) {
  switch (kind) {
    case PortErrorKind::PortBusy: return "Serial port busy";
    case PortErrorKind::InvalidSerialPort: return "Invalid serial port";
    case PortErrorKind::PermissionDenied: return "Permission denied";
    case PortErrorKind::InvalidDataBits: return "Port data bits invalid or not supported";
    case PortErrorKind::InvalidParity: return "Port parity invalid or not supported";
    case PortErrorKind::InvalidStopBits: return "Port stop bits invalid or not supported";
    case PortErrorKind::InvalidTimeout: return "Timeout value invalid or not supported";
    case PortErrorKind::PortClosed: return "Port has been closed";
  }
  // Reached only for a value outside the listed kinds, since the switch returns for each of them.
  return "Unknown serial port error";
}

base::Error NewPortError(PortErrorKind kind, const base::Error& cause) {
  std::string text(PortErrorText(kind));
  // With no cause the text is the kind's alone, such as "Port has been closed", which callers
  // compare in full.
  if (!cause) return base::Error::New(std::move(text));
  text += ": ";
  text += cause.Text();
  return base::Error::Wrapping(std::move(text), cause);
}

SerialManager::SerialManager(std::string name, int baudRate) : portName(std::move(name)) {
  // The other fields keep their defaults (8 data bits, no parity, one stop bit), and a speed of 0
  // is later taken as 9600.
  config.Speed = baudRate;
}

std::shared_ptr<SerialManager> NewSerialManager(std::string portName, int baudRate) {
  // Plain new, because the constructor is private and make_shared could not reach it.
  return std::shared_ptr<SerialManager>(new SerialManager(std::move(portName), baudRate));
}

base::Error SerialManager::Open(const Prepare& prepare) {
  base::MutexLock configLock(configMu);
  {
    base::ReaderLock lock(rwMu);
    if (isOpen) return {};
  }
  // Only Open and Close change Port and isOpen, and configMu keeps them
  // apart, so the handle is made outside rwMu: Send fails at once meanwhile
  // instead of waiting for the open and prepare.
  auto [port, err] = PortHandle::Open(portName, config);
  if (err) return err;
  // The time-out is set before prepare runs and before the handle is published. On failure the new
  // handle is closed, so nothing stays open and the manager stays closed.
  if (auto terr = port->SetReadTimeout(std::chrono::milliseconds(50))) {
    (void)port->Close();
    return terr;
  }
  if (prepare) prepare(*port);
  // A handle closed meanwhile (a shutdown cut the preparation short) is no
  // open port.
  if (port->Closed()) return NewPortError(PortErrorKind::PortClosed);
  base::WriterLock lock(rwMu);
  Port = std::move(port);
  isOpen = true;
  return {};
}

base::Error SerialManager::Close() {
  base::MutexLock configLock(configMu);
  base::WriterLock lock(rwMu);
  if (!isOpen) return {};
  base::Error err = Port->Close();
  // A failed close leaves isOpen set: the manager counts as open and Handle still returns the
  // handle.
  if (!err) isOpen = false;
  return err;
}

base::IoResult SerialManager::Send(std::span<const uint8_t> data) {
  std::shared_ptr<PortHandle> port;
  {
    base::ReaderLock lock(rwMu);
    // A held manager answers exactly like a closed one, so callers cannot tell the two apart.
    if (!isOpen || held) return {0, base::ErrClosedPipe()};
    port = Port;
  }
  // The local copy keeps the handle alive if Close runs meanwhile; WriteAll then fails with "Port
  // has been closed" rather than using a released handle.
  return port->WriteAll(data);
}

void SerialManager::Hold() {
  base::WriterLock lock(rwMu);
  held = true;
}

void SerialManager::Release() {
  base::WriterLock lock(rwMu);
  held = false;
}

std::shared_ptr<PortHandle> SerialManager::Handle() const {
  base::ReaderLock lock(rwMu);
  // Port still names the handle after Close, so isOpen decides what callers get.
  return isOpen ? Port : nullptr;
}

}  // namespace ambe

#include "ambe/ambe.h"

#include "ambe/parser.h"
#include "base/log.h"

namespace ambe {
namespace {

// Both pumps stop on the end of their stream, or on a port that has been
// closed. Only the unwrapped errors count: a closed port met inside a packet
// is logged as a parse error, and the next scan meets it again.
bool InputEnded(const base::Error& err) {
  return err == base::ErrEOF() || err.Text() == PortErrorText(PortErrorKind::PortClosed);
}

// CutByLoss tells a parse error that only says the device went away in the
// middle of a packet: the reader is a port whose device has gone.
bool CutByLoss(base::Reader& reader, const base::Error& err) {
  auto* port = dynamic_cast<PortHandle*>(&reader);
  return port != nullptr && err.Unwrap() && err.Unwrap().Text() == PortErrorText(PortErrorKind::PortClosed) &&
         port->Gone();
}

}  // namespace

void ProcessSerialData(base::Reader& reader, udpserver::Server& server, PumpCounts* counts) {
  // Counts go nowhere when nobody asked for them.
  PumpCounts unused;
  PumpCounts& c = counts != nullptr ? *counts : unused;
  Parser parser = NewParser(reader);
  for (;;) {
    auto [packet, err] = parser.NextPacket();
    if (err) {
      if (InputEnded(err)) return;
      // A device with nothing to say is not worth a line every 5 seconds.
      if (err.Text() == base::ErrNoProgress().Text()) continue;
      if (CutByLoss(reader, err)) continue;
      c.SerialParseErrors.Add();
      base::Logf("Error parsing serial data: %v", err);
      continue;
    }
    c.FromDevice.Add();
    // A copy, so the receive loop may record newer clients while we send.
    std::optional<udpserver::UDPAddr> client = server.LastClient();
    if (!client) {
      c.NoClient.Add();
      continue;
    }
    if (base::Error serr = server.Send(EncodePacket(packet), client)) {
      c.ToClientsFailed.Add();
      base::Logf("Failed to send serial data to UDP: %v", serr);
      continue;
    }
    c.ToClients.Add();
  }
}

void ProcessUDPData(base::Reader& reader, SerialManager& ser, Reconnector* link, PumpCounts* counts) {
  PumpCounts unused;
  PumpCounts& c = counts != nullptr ? *counts : unused;
  Parser parser = NewParser(reader);
  for (;;) {
    auto [packet, err] = parser.NextPacket();
    if (err) {
      if (InputEnded(err)) return;
      c.UDPParseErrors.Add();
      base::Logf("Error parsing UDP data: %v", err);
      continue;
    }
    auto [n, serr] = ser.Send(EncodePacket(packet));
    if (!serr) {
      c.ToDevice.Add();
      continue;
    }
    if (link != nullptr && link->SendFailed(serr)) continue;
    c.ToDeviceFailed.Add();
    base::Logf("Failed to send raw data to serial: %v", serr);
  }
}

}  // namespace ambe

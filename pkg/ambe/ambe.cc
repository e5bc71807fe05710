#include "ambe/ambe.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "ambe/linepace.h"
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

void ProcessSerialData(base::Reader& reader, udpserver::Server& server, PumpCounts* counts, Reconnector* link) {
  // Counts go nowhere when nobody asked for them.
  PumpCounts unused;
  PumpCounts& c = counts != nullptr ? *counts : unused;
  std::optional<WatchedPort> watched;
  if (link != nullptr && link->AnswerTimeout().count() > 0) watched.emplace(reader, *link);
  Parser parser = NewParser(watched ? static_cast<base::Reader&>(*watched) : reader);
  // Once a packet's head is in, the pump sleeps through the time the line
  // needs for the rest, and takes it in one read, instead of waking for
  // every chunk of it (LinePace). The sleep is part of the wait for the
  // device's bytes, inside the waiting mark below, and the line time of
  // the longest packet bounds it, so the watchdog neither mistakes it for
  // a hang nor takes a hang for it.
  std::optional<LinePace> pace;
  if (auto* port = dynamic_cast<PortHandle*>(&reader)) {
    pace.emplace(*port);
    parser.OnPayloadWait([&pace](size_t missing) { pace->Wait(missing); });
  }
  // Packets leave in batches: those already whole in the parser's buffer
  // when one arrives go with it, in one system call, each still a datagram
  // of its own. A batch never waits for a packet that is not there yet.
  // The buffers are made once, so no packet costs an allocation.
  constexpr size_t kMaxBatch = 32;
  std::vector<uint8_t> wire;
  wire.reserve(kMaxBatch * (headSize + maxPayloadLength));
  std::array<size_t, kMaxBatch> ends;
  std::array<std::span<const uint8_t>, kMaxBatch> datagrams;
  for (;;) {
    wire.clear();
    c.SerialLive.Waiting();
    auto [n, err] = parser.NextInto(wire);
    c.SerialLive.Working();
    if (err) {
      if (InputEnded(err)) return;
      // A device with nothing to say is not worth a line every 5 seconds.
      if (err.Text() == base::ErrNoProgress().Text()) continue;
      if (CutByLoss(reader, err)) continue;
      c.SerialParseErrors.Add();
      base::LimitedLogf("Error parsing serial data: %v", err);
      continue;
    }
    size_t count = 0;
    ends[count++] = wire.size();
    // A whole packet in the buffer comes without reading, so without fail.
    while (count < kMaxBatch && parser.Ready() && !parser.NextInto(wire).err) ends[count++] = wire.size();
    c.FromDevice.Add(count);
    // A copy, so the receive loop may record newer clients while we send.
    std::optional<udpserver::UDPAddr> client = server.LastClient();
    if (!client) {
      c.NoClient.Add(count);
      continue;
    }
    for (size_t i = 0, at = 0; i < count; at = ends[i++]) datagrams[i] = {wire.data() + at, ends[i] - at};
    const size_t sent = server.SendEach({datagrams.data(), count}, client, [&c](size_t, const base::Error& serr) {
      c.ToClientsFailed.Add();
      base::LimitedLogf("Failed to send serial data to UDP: %v", serr);
    });
    c.ToClients.Add(sent);
  }
}

void ProcessUDPData(base::Reader& reader, SerialManager& ser, Reconnector* link, PumpCounts* counts,
                    SettingsMemory* memory) {
  PumpCounts unused;
  PumpCounts& c = counts != nullptr ? *counts : unused;
  Parser parser = NewParser(reader);
  // One buffer for every packet's wire form, made once.
  std::vector<uint8_t> wire;
  wire.reserve(headSize + maxPayloadLength);
  for (;;) {
    wire.clear();
    c.UDPLive.Waiting();
    auto [n, err] = parser.NextInto(wire);
    c.UDPLive.Working();
    if (err) {
      if (InputEnded(err)) return;
      c.UDPParseErrors.Add();
      base::LimitedLogf("Error parsing UDP data: %v", err);
      continue;
    }
    if (memory != nullptr) memory->Remember(wire);
    auto [written, serr] = ser.Send(wire);
    if (!serr) {
      c.ToDevice.Add();
      if (link != nullptr) link->Wrote();
      continue;
    }
    if (link != nullptr && link->SendFailed(serr)) continue;
    c.ToDeviceFailed.Add();
    base::LimitedLogf("Failed to send raw data to serial: %v", serr);
  }
}

}  // namespace ambe

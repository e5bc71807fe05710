// The two packet pumps of the bridge, one for each direction. Each frames
// its input with a Parser, so whatever lies between packets is dropped, a
// packet may arrive in pieces or several together, and each leaves whole and
// on its own. Neither changes, checks or answers a packet.
#pragma once

#include "ambe/ambeserial.h"
#include "ambe/reconnect.h"
#include "ambe/settings.h"
#include "base/counter.h"
#include "base/io.h"
#include "base/liveness.h"
#include "udpserver/udpserver.h"

namespace ambe {

// PumpCounts counts what the two pumps have done since the start. Each
// count is written by one pump only; any thread may read them.
struct PumpCounts {
  // The counters line's fields, in the order below.
  base::CounterSet Fields;
  // The UDP pump.
  base::Counter UDPParseErrors{Fields, "udp_parse_errors"};  // "Error parsing UDP data" lines
  base::Counter ToDevice{Fields, "packets_to_device"};       // packets written to the device
  // Writes that failed (not the drops while the device is away).
  base::Counter ToDeviceFailed{Fields, "device_write_errors"};
  // The serial pump.
  base::Counter FromDevice{Fields, "packets_from_device"};         // packets read from the device
  base::Counter SerialParseErrors{Fields, "serial_parse_errors"};  // "Error parsing serial data" lines
  base::Counter ToClients{Fields, "datagrams_out"};                // datagrams sent to the last client
  base::Counter ToClientsFailed{Fields, "send_errors"};            // sends that failed
  // Packets dropped: no client had sent anything yet.
  base::Counter NoClient{Fields, "no_client_dropped"};
  // How each pump shows that it lives: waiting while it waits for its next
  // packet, working while it hands one on.
  base::Liveness SerialLive;
  base::Liveness UDPLive;
};

// ProcessSerialData reads device packets from reader (the serial port
// handle) and sends each, as one datagram, to the server's last client; a
// packet that comes before any client has sent a datagram is dropped
// silently. It returns, silently, at the end of the stream or when the port
// reports "Port has been closed". A silent device (the no-progress error) is
// not reported, nor a packet cut short because the device went away (the
// loss has a line of its own); any other parse error is logged as "Error
// parsing serial data: %v" and a failed send as "Failed to send serial data
// to UDP: %v", and the pump goes on. Both lines go through the log's limit
// (base::LimitedLogf), since a noisy line repeats them without end. With
// link, and an answer time-out set there, the device is watched for
// silence (WatchedPort), and the pump returns when the link takes a silent
// device over for a reset. Reading a port (a PortHandle), the pump sleeps
// through the time the line needs for the rest of a packet once its head
// is in, and takes the rest in one read (LinePace); a close or a hang-up
// ends the sleep at once.
//
// Runs on a thread of its own, the only reader of reader while it runs.
void ProcessSerialData(base::Reader& reader, udpserver::Server& server, PumpCounts* counts = nullptr,
                       Reconnector* link = nullptr);

// ProcessUDPData reads device packets from reader (the reading end of the
// byte pipe that datagrams are written into) and writes each to the device
// with ser.Send. It returns, silently, at the end of the stream or on an
// error whose text is "Port has been closed". Any other parse error is
// logged as "Error parsing UDP data: %v" and a failed send as "Failed to
// send raw data to serial: %v", both under the log's limit, as any client
// can repeat them, and the pump goes on. With link, a send that finds the
// device gone, and every send while it is away or being reset, is handed to
// the link instead (Reconnector::SendFailed), which counts it without a
// line; and each packet written is counted there (Reconnector::Wrote), for
// the watch for silence. With memory, every packet taken is offered to it
// first, also one that is then dropped because the device is away, so that
// a setting sent meanwhile takes effect when the device returns.
//
// Runs on a thread of its own, the only reader of reader while it runs.
void ProcessUDPData(base::Reader& reader, SerialManager& ser, Reconnector* link = nullptr,
                    PumpCounts* counts = nullptr, SettingsMemory* memory = nullptr);

}  // namespace ambe

// Terminal settings of an open serial device, for PortHandle. Private to
// package ambe.
#pragma once

#include <termios.h>

#include <optional>

#include "ambe/ambeserial.h"
#include "base/error.h"
#include "base/result.h"

namespace ambe {

// MakeRaw switches the terminal fd to raw mode: no input or output
// processing, no echo or signals, receiver on, modem status ignored, no
// hardware flow control, reads that return as soon as one byte is there.
// Other bits keep the device's values. Errors: "error getting term
// settings: " or "error setting term settings: " followed by the system's
// error text.
base::Error MakeRaw(int fd);

// SetModemLines sets RTS and DTR as asked and leaves the other modem lines.
// Errors: "error getting modem bits status: " or "error setting modem bits
// status: " followed by the system's error text.
base::Error SetModemLines(int fd, const ModemLines& lines);

// FrameSettings puts the data bits, parity and stop bits of mode into t,
// and its speed when that is a standard rate (0 meaning 9600): the CBAUD
// bits and both speed fields get the rate's B constant. It returns true
// when the speed is not a standard rate, which leaves the CBAUD bits as
// they were. Errors: the port error kind of a refused data bits, parity or
// stop bits value. Pure: touches nothing but t.
base::Result<bool> FrameSettings(termios& t, const LineMode& mode);

// ApplyLineMode applies the data bits, parity, stop bits and speed of mode
// to the terminal fd: standard rates (and 0, meaning 9600) as their B
// constant, any other speed as an arbitrary rate. Errors: the port error
// kind of a refused data bits, parity or stop bits value (nothing is
// applied then), or the system's error of a failed request.
base::Error ApplyLineMode(int fd, const LineMode& mode);

// RequestLowLatency asks the serial driver of fd to pass every received byte
// on at once (ASYNC_LOW_LATENCY): USB-serial adapters otherwise hold input
// for up to 16 ms, more than a voice frame's whole budget. It returns the
// driver's flags from before, for RestoreSerialFlags at close, or none when
// nothing was changed: the driver has no such settings (a pseudo-terminal),
// refused them, or had the flag set already. Nothing here is an error: the
// line works either way, only later.
std::optional<int> RequestLowLatency(int fd, const SerialDriver& driver);

// RestoreSerialFlags puts back the flags that RequestLowLatency returned;
// a failure is ignored, the device may have gone.
void RestoreSerialFlags(int fd, int flags, const SerialDriver& driver);

}  // namespace ambe

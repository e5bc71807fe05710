// The USB device behind a serial port, and its reset. A USB-serial adapter
// that has stopped passing bytes often comes back only when the host resets
// it; the terminal's sysfs entry leads to the adapter, and the adapter's
// node under /dev/bus/usb takes the reset.
//
//   auto [node, err] = ambe::UsbDeviceNode("/dev/serial/by-id/usb-...");  // "/dev/bus/usb/001/004"
//   if (!err) err = ambe::ResetUsbDevice(node);
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace ambe {

// UsbPaths are where the walk looks: sysfs, and the USB device nodes. Tests
// point both into a scratch folder.
struct UsbPaths {
  std::string Sys = "/sys";
  std::string Nodes = "/dev/bus/usb";
};

// UsbDeviceNode returns the node (Nodes/BBB/DDD) of the USB device that the
// terminal device at path (symbolic links followed) belongs to. Errors: the
// system's when path is not there, "not a device" when it is no device
// node, and UsbDeviceNodeOf's.
base::Result<std::string> UsbDeviceNode(const std::string& path, const UsbPaths& paths = {});

// UsbDeviceNodeOf finds the node from the character device's numbers: it
// follows Sys/dev/char/MAJOR:MINOR to the device's directory and goes up
// through its parents to the first that is a USB device (it has busnum and
// devnum): the adapter, not one of its interfaces. Errors: "not a USB
// device" when there is no USB device above it (an on-board UART) or no
// entry at all (a pseudo-terminal); "broken sysfs entry for MAJOR:MINOR: "
// and the system's error when the entry leads nowhere; "unreadable busnum
// or devnum in DIR" for a USB device whose numbers cannot be read.
base::Result<std::string> UsbDeviceNodeOf(unsigned major, unsigned minor, const UsbPaths& paths);

// UsbResetter resets the USB device at its node; a seam, so that tests see
// the calls without an adapter.
using UsbResetter = std::function<base::Error(const std::string& node)>;

// ResetUsbDevice is the system's UsbResetter: USBDEVFS_RESET on the node,
// after which the adapter re-enumerates (its terminal usually goes away and
// comes back). Errors: "permission denied" when the node may not be opened
// for writing (its mode, or a service's device policy), otherwise the
// system's error of the open or the reset.
base::Error ResetUsbDevice(const std::string& node);

}  // namespace ambe

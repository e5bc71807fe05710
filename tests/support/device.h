// The device side of end-to-end tests: a pseudo-terminal whose master the
// test holds (it plays the vocoder), and reads and writes on a terminal with
// bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Bytes from hexadecimal text: "61 00 01 00 30".
Bytes Hex(std::string_view hex);

// Packet builds the wire form of one device packet.
Bytes Packet(uint8_t type, const Bytes& payload);

// Pty is a pseudo-terminal in raw mode. The test keeps the master; the
// program under test opens SlavePath(). The slave is not kept open by the
// test, so closing the master hangs the line up.
class Pty {
 public:
  static base::Result<std::unique_ptr<Pty>> Open();

  int Master() const { return master.Get(); }
  const std::string& SlavePath() const { return slavePath; }
  // CloseMaster hangs the line up, as an unplugged adapter would.
  void CloseMaster() { master.Reset(); }

 private:
  base::UniqueFd master;
  std::string slavePath;
};

// OpenRaw opens a terminal device read-write, in raw mode.
base::Result<base::UniqueFd> OpenRaw(const std::string& path);

// WriteBytes writes all of data to fd.
base::Error WriteBytes(int fd, const Bytes& data);

// ReadExactly reads n bytes from fd, or fails when timeout passes first.
base::Result<Bytes> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout);

// ReadPacket reads one whole packet (head, then payload) from fd. The first
// byte must be the start byte.
base::Result<Bytes> ReadPacket(int fd, std::chrono::milliseconds timeout);

// ReadAvailable reads whatever arrives until quiet has passed with nothing
// new (or max has passed in all).
Bytes ReadAvailable(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds max);

}  // namespace testsupport

// The device side of end-to-end tests: a pseudo-terminal whose master the
// test holds (it plays the vocoder), and reads and writes on a terminal with
// bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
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

// The longest payload a packet may declare; a start byte with a longer
// length is noise, and the search for the next one starts right behind it.
inline constexpr size_t kMaxPayload = 1020;

// PacketCutter finds whole packets in a stream that arrives in pieces, the
// way a reader of the stream would: bytes before a start byte are skipped, a
// start byte that declares more than kMaxPayload is skipped alone, a packet
// may span pieces, and a packet begun waits for the rest. It shares no code
// with the bridge's parser, so tests can use it as a model.
class PacketCutter {
 public:
  // Feed takes the next piece of the stream and returns the packets that it
  // completed, in order.
  std::vector<Bytes> Feed(std::span<const uint8_t> piece);
  // Pending is how many bytes of an unfinished packet wait for the rest.
  size_t Pending() const { return current.size(); }
  // Refused lists the lengths over kMaxPayload met so far, in order.
  const std::vector<size_t>& Refused() const { return refused; }

 private:
  Bytes current;  // the packet being collected, from its start byte on
  std::vector<size_t> refused;
};

// SplitWhole cuts a stream that must be whole packets back to back and
// nothing else. Errors name the first offence: "byte %d is %x, not a start
// byte" or "stream ends inside a packet that starts at byte %d"; the value
// then holds the packets before it.
base::Result<std::vector<Bytes>> SplitWhole(std::span<const uint8_t> stream);

// Pty is a pseudo-terminal pair. The test keeps the master and plays the
// device; the slave is closed at once and opened by path by the code under
// test, so closing the master hangs the line up, as an unplugged adapter
// would.
class Pty {
 public:
  Pty();
  bool Ok() const { return master && !path.empty(); }
  int Master() const { return master.Get(); }
  const std::string& Path() const { return path; }
  void CloseMaster() { master.Reset(); }

  // Read collects up to want bytes from the master, waiting at most limit.
  Bytes Read(size_t want, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Write writes all of b to the master.
  bool Write(const Bytes& b);

 private:
  base::UniqueFd master;
  std::string path;
};

// Exclusive reports whether the terminal at path is held in exclusive use:
// 1 or 0, or -1 when it cannot be asked (the path is no terminal, or gone).
int Exclusive(const std::string& path);

// OpenRaw opens a terminal device read-write, in raw mode (tools::MakeRaw).
// Errors: "open PATH: ..." and MakeRaw's.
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

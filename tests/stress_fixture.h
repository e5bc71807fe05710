// The fixture and packet makers that the stress tests share: a running
// bridge on a pseudo-terminal, loopback clients, and the packets and noise
// that the tests send through it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bridge.h"
#include "support/device.h"
#include "support/tempdir.h"
#include "support/udpclient.h"

namespace testsupport {

// The two start-up requests, which the device always receives first.
inline constexpr size_t kProbeBytes = 10;
// The largest packet, a speech frame: 4 bytes of head and 322 of payload.
inline constexpr size_t kSpeechSize = 326;

// Speech returns a packet of the largest size whose payload starts with n
// (4 bytes, high byte first) and goes on with bytes from rng, or with a
// fixed filler when rng is null.
Bytes Speech(uint32_t n, std::mt19937_64* rng = nullptr);
// Number reads n back from a packet that Speech made.
uint32_t Number(const Bytes& packet);

// Random returns n bytes from rng; without start bytes (0x61), when
// startBytes is false.
Bytes Random(std::mt19937_64& rng, size_t n, bool startBytes = true);

// Difference says where got first differs from want, or is empty when they
// are equal. Streams are too long to print whole.
std::string Difference(const Bytes& got, const Bytes& want);
// LineDifference says in which line two logs first differ, and how, or is
// empty when they are equal: a diff of logs this long would take more
// memory than the machine has.
std::string LineDifference(std::string_view got, std::string_view want);

// MemoryWatch samples a process's resident memory every millisecond on a
// thread of its own until Stop, and keeps the highest value seen.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid);
  ~MemoryWatch() { Stop(); }
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // Stop ends the sampling and returns the highest VmRSS seen, in bytes.
  size_t Stop();

 private:
  std::atomic<bool> stop{false};
  std::atomic<size_t> peak{0};
  std::thread sampler;
};

class StressTest : public TempDirTest {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.Ok()); }

  // Start starts the bridge on serialPath (the pty when empty), with env added to its environment,
  // and waits for its banner.
  void Start(std::vector<std::string> env = {});
  // Run starts a device that answers as answer does, then the bridge, and
  // waits until the device has the start-up requests.
  void Run(FakeDevice::Answer answer);
  // Client opens a loopback client of the family.
  UdpClient Client(int family = AF_INET);
  // Adopt makes c the client that the bridge sends the device's packets to.
  void Adopt(const UdpClient& c);

  pid_t Pid() { return bridge->Process().Pid(); }
  uint16_t Port() { return bridge->Port(); }
  std::string Log() { return MaskLogPrefixes(bridge->Process().Stderr()); }
  // Count counts the log's lines that contain text.
  size_t Count(const std::string& text);
  // LogWithout is Log without the lines that contain text.
  std::string LogWithout(const std::string& text);
  // Listening is the log line that every run of the bridge writes.
  std::string Listening();

  Pty pty;
  std::string serialPath;  // what the bridge opens; empty: the pty's own path
  std::unique_ptr<FakeDevice> device;
  std::unique_ptr<Bridge> bridge;
};

}  // namespace testsupport

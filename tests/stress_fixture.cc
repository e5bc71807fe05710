/*
 * Shared helpers for the stress tests: makers of numbered speech packets and noise, comparers that
 * report only the first difference in long streams or logs, a thread that samples memory, and the
 * fixture's steps. Run creates the fake device before starting the bridge, so the device is
 * already reading when the start-up requests arrive. Adopt must then bind a client before a test
 * reads device traffic. Count and LogWithout read the bridge's stderr afresh on each call.
 */
#include "stress_fixture.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "support/process.h"
#include "support/wait.h"

namespace testsupport {

using namespace std::chrono_literals;

Bytes Speech(uint32_t n, std::mt19937_64* rng) {
  Bytes payload(kSpeechSize - 4, 0x5a);
  if (rng != nullptr) payload = Random(*rng, payload.size());
  // The number goes into the first four payload bytes, high byte first, and Number reads packet
  // bytes 4 to 7 back: n = 0x01020304 gives payload bytes 01 02 03 04.
  for (int i = 0; i < 4; i++) payload[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return Packet(0x02, payload);
}

uint32_t Number(const Bytes& packet) {
  uint32_t n = 0;
  // A packet shorter than 8 bytes yields a number from only the bytes it has; an empty one yields
  // 0.
  for (size_t i = 4; i < 8 && i < packet.size(); i++) n = n << 8 | packet[i];
  return n;
}

Bytes Random(std::mt19937_64& rng, size_t n, bool startBytes) {
  Bytes out(n);
  uint64_t bits = 0;
  for (size_t i = 0; i < n; i++) {
    // One 64-bit draw supplies eight bytes, lowest byte first.
    if (i % 8 == 0) bits = rng();
    out[i] = static_cast<uint8_t>(bits >> (8 * (i % 8)));
    // Turning 0x61 into 0x60 keeps the length at n with no start byte, so 0x60 comes up twice as
    // often as other values.
    if (!startBytes && out[i] == 0x61) out[i] = 0x60;
  }
  return out;
}

std::string Difference(const Bytes& got, const Bytes& want) {
  // Both ranges are bounded, so when got is a prefix of want the first differing byte is reported
  // at got's length.
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return "";
  return base::Sprintf("got %d bytes, want %d; they first differ at byte %d", got.size(), want.size(),
                       static_cast<size_t>(g - got.begin()));
}

std::string LineDifference(std::string_view got, std::string_view want) {
  size_t line = 1;
  size_t at = 0;
  for (; at < got.size() && at < want.size() && got[at] == want[at]; at++) {
    if (got[at] == '\n') line++;
  }
  if (at == got.size() && at == want.size()) return "";
  auto lineAt = [&](std::string_view text) {
    // The search starts at the byte before at, so when at lands just after a newline the line it
    // begins is shown, not the one before; at 0 always means the first line.
    const size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = begin == std::string_view::npos || at == 0 ? 0 : begin + 1;
    // With no newline after from, find gives npos and substr clamps to the rest of the text.
    return std::string(text.substr(from, text.find('\n', from) - from));
  };
  return base::Sprintf("they first differ in line %d: got \"%s\", want \"%s\"", line, lineAt(got), lineAt(want));
}

MemoryWatch::MemoryWatch(pid_t pid)
    : sampler([this, pid] {
        while (!stop) {
          // A plain load then store is enough: only this thread writes peak, and Stop only reads
          // it.
          if (std::optional<Memory> m = ProcessMemory(pid)) peak = std::max(peak.load(), m->rss);
          std::this_thread::sleep_for(1ms);
        }
      }) {}

size_t MemoryWatch::Stop() {
  stop = true;
  // The joinable check lets Stop run twice, once from the test and once from the destructor,
  // returning the same peak both times.
  if (sampler.joinable()) sampler.join();
  return peak;
}

void StressTest::Start(std::vector<std::string> env) {
  // The devices here answer the probe at most: a bridge that watched them
  // for answers would reset them, by design, in the middle of the load.
  bridge = Bridge::Start(dir, {.serialPort = serialPath.empty() ? pty.Path() : serialPath,
                               .env = std::move(env),
                               .ambe = "answerTimeoutMs = 0\n"});
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stdout() << bridge->Process().Stderr();
}

void StressTest::Run(FakeDevice::Answer answer) {
  device = std::make_unique<FakeDevice>(pty.Master(), std::move(answer));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(device->WaitForBytes(kProbeBytes));
}

UdpClient StressTest::Client(int family) {
  std::optional<UdpClient> c = UdpClient::Open(family);
  EXPECT_TRUE(c);
  return std::move(*c);
}

void StressTest::Adopt(const UdpClient& c) {
  c.SendTo(Port(), Bytes{});
  // The device sends numbered markers until one reaches c. Those sent before
  // the bridge took c as its client went nowhere; all later ones reach c, so
  // the last one sent ends the exchange and leaves nothing behind.
  auto marker = [](uint16_t k) {
    return Packet(0x7e, {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)});
  };
  uint16_t n = 0;
  std::optional<Bytes> got;
  // Each try sends a marker numbered one higher and waits 20 ms for any datagram to reach c.
  ASSERT_TRUE(WaitUntil([&] {
    device->Send(marker(++n));
    got = c.Recv(20ms);
    return got.has_value();
  }));
  while (*got != marker(n)) {
    got = c.Recv();
    ASSERT_TRUE(got) << "marker " << n << " never came";
  }
}

size_t StressTest::Count(const std::string& text) {
  std::istringstream in(bridge->Process().Stderr());
  size_t n = 0;
  // The bool adds one per matching line, so a line holding text twice counts once; the raw stderr
  // is read, not the masked Log.
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

std::string StressTest::LogWithout(const std::string& text) {
  std::istringstream in(Log());
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) out += line + "\n";
  }
  return out;
}

std::string StressTest::Listening() {
  return base::Sprintf("<log> UDP server listening on port %d\n", Port());
}

}  // namespace testsupport

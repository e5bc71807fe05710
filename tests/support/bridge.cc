/*
 * Runs the fake device and the bridge process that the tests drive, and reads logs and /proc for
 * them. FakeDevice's reader thread polls the pty master and an eventfd, appends each read to
 * received under mu and wakes waiters, then cuts the stream into packets and writes any reply
 * through Send. Send takes the same mutex, so replies and test writes go out one at a time. Stop
 * signals the eventfd and joins, after which Received no longer grows. Bridge::Start fills in a
 * default program, port and config before launching, and Bridge::Stop signals the bridge and waits
 * up to 20 seconds.
 */
#include "bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/freeport.h"
#include "support/procstat.h"

namespace testsupport {

FakeDevice::FakeDevice(int m, Answer a)
    : master(m), answer(std::move(a)), stopFd(eventfd(0, EFD_CLOEXEC)), reader([this] { Run(); }) {}

FakeDevice::~FakeDevice() { Stop(); }

void FakeDevice::Stop() {
  if (!reader.joinable()) return;
  const uint64_t one = 1;
  (void)!write(stopFd.Get(), &one, sizeof one);
  reader.join();
}

void FakeDevice::Run() {
  PacketCutter cutter;
  uint8_t buf[4096];
  for (;;) {
    pollfd p[2] = {{master, POLLIN, 0}, {stopFd.Get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before reading, so data still waiting on the line is left unread once a stop
    // is requested.
    if (p[1].revents != 0) return;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      // No slave open (EIO): the bridge has not opened the line yet, or has
      // closed it. Wait a little rather than spin.
      if (poll(&p[1], 1, 5) > 0) return;
      continue;
    }
    {
      // This scope releases mu before Send is called below; Send locks mu itself, so holding it
      // here would deadlock the reader.
      std::lock_guard lock(mu);
      received.insert(received.end(), buf, buf + n);
      grew.notify_all();
    }
    for (const Bytes& packet : cutter.Feed({buf, static_cast<size_t>(n)})) {
      // With a null answer the device stays silent, but packets are still cut so a partial one
      // carries over to the next read.
      if (!answer) continue;
      Bytes reply = answer(packet);
      if (!reply.empty()) Send(reply);
    }
  }
}

Bytes FakeDevice::Received() const {
  std::lock_guard lock(mu);
  return received;
}

// Every call reframes the whole received stream from the start.
std::vector<Bytes> FakeDevice::Packets() const { return PacketCutter().Feed(Received()); }

bool FakeDevice::WaitForBytes(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu);
  // With a predicate, wait_for returns false only when the limit passes with fewer than n bytes
  // received.
  return grew.wait_for(lock, limit, [&] { return received.size() >= n; });
}

void FakeDevice::Send(const Bytes& bytes) {
  std::lock_guard lock(mu);
  EXPECT_FALSE(WriteBytes(master, bytes));
}

Bytes AnswerProbe(const Bytes& packet) {
  // Only these two exact packets get a reply; anything else gets an empty one, which Run's loop
  // does not send.
  if (packet == Hex("61 00 01 00 30")) return Hex("61 00 06 00 30 41 4d 42 45 00");  // "AMBE"
  if (packet == Hex("61 00 01 00 31")) return Hex("61 00 04 00 31 56 31 00");        // "V1"
  return {};
}

Bytes AnswerProbeAndEcho(const Bytes& packet) {
  Bytes probe = AnswerProbe(packet);
  return probe.empty() ? packet : probe;
}

uint16_t FreeUdpPort() {
  auto [port, err] = FindFreeUdpPort();
  EXPECT_FALSE(err) << "no free UDP port: " << err.Text();
  return port;
}

std::unique_ptr<Bridge> Bridge::Start(const TempDir& dir, const BridgeOptions& opts) {
  auto b = std::make_unique<Bridge>();
  BridgeOptions o = opts;
  // The config file is named after the port, so several bridges in one directory get separate
  // files.
  if (o.program.empty()) o.program = AMBE_BRIDGE_PATH;
  if (o.port == 0) o.port = FreeUdpPort();
  if (o.config.empty()) o.config = dir.Join(base::Sprintf("bridge-%d.ini", o.port));
  b->port = o.port;
  b->config = o.config;
  auto [child, err] = StartBridge(o);
  EXPECT_FALSE(err) << err.Text();
  // On failure a test failure is recorded and null is returned, so callers must check the pointer.
  if (err) return nullptr;
  b->child = std::move(child);
  return b;
}

bool Bridge::WaitReady(std::chrono::milliseconds limit) {
  // The receive loop logs its start on a thread of its own, which may come
  // after the banner.
  return !AwaitBanner(*child, limit) &&
         child->WaitForOutput(Stream::Stderr, "UDP server listening on port", limit);
}

ExitStatus Bridge::Stop(int sig) {
  // A failed signal fails the test, but Wait still runs so the child is reaped.
  EXPECT_FALSE(child->Signal(sig));
  auto [status, err] = child->Wait(std::chrono::seconds(20));
  EXPECT_FALSE(err) << err.Text();
  return status;
}

namespace {

// Lines cuts text into lines, each with its newline.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // For a last line without a newline, find gives npos and min clamps it to size minus 1: "a\nb"
    // gives "a\n", then "b".
    const size_t len = std::min(text.find('\n'), text.size() - 1) + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

}  // namespace

std::string WithHeldLines(std::string_view log, std::string_view want) {
  const std::vector<std::string_view> wanted = Lines(want);
  std::string out;
  size_t at = 0;  // the line of want that the next line of log stands for
  for (std::string_view line : Lines(log)) {
    unsigned long long n = 0;
    int textAt = 0;
    const std::string copy(line);
    // %n is set only if the whole prefix matched, so textAt > 0 confirms it. "<log> Suppressed 3
    // more lines like: X\n" becomes the next three wanted lines when wanted[at] is "<log> X\n" and
    // three remain; otherwise the line is copied unchanged.
    if (sscanf(copy.c_str(), "<log> Suppressed %llu more lines like: %n", &n, &textAt) == 1 && textAt > 0 &&
        at + n <= wanted.size() && wanted[at] == "<log> " + copy.substr(static_cast<size_t>(textAt))) {
      for (size_t i = 0; i < n; i++) out += wanted[at + i];
      at += n;
      continue;
    }
    out += line;
    // An ordinary line stands for exactly one wanted line, so the cursor moves by one.
    at++;
  }
  return out;
}

double ProcessCpuSeconds(pid_t pid) {
  auto [seconds, err] = CpuSeconds(pid);
  EXPECT_FALSE(err) << err.Text();
  return seconds;
}

double CpuShare(pid_t pid, std::chrono::milliseconds window) {
  const double before = ProcessCpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);  // the measuring window itself
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // CPU seconds per wall second: 0.05 is 5% of one CPU, and a busy multi-threaded process can
  // exceed 1.
  return (ProcessCpuSeconds(pid) - before) / seconds;
}

std::optional<Memory> ProcessMemory(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  auto [text, err] = ReadWholeFile(path);
  if (err) return std::nullopt;
  auto [rss, rerr] = StatusField(text, "VmRSS", path);
  auto [peak, perr] = StatusField(text, "VmHWM", path);
  if (rerr || perr) return std::nullopt;
  // /proc status gives these fields in kB, so multiplying by 1024 gives bytes.
  return Memory{static_cast<size_t>(rss) * 1024, static_cast<size_t>(peak) * 1024};
}

std::string Banner(uint16_t port, const std::string& device) {
  return base::Sprintf(
      "UDP Server started on port %d and serial port %s at 460800 baud\n"
      "Parsing packets from UDP to Serial only\n"
      "Press Ctrl+C to stop.\n",
      port, device);
}

}  // namespace testsupport

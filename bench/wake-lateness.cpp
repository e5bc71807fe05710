// wake-lateness: how late the serial pump's sleep through the line's time
// ends on this machine, and how soon a wait for bytes on a terminal
// returns: the figures behind the margin of LinePace (pkg/ambe/linepace.cc).
// Run by hand, on an otherwise idle machine:
//
//   wake-lateness [-n COUNT]
//
// Each figure is in microseconds, from COUNT tries (200 by default): the
// percentiles of how much later than asked PortHandle::Sleep returned, with
// the thread's default timer slack and with PreciseTimers; and of how long
// after a write to a pseudo-terminal's master a PortHandle::Read that waited
// for it returned.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ambe/ambeserial.h"
#include "ambe/linepace.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/log.h"
#include "command_line.h"
#include "raw_terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

const char kUsage[] = "Usage: wake-lateness [-n COUNT]\n";

// Row prints one line of percentiles of samples, in microseconds.
void Row(const std::string& name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  auto us = [](double v) { return static_cast<int64_t>(std::lround(v)); };
  base::WriteAll(1, base::Sprintf("| %s | %d | %d | %d | %d | %d |\n", name, us(at(0.1)), us(at(0.5)), us(at(0.9)),
                                  us(at(0.99)), us(samples.back())));
}

// SleepLateness sleeps count times for d on port, on a thread of its own
// (the timer slack is the thread's), and returns how late each sleep ended.
std::vector<double> SleepLateness(ambe::PortHandle& port, std::chrono::microseconds d, int count, bool precise) {
  std::vector<double> late;
  std::thread([&] {
    if (precise && !ambe::PreciseTimers()) base::Fatalf("wake-lateness: the timer slack was refused");
    for (int i = 0; i < count; i++) {
      const auto start = Clock::now();
      if (auto err = port.Sleep(d)) base::Fatalf("wake-lateness: sleep: %v", err);
      late.push_back(Micros(Clock::now() - start - d).count());
    }
  }).join();
  return late;
}

// ReadLatency has a writer write 16 bytes to master count times, a few
// milliseconds apart, while port waits for them in a read, and returns how
// long after each write began the read returned.
std::vector<double> ReadLatency(ambe::PortHandle& port, int master, int count) {
  std::vector<double> latency;
  std::atomic<int64_t> sentAt{0};
  std::thread writer([&] {
    std::mt19937 rng(1);
    const uint8_t bytes[16] = {};
    for (int i = 0; i < count; i++) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 2000));
      sentAt = Clock::now().time_since_epoch().count();
      base::WriteAll(master, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    }
  });
  uint8_t buf[64];
  for (size_t got = 0; got < static_cast<size_t>(count) * 16;) {
    auto [n, err] = port.Read(buf);
    if (err) base::Fatalf("wake-lateness: read: %v", err);
    const auto now = Clock::now().time_since_epoch().count();
    // A read that took the rest of a write it had already seen part of is
    // no wake-up's measure.
    if (got % 16 == 0) latency.push_back(Micros(std::chrono::nanoseconds(now - sentAt.load())).count());
    got += n;
  }
  writer.join();
  return latency;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags;
  int64_t count = 200;
  tools::MustDefine({flags.IntVar(&count, "n", 200, 10, 100000, "tries of each figure")});
  std::vector<std::string> rest;
  if (std::optional<int> status = tools::ParseCommandLine(flags, argc, argv, kUsage, rest)) return *status;

  auto [line, lerr] = tools::OpenDeviceLine();
  if (lerr) base::Fatalf("wake-lateness: %v", lerr);
  auto [port, err] = ambe::PortHandle::Open(line.path, ambe::LineMode{460800, 8, ambe::Parity::None, ambe::StopBits::One, std::nullopt});
  if (err) base::Fatalf("wake-lateness: open %s: %v", line.path, err);

  const int n = static_cast<int>(count);
  base::WriteAll(1, base::Sprintf("%d tries each; microseconds\n\n", n));
  base::WriteAll(1, "| what | p10 | p50 | p90 | p99 | max |\n| --- | --- | --- | --- | --- | --- |\n");
  for (bool precise : {false, true}) {
    for (int us : {500, 1000, 2000, 5000, 10000, 20000}) {
      Row(base::Sprintf("sleep of %d us ends late by, %s", us, precise ? "PreciseTimers" : "default slack"),
          SleepLateness(*port, std::chrono::microseconds(us), n, precise));
    }
  }
  Row("a read returns after the write began by", ReadLatency(*port, line.master.Get(), n));
  (void)port->Close();
  return 0;
}

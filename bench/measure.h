// One relay's share of a round, and the figures pooled over the rounds.
//
// A slice runs on a relay that has just started: a warm-up, the idle
// window, the closed-loop round trips (short packets, then speech frames),
// the windowed throughput run, and the peak memory reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "echo_client.h"
#include "processes.h"

namespace bench {

// Plan says how much to measure in all; each round does its share.
struct Plan {
  int rounds = 5;
  int warmup = 300;           // short round trips before measuring, per slice
  int roundTrips = 5000;      // per packet size, over all rounds
  uint64_t echoes = 100000;   // windowed run, over all rounds
  int window = 16;            // packets in flight in the windowed run
  double idleSeconds = 5;     // idle window, over all rounds
  std::chrono::milliseconds timeout{1000};  // give up on a packet after this

  // Share is round's part of total (rounds numbered from 0).
  uint64_t Share(uint64_t total, int round) const;
};

// Figures pools one relay's measurements over the rounds.
struct Figures {
  std::vector<int64_t> rttShort;   // closed-loop round trips, 4+13 bytes, ns
  std::vector<int64_t> rttSpeech;  // closed-loop round trips, 4+322 bytes, ns
  uint64_t rttLost = 0;            // closed-loop packets given up on
  uint64_t tputEchoes = 0;         // windowed run: packets echoed
  uint64_t tputLost = 0;           // windowed run: packets given up on
  double tputSeconds = 0;          // windowed run: time taken
  double tputCpu = 0;              // the relay's CPU seconds during the windowed runs
  int64_t peakRssKiB = 0;          // the largest VmHWM of any slice
  int64_t idleSwitches = 0;        // context switches in the idle windows
  double idleSeconds = 0;          // length of the idle windows
  double idleCpu = 0;              // the relay's CPU seconds in the idle windows
  int64_t idleOnCpuNs = 0;         // the same from the scheduler's finer count, ns
  Tally tally;                     // every reply of every slice, warm-up included
  int slices = 0;                  // slices that ran to the end
  std::vector<std::string> problems;  // slices that failed, relays that ended badly
};

// MeasureSlice measures round's share of plan on relay and adds it to into.
// Whatever was measured before a failure is kept. Errors: the client's
// (ErrInterrupted included), a relay that stopped answering, or /proc
// readings of a relay that has gone.
base::Error MeasureSlice(const Relay& relay, const Plan& plan, int round, Figures& into);

}  // namespace bench

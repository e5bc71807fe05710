// One subject's share of a round, and the figures pooled over the rounds.
//
// A slice runs on a relay that has just started (or on the device alone): a
// warm-up, the idle window, the closed-loop round trips (short packets, then
// speech frames), the run at a voice-like rate, the windowed throughput run,
// and the peak memory reading.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "echo_client.h"

namespace bench {

// Plan says how much to measure in all; each round does its share.
struct Plan {
  int rounds = 5;
  int warmup = 300;           // short round trips before measuring, per slice
  int roundTrips = 5000;      // per packet size, over all rounds
  uint64_t echoes = 100000;   // windowed run, over all rounds
  int window = 16;            // packets in flight in the windowed run
  double idleSeconds = 5;     // idle window, over all rounds
  double voiceSeconds = 5;    // run at a voice-like rate, over all rounds
  int voiceRate = 500;        // its packets a second (speech frames)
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
  double voiceSeconds = 0;         // length of the runs at a voice-like rate
  int64_t voiceOnCpuNs = 0;        // the subject's time on a CPU in them, ns
  Tally tally;                     // every reply of every slice, warm-up included
  int slices = 0;                  // slices that ran to the end
  std::vector<std::string> problems;  // slices that failed, relays that ended badly
};

// Percentile returns the nearest-rank p-th percentile (0 < p <= 100) of
// sorted, or 0 for an empty list.
int64_t Percentile(const std::vector<int64_t>& sorted, double p);

// Target is what a slice drives and watches.
struct Target {
  pid_t pid;              // the process whose costs are read: the relay, or the device alone
  uint16_t port;          // the relay's UDP port on 127.0.0.1; 0 for the device alone
  std::string terminal;   // for the device alone: its terminal, written to directly
};

// MeasureSlice measures round's share of plan on target and adds it to
// into. Whatever was measured before a failure is kept. Errors: the
// client's (ErrInterrupted included), a subject that stopped answering, or
// /proc readings of a process that has gone.
base::Error MeasureSlice(const Target& target, const Plan& plan, int round, Figures& into);

}  // namespace bench

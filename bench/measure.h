// One subject's share of a round, and the figures pooled over the rounds.
//
// A slice runs on a relay that has just started (or on the device alone): a
// warm-up, the idle window, the closed-loop round trips (short packets, then
// speech frames), the run at a voice-like rate, the windowed throughput run,
// and the peak memory reading. In the paced mode, where the device keeps a
// real line's pace, a slice is a warm-up and one run of open-loop traffic
// at a voice-like rate, with the subject's CPU time and wake-ups over it.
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

  // The paced mode: the echo device at a real line's pace, a client at a
  // voice-like rate, and nothing else measured.
  bool paced = false;
  int64_t baud = 460800;      // the line's speed
  int chunk = 62;             // bytes the device's adapter hands the host at a time
  int pacedRate = 200;        // packets a second, 4+13 and 4+322 bytes in turn
  double pacedSeconds = 40;   // of such traffic per subject, over all rounds

  // Share is round's part of total (rounds numbered from 0).
  uint64_t Share(uint64_t total, int round) const;
};

// PacedSlice is what one slice of the paced mode measured.
struct PacedSlice {
  std::vector<int64_t> rttShort;   // round trips of the 4+13-byte packets echoed, ns
  std::vector<int64_t> rttSpeech;  // and of the 4+322-byte ones
  uint64_t echoes = 0;             // packets echoed
  double cpu = 0;                  // the subject's CPU seconds over the run (/proc/PID/stat)
  int64_t switches = 0;            // its threads' context switches over the run
  double seconds = 0;              // the run's length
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
  std::vector<PacedSlice> paced;   // the paced mode's slices, one a round
  Tally tally;                     // every reply of every slice, warm-up included
  int slices = 0;                  // slices that ran to the end
  std::vector<std::string> problems;  // slices that failed, relays that ended badly
};

// PercentileOf is testsupport::Percentile of values in any order.
int64_t PercentileOf(std::vector<int64_t> values, double p);

// Target is what a slice drives and watches.
struct Target {
  pid_t pid;              // the process whose costs are read: the relay, or the device alone
  uint16_t port;          // the relay's UDP port on 127.0.0.1; 0 for the device alone
  std::string terminal;   // for the device alone: its terminal, written to directly
};

// MeasureSlice measures round's share of plan on target and adds it to
// into: the paced mode's run when plan.paced, else everything else. Whatever was measured before a failure is kept. Errors: the
// client's (ErrInterrupted included), a subject that stopped answering, or
// /proc readings of a process that has gone.
base::Error MeasureSlice(const Target& target, const Plan& plan, int round, Figures& into);

}  // namespace bench

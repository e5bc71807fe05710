// The signals of the programs around the bridge that wait in a loop (ambe-sim,
// the benchmark's echo device, floor relay and driver, the soak run): SIGINT
// and SIGTERM, which ask them to wind down in order and clean up after
// themselves, and any others a program takes (ambe-sim's unplug, replug and
// silence). They are blocked in every thread and read from one signalfd,
// which each program polls in the wait it already does, beside its own
// descriptors: no handler runs, no system call is cut short, and a signal
// that comes between a look at the state and the wait still ends the wait.
//
// The bridge's own main wait reads a signalfd of its own in the same way
// (main.cpp); it is product code and takes nothing from here.
//
// Thread safety: SignalFd, StopRequested, TakeArrived and StopWithin may be
// called from any thread once BlockSignals has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>


namespace tools {

// BlockSignals blocks SIGINT, SIGTERM and the signals in also in the
// calling thread, and so in every thread it starts from then on, opens the
// signalfd that reads them and ignores SIGPIPE (a write to a closed pipe
// then fails instead of ending the program). Call it once, on the main
// thread, before starting any thread. From then on SIGINT and SIGTERM no
// longer end the program by themselves. Should the system refuse (it has no
// reason to), the program ends with its error: it could not be stopped in
// order otherwise.
void BlockSignals(std::initializer_list<int> also = {});

// SignalFd is the signalfd: readable while a signal waits to be taken.
int SignalFd();

// StopRequested takes the signals that wait (without waiting) and tells
// whether SIGINT or SIGTERM has come; once it has, it stays so.
bool StopRequested();

// Arrived is a set of signals of BlockSignals' also that have come.
struct Arrived {
  uint64_t bits = 0;  // bit n: signal n
  bool Has(int sig) const { return (bits >> sig & 1) != 0; }
};

// TakeArrived takes the signals that wait (without waiting) and returns,
// all at once, those of BlockSignals' also that have come since the last
// TakeArrived: a program that looks at them in a fixed order then acts on
// what came before the look, never on part of it. Signals of the same kind
// that came close together count once, as the kernel keeps one of each
// pending.
Arrived TakeArrived();

// StopWithin waits at most d for SIGINT or SIGTERM, and tells whether one
// has come.
bool StopWithin(std::chrono::nanoseconds d);

}  // namespace tools

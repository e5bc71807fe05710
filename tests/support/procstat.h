// What /proc tells about another process: its CPU time, its threads'
// context switches and its peak resident memory.
//
// Every function reads the files afresh and may be called from any thread.
// Errors: the file could not be read (the process has gone) or did not
// have the expected field.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace testsupport {

// ReadWholeFile returns the whole content of the file at path, read to its
// end: /proc files have no size to go by. Errors: "open PATH: TEXT" or
// "read PATH: TEXT".
base::Result<std::string> ReadWholeFile(const std::string& path);

// StatusField returns the number after "name:" in the text of a /proc
// status file read from path (named in the error when the field is
// missing); for memory fields the number is in KiB.
base::Result<int64_t> StatusField(const std::string& text, std::string_view name, const std::string& path);

// CpuSeconds returns the user plus system time of the whole process (all its
// threads, also those that have ended) from /proc/PID/stat. The kernel
// counts it in clock ticks, so its resolution is 1/CLK_TCK (10 ms here).
base::Result<double> CpuSeconds(pid_t pid);

// ContextSwitches returns the voluntary plus involuntary context switches of
// the threads the process has now (/proc/PID/task/*/status). A thread that
// ends between two readings takes its count with it.
base::Result<int64_t> ContextSwitches(pid_t pid);

// VoluntarySwitchesByThread returns the voluntary context switches of each
// thread the process has now, by thread id: how often each has waited.
base::Result<std::map<pid_t, int64_t>> VoluntarySwitchesByThread(pid_t pid);

// OnCpuNs returns the time the threads the process has now have spent on
// a CPU, in nanoseconds (/proc/PID/task/*/schedstat): finer than
// CpuSeconds, for the idle window where a few ticks would round to zero.
base::Result<int64_t> OnCpuNs(pid_t pid);

// PeakRssKiB returns VmHWM from /proc/PID/status: the most resident memory
// the process has had, in KiB.
base::Result<int64_t> PeakRssKiB(pid_t pid);

// UdpPortBound tells whether some socket on this host is bound to the UDP
// port, over IPv4 or IPv6 (/proc/net/udp and /proc/net/udp6).
bool UdpPortBound(uint16_t port);

}  // namespace testsupport

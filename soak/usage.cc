/*
 * Reads a process's resident memory, thread count, descriptor count and CPU time from /proc, picks
 * a baseline sample outside the faults, and lists what grew between that baseline and the end.
 */
#include "usage.h"

#include <dirent.h>

#include <cerrno>

#include "base/format.h"
#include "support/procstat.h"

namespace soak {
namespace {

base::Result<int64_t> CountFds(pid_t pid) {
  const std::string dir = base::Sprintf("/proc/%d/fd", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {0, base::PathError("open", dir, errno)};
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    // Skips names beginning with a dot, which drops the "." and ".." entries.
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return {n, {}};
}

}  // namespace

base::Result<Usage> ReadUsage(pid_t pid, Nanos at) {
  const std::string path = base::Sprintf("/proc/%d/status", pid);
  auto [status, err] = testsupport::ReadWholeFile(path);
  if (err) return {{}, err};
  Usage u;
  u.at = at;
  auto [rss, rerr] = testsupport::StatusField(status, "VmRSS", path);
  auto [threads, terr] = testsupport::StatusField(status, "Threads", path);
  auto [fds, ferr] = CountFds(pid);
  auto [cpu, cerr] = testsupport::CpuSeconds(pid);
  // All four figures are read before any error is checked; the first failing one in the order
  // memory, threads, descriptors, CPU is returned, with an empty Usage.
  for (const base::Error& e : {rerr, terr, ferr, cerr}) {
    if (e) return {{}, e};
  }
  u.rssKiB = rss;
  u.threads = threads;
  u.fds = fds;
  u.cpuSeconds = cpu;
  return {u, {}};
}

std::vector<std::string> Growth(const Usage& baseline, const Usage& end) {
  std::vector<std::string> grew;
  // Growth of exactly kRssSlackKiB passes; descriptors and threads fail on any rise, and no figure
  // is reported for shrinking.
  if (end.rssKiB - baseline.rssKiB > kRssSlackKiB) {
    grew.push_back(base::Sprintf("resident memory grew by %d KiB (from %d to %d KiB), more than %d KiB",
                                 end.rssKiB - baseline.rssKiB, baseline.rssKiB, end.rssKiB, kRssSlackKiB));
  }
  if (end.fds > baseline.fds) {
    grew.push_back(base::Sprintf("open descriptors grew from %d to %d", baseline.fds, end.fds));
  }
  if (end.threads > baseline.threads) {
    grew.push_back(base::Sprintf("threads grew from %d to %d", baseline.threads, end.threads));
  }
  return grew;
}

std::optional<Usage> Baseline(const std::vector<Usage>& samples, Nanos after) {
  for (const Usage& u : samples) {
    // Returns the first match in the vector's order, which is the earliest only when the samples
    // are in time order.
    if (u.at >= after && !u.inFault) return u;
  }
  return std::nullopt;
}

}  // namespace soak

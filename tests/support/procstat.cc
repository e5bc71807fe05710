/*
 * Reads /proc files whole and pulls numbers out of them for tests that measure another process.
 * ReadWholeFile is the one reader. StatusField picks "name:" lines out of status files, and Fields
 * splits stat rows and socket-table rows on spaces. PerThread walks /proc/PID/task so that
 * ContextSwitches, VoluntarySwitchesByThread and OnCpuNs read one file per thread, and
 * SumOverThreads adds those values up. A thread that vanishes between the listing and the read is
 * skipped, but a file without the expected field stops the walk with an error.
 */
#include "support/procstat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/format.h"

namespace testsupport {
namespace {

// Splits on runs of spaces, and a newline also ends a field. For example, " a  b\nc" gives "a",
// "b", "c". Leading or repeated spaces never produce an empty field.
std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') j++;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    // j + 1 steps over the separator that stopped j. At the end of the text, i passes size() and
    // the loop ends.
    i = j + 1;
  }
  return out;
}

bool PortInTable(const std::string& path, uint16_t port) {
  auto [text, err] = ReadWholeFile(path);
  // A table that cannot be read counts as the port not being bound.
  if (err) return false;
  // Rows after the header give the local address as "HEXADDR:HEXPORT".
  size_t line = text.find('\n');
  // Each row runs from just after the previous newline, so the header row is never parsed. When no
  // newline follows, end is npos, and substr clamps the huge length to the rest of the text. line
  // then becomes npos and the loop stops.
  while (line != std::string::npos && line + 1 < text.size()) {
    size_t end = text.find('\n', line + 1);
    std::vector<std::string> f = Fields(std::string_view(text).substr(line + 1, end - line - 1));
    // f[1] is the local address, such as "0100007F:1F90". The hex after its last colon, 0x1F90 =
    // 8080, is compared with port. Rows with fewer than two fields, or with no colon, are passed
    // over.
    size_t colon = f.size() > 1 ? f[1].rfind(':') : std::string::npos;
    if (colon != std::string::npos && std::strtoul(f[1].c_str() + colon + 1, nullptr, 16) == port) return true;
    line = end;
  }
  return false;
}

using ThreadField = std::function<base::Result<int64_t>(const std::string& text, const std::string& path)>;

// PerThread reads with field from the file name of every thread the
// process has now, by thread id.
base::Result<std::map<pid_t, int64_t>> PerThread(pid_t pid, std::string_view name, const ThreadField& field) {
  std::string dir = base::Sprintf("/proc/%d/task", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {{}, base::PathError("open", dir, errno)};
  std::map<pid_t, int64_t> values;
  base::Error err;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    std::string path = dir + "/" + e->d_name + "/" + std::string(name);
    auto [text, rerr] = ReadWholeFile(path);
    if (rerr) continue;  // the thread ended after the listing
    auto [v, ferr] = field(text, path);
    if (ferr) {
      err = ferr;
      break;
    }
    // The key is the thread id, parsed from the directory name.
    values[static_cast<pid_t>(std::atoi(e->d_name))] = v;
  }
  closedir(d);
  if (err) return {{}, err};
  // An empty map is an error. This also covers every thread ending before its file could be read.
  if (values.empty()) return {{}, base::Errorf("%s: no threads", dir)};
  return {values, {}};
}

// SumOverThreads adds up what field reads from the file name of every
// thread the process has now.
base::Result<int64_t> SumOverThreads(pid_t pid, std::string_view name, const ThreadField& field) {
  auto [values, err] = PerThread(pid, name, field);
  if (err) return {0, err};
  int64_t total = 0;
  // Values are summed from the threads present at this moment only.
  for (const auto& [tid, v] : values) total += v;
  return {total, {}};
}

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {{}, base::PathError("open", path, errno)};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    // A read interrupted by a signal is retried. A zero-length read is the only sign of the end.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, base::PathError("read", path, errno)};
    if (n == 0) return {text, {}};
    text.append(buf, static_cast<size_t>(n));
  }
}

base::Result<int64_t> StatusField(const std::string& text, std::string_view name, const std::string& path) {
  std::string key = std::string(name) + ":";
  // Searching for "\n" + key matches only a field at the start of a line. So
  // "voluntary_ctxt_switches:" is not found inside "nonvoluntary_ctxt_switches:". A field on the
  // very first line is never found.
  size_t at = text.find("\n" + key);
  if (at == std::string::npos) return {0, base::Errorf("%s: no %s field", path, name)};
  // at + 1 steps over the newline. strtoll skips the tab after the colon and stops at a trailing "
  // kB".
  return {std::strtoll(text.c_str() + at + 1 + key.size(), nullptr, 10), {}};
}

base::Result<double> CpuSeconds(pid_t pid) {
  std::string path = base::Sprintf("/proc/%d/stat", pid);
  auto [text, err] = ReadWholeFile(path);
  if (err) return {0, err};
  // The command name in parentheses may hold spaces; the fields after the
  // last ")" start with the state, field 3.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, base::Errorf("%s: no command name", path)};
  std::vector<std::string> f = Fields(std::string_view(text).substr(close + 1));
  if (f.size() < 13) return {0, base::Errorf("%s: too few fields", path)};
  // After the ")", f[0] is the state (field 3), so f[11] and f[12] are fields 14 and 15: user and
  // system time in clock ticks.
  double ticks = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
  // For example, 250 ticks at a CLK_TCK of 100 give 2.5 seconds.
  return {ticks / static_cast<double>(sysconf(_SC_CLK_TCK)), {}};
}

base::Result<int64_t> ContextSwitches(pid_t pid) {
  // Either field missing fails the whole sum. The two counts are added per thread before
  // SumOverThreads totals them.
  return SumOverThreads(pid, "status", [](const std::string& text, const std::string& path) -> base::Result<int64_t> {
    auto [vol, verr] = StatusField(text, "voluntary_ctxt_switches", path);
    auto [inv, ierr] = StatusField(text, "nonvoluntary_ctxt_switches", path);
    if (verr || ierr) return {0, verr ? verr : ierr};
    return {vol + inv, {}};
  });
}

base::Result<std::map<pid_t, int64_t>> VoluntarySwitchesByThread(pid_t pid) {
  return PerThread(pid, "status", [](const std::string& text, const std::string& path) {
    return StatusField(text, "voluntary_ctxt_switches", path);
  });
}

base::Result<int64_t> OnCpuNs(pid_t pid) {
  return SumOverThreads(pid, "schedstat", [](const std::string& text, const std::string& path) -> base::Result<int64_t> {
    char* end = nullptr;
    // The first number in schedstat is the time on a CPU. If end equals the start of the text, no
    // digits were found.
    long long ns = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) return {0, base::Errorf("%s: no run time", path)};
    return {ns, {}};
  });
}

base::Result<int64_t> PeakRssKiB(pid_t pid) {
  std::string path = base::Sprintf("/proc/%d/status", pid);
  auto [text, err] = ReadWholeFile(path);
  if (err) return {0, err};
  return StatusField(text, "VmHWM", path);
}

bool UdpPortBound(uint16_t port) {
  // The port counts as bound if either table lists it.
  return PortInTable("/proc/net/udp", port) || PortInTable("/proc/net/udp6", port);
}

}  // namespace testsupport

/*
 * Reads /proc and the clock for the lines a long-run report prints about the host. The two /proc
 * readers fall back to a placeholder instead of failing.
 */
#include "support/hostinfo.h"

#include <time.h>

#include <thread>

#include "base/format.h"
#include "support/procstat.h"

namespace testsupport {

std::string MachineInfo() {
  auto [cpuinfo, err] = ReadWholeFile("/proc/cpuinfo");
  std::string model;
  // "model name\t: TEXT"
  const size_t at = err ? std::string::npos : cpuinfo.find("model name");
  const size_t colon = at == std::string::npos ? at : cpuinfo.find(": ", at);
  // Takes the text after the first "model name" colon up to the end of that line, so only the
  // first listed CPU's model is used.
  if (colon != std::string::npos) model = cpuinfo.substr(colon + 2, cpuinfo.find('\n', colon) - colon - 2);
  return base::Sprintf("%d cores, %s", std::thread::hardware_concurrency(), model.empty() ? "unknown CPU" : model);
}

std::string LoadAverage() {
  auto [text, err] = ReadWholeFile("/proc/loadavg");
  if (err) return "unknown";
  size_t end = 0;
  // Finds the third space, so "0.52 0.48 0.40 1/234 5678" gives "0.52 0.48 0.40"; with fewer
  // spaces, end becomes npos and substr keeps the whole text.
  for (int i = 0; i < 3 && end != std::string::npos; i++) end = text.find(' ', end + (i > 0 ? 1 : 0));
  return text.substr(0, end);
}

std::string LocalDate() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace testsupport

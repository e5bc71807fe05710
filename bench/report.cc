#include "report.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "support/procstat.h"

namespace bench {
namespace {

constexpr double kNone = std::nan("");

std::string Fixed(double v, int digits) {
  if (std::isnan(v)) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// One line of the table. value reads the figure from a relay's results;
// verdict, when set, judges the bridge's figure (against the floor's and
// socat's) and returns whether it meets its target.
struct Row {
  std::string label;
  int digits;
  bool ratio;
  std::function<double(const Figures&)> value;
  std::string target;
  // Returns none when the figures it needs are missing.
  std::function<std::optional<bool>(double bridge, double floor, double socat)> verdict;
};

bool Known(double v) { return !std::isnan(v); }

double Micros(const std::vector<int64_t>& rtts, double p) {
  if (rtts.empty()) return kNone;
  std::vector<int64_t> sorted = rtts;
  std::sort(sorted.begin(), sorted.end());
  return static_cast<double>(Percentile(sorted, p)) / 1000.0;
}

std::optional<bool> AtMost(double bridge, double floor, double limit) {
  if (!Known(floor) || floor <= 0) return std::nullopt;
  return bridge / floor <= limit;
}

std::vector<Row> RoundTripRows(const std::string& size, std::vector<int64_t> Figures::*rtts) {
  auto at = [rtts](double p) { return [rtts, p](const Figures& f) { return Micros(f.*rtts, p); }; };
  auto within = [](double limit) {
    return [limit](double b, double f, double) { return AtMost(b, f, limit); };
  };
  return {
      {"round trip " + size + ", min (µs)", 1, true, at(0), "", nullptr},
      {"round trip " + size + ", p50 (µs)", 1, true, at(50), "≤ 1.15x floor", within(1.15)},
      {"round trip " + size + ", p90 (µs)", 1, true, at(90), "", nullptr},
      {"round trip " + size + ", p99 (µs)", 1, true, at(99), "≤ 1.5x floor", within(1.5)},
  };
}

std::vector<Row> Rows(const Plan& plan) {
  std::vector<Row> rows = RoundTripRows("4+13 B", &Figures::rttShort);
  for (Row& r : RoundTripRows("4+322 B", &Figures::rttSpeech)) rows.push_back(std::move(r));
  auto perSecond = [](double n, double s) { return s > 0 ? n / s : kNone; };
  rows.push_back({"round trips given up on", 0, false, [](const Figures& f) { return double(f.rttLost); }, "", nullptr});
  rows.push_back({base::Sprintf("throughput, %d in flight (echoes/s)", plan.window), 0, true,
                  [perSecond](const Figures& f) { return perSecond(double(f.tputEchoes), f.tputSeconds); },
                  "≥ 0.6x floor, > socat", [](double b, double f, double s) -> std::optional<bool> {
                    if (!Known(f) || f <= 0 || !Known(s)) return std::nullopt;
                    return b / f >= 0.6 && b > s;
                  }});
  rows.push_back({"CPU per 100,000 echoes (ms)", 1, true,
                  [](const Figures& f) { return f.tputEchoes > 0 ? f.tputCpu * 1e8 / double(f.tputEchoes) : kNone; },
                  "≤ 2x floor", [](double b, double f, double) { return AtMost(b, f, 2); }});
  rows.push_back({"peak resident memory (KiB)", 0, true,
                  [](const Figures& f) { return f.slices > 0 ? double(f.peakRssKiB) : kNone; }, "< 6144 KiB",
                  [](double b, double, double) -> std::optional<bool> { return b < 6144; }});
  const std::string idle = base::Sprintf(" over %s s", Fixed(plan.idleSeconds, 0));
  rows.push_back({"idle: context switches per second" + idle, 1, true,
                  [perSecond](const Figures& f) { return perSecond(double(f.idleSwitches), f.idleSeconds); },
                  "about 20 (≤ 22)", [](double b, double, double) -> std::optional<bool> { return b <= 22; }});
  rows.push_back({"idle: CPU time" + idle + " (ms)", 0, true,
                  [](const Figures& f) { return f.idleSeconds > 0 ? f.idleCpu * 1e3 : kNone; }, "", nullptr});
  rows.push_back({"idle: time on a CPU" + idle + " (µs, scheduler's count)", 0, true,
                  [](const Figures& f) { return f.idleSeconds > 0 ? double(f.idleOnCpuNs) / 1e3 : kNone; }, "",
                  nullptr});
  return rows;
}

struct Columns {
  const Figures* bridge = nullptr;
  const Figures* floor = nullptr;
  const Figures* socat = nullptr;
};

double ValueOf(const Row& row, const Figures* f) { return f == nullptr ? kNone : row.value(*f); }

std::string Ratio(double v, double floor) {
  if (std::isnan(v) || std::isnan(floor) || floor == 0) return "n/a";
  return Fixed(v / floor, 2) + "x";
}

std::string RenderRow(const Row& row, const Columns& c) {
  double b = ValueOf(row, c.bridge), f = ValueOf(row, c.floor), s = ValueOf(row, c.socat);
  std::string verdict;
  if (row.verdict && Known(b)) {
    if (std::optional<bool> met = row.verdict(b, f, s)) verdict = *met ? "met" : "MISSED";
  }
  return base::Sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.label, Fixed(b, row.digits),
                       Fixed(f, row.digits), Fixed(s, row.digits), row.ratio ? Ratio(b, f) : "",
                       row.ratio ? Ratio(s, f) : "", row.target, verdict);
}

std::string Count(const Figures* f, const std::function<std::string(const Tally&)>& fn) {
  return f == nullptr ? "n/a" : fn(f->tally);
}

// ReplyRows shows what came back: every reply datagram judged on its own,
// and the echoes found in the byte stream.
std::string ReplyRows(const Columns& c) {
  auto whole = [](const Tally& t) { return base::Sprintf("%d of %d", t.whole, t.datagrams); };
  auto faults = [](const Tally& t) {
    return base::Sprintf("%d / %d / %d / %d / %d", t.lost, t.late, t.duplicates, t.garbled, t.strayBytes);
  };
  std::string wholeVerdict;
  if (c.bridge != nullptr && c.bridge->tally.datagrams > 0) {
    wholeVerdict = c.bridge->tally.whole == c.bridge->tally.datagrams ? "met" : "MISSED";
  }
  std::string faultVerdict;
  if (c.bridge != nullptr) {
    const Tally& t = c.bridge->tally;
    faultVerdict = t.lost + t.duplicates + t.garbled + t.strayBytes == 0 ? "met" : "MISSED";
  }
  return base::Sprintf("| reply datagrams holding one whole packet, as sent | %s | %s | %s |  |  | all | %s |\n",
                       Count(c.bridge, whole), Count(c.floor, whole), Count(c.socat, whole), wholeVerdict) +
         base::Sprintf("| packets lost / late / duplicated / garbled / stray bytes | %s | %s | %s |  |  | none | %s |\n",
                       Count(c.bridge, faults), Count(c.floor, faults), Count(c.socat, faults), faultVerdict);
}

std::string Table(const Plan& plan, const Columns& c) {
  std::string out =
      "| figure | ambe-bridge | floor | socat | bridge / floor | socat / floor | target (bridge) | verdict |\n"
      "| --- | ---: | ---: | ---: | ---: | ---: | --- | --- |\n";
  for (const Row& row : Rows(plan)) out += RenderRow(row, c);
  return out + ReplyRows(c);
}

std::string Problems(const std::vector<RelayResult>& results) {
  std::string out;
  for (const RelayResult& r : results) {
    for (const std::string& p : r.figures.problems) out += base::Sprintf("- %s: %s\n", RelayName(r.kind), p);
  }
  return out.empty() ? "None.\n" : out;
}

std::string Notes(const RunInfo& info, const std::vector<RelayResult>& results) {
  const Plan& p = info.plan;
  std::string slices, order;
  for (const RelayResult& r : results) {
    order += (order.empty() ? "" : ", ") + std::string(RelayName(r.kind));
    slices += base::Sprintf("%s%s %d of %d", slices.empty() ? "" : ", ", RelayName(r.kind), r.figures.slices, p.rounds);
  }
  return base::Sprintf(
      "## How it was measured\n\n"
      "- One `ambe-sim --echo` for the whole run; the relays take turns on its device, interleaved in %d rounds "
      "(%s, then again); each round starts the relay, measures its share and stops it. "
      "Slices completed: %s.\n"
      "- Each slice: %d warm-up round trips; an idle window (%s s in all per relay, no traffic); "
      "closed-loop round trips with one packet in flight (%d per size in all); a windowed run with %d packets "
      "in flight (%d echoes in all). A packet with no echo after %d ms is given up on and counted.\n"
      "- CPU time is user + system from /proc/PID/stat, counted by the kernel in ticks of %s ms. Context "
      "switches are voluntary + involuntary of all the relay's threads (/proc/PID/task/*/status). Peak "
      "resident memory is the largest VmHWM seen at the end of a slice.\n"
      "- Every reply datagram is checked on its own (start byte, length field equal to its size less 4, bytes "
      "equal to the packet sent); echoes are also found in the byte stream of all replies, which is how "
      "floor and socat, which send whatever one read of the device gave, are counted.\n"
      "- socat: `%s` (%s).\n"
      "- Load average %s before, %s after. This machine may be shared with other work, which makes the "
      "figures noisy (the tails most); compare the ratios, which come from the same run.\n\n"
      "## Problems\n\n%s",
      p.rounds, order, slices, p.warmup, Fixed(p.idleSeconds, 1), p.roundTrips, p.window, p.echoes,
      static_cast<int64_t>(p.timeout.count()), Fixed(1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)), 0),
      info.socatForm, info.socatVersion, info.loadBefore, info.loadAfter, Problems(results));
}

std::string FirstLineWith(const std::string& text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t colon = text.find(':', at);
  size_t end = text.find('\n', at);
  if (colon == std::string::npos || colon > end) return "";
  std::string v = text.substr(colon + 1, end - colon - 1);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

std::string ReadSmallFile(const char* path) {
  auto [text, err] = testsupport::ReadWholeFile(path);
  return err ? "" : text;
}

}  // namespace

int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string RenderResults(const RunInfo& info, std::vector<RelayResult> results) {
  Columns c;
  for (const RelayResult& r : results) {
    const Figures* f = &r.figures;
    (r.kind == RelayKind::Bridge ? c.bridge : r.kind == RelayKind::Floor ? c.floor : c.socat) = f;
  }
  std::string head = base::Sprintf("# ambe-bridge benchmark\n\n- Date: %s\n- Machine: %s\n- Commit: %s\n\n",
                                   info.date, info.machine, info.commit.empty() ? "unknown" : info.commit);
  return head + Table(info.plan, c) + "\n" + Notes(info, results);
}

std::string MachineInfo() {
  std::string model = FirstLineWith(ReadSmallFile("/proc/cpuinfo"), "model name");
  return base::Sprintf("%d cores, %s", std::thread::hardware_concurrency(), model.empty() ? "unknown CPU" : model);
}

std::string LoadAverage() {
  std::string text = ReadSmallFile("/proc/loadavg");
  size_t end = 0;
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

base::Error WriteResults(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  base::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::PathError("open", tmp, errno);
  base::Error err = base::WriteFull(fd.Get(), text);
  if (base::Error cerr = fd.Close(); !err) err = cerr;
  if (!err && rename(tmp.c_str(), path.c_str()) < 0) err = base::PathError("rename", tmp, errno);
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace bench

#include "chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "support/percentile.h"
#include "support/render.h"

namespace soak {
namespace {

using namespace testsupport;  // the pieces of the drawing (support/render.h), and Percentile

constexpr double kWidth = 960, kHeight = 640;
constexpr double kLeft = 80, kRight = 24;
constexpr double kPlotWidth = kWidth - kLeft - kRight;

// A plot area: its top and height on the page, and the values its y axis
// spans.
struct Panel {
  double top, height;
  double lo, hi;
  double Y(double v) const { return top + height - (std::clamp(v, lo, hi) - lo) / (hi - lo) * height; }
};

// TimeStep is the spacing of the time axis's ticks, in seconds.
double TimeStep(double seconds) {
  for (double step : {5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1200.0, 1800.0, 3600.0}) {
    if (seconds / step <= 12) return step;
  }
  return 7200;
}

std::string TimeLabel(double s, double step) {
  if (step >= 60) return Fixed(s / 60, 0) + " min";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  return buf;
}

class Page {
 public:
  explicit Page(double seconds) : seconds(std::max(seconds, 1.0)) {}

  double X(double s) const { return kLeft + std::clamp(s, 0.0, seconds) / seconds * kPlotWidth; }

  // Axes draws the panel's frame, grid, tick labels and axis titles.
  void Axes(const Panel& p, double yStep, int yDigits, const std::string& yTitle) {
    for (double v = std::ceil(p.lo / yStep) * yStep; v <= p.hi + yStep / 1000; v += yStep) {
      svg += SvgLine(kLeft, p.Y(v), kLeft + kPlotWidth, p.Y(v), "stroke=\"#e4e4e4\"");
      svg += SvgText(kLeft - 6, p.Y(v) + 4, "end", Fixed(v, yDigits));
    }
    const double step = TimeStep(seconds);
    for (double s = 0; s <= seconds + 0.001; s += step) {
      svg += SvgLine(X(s), p.top, X(s), p.top + p.height, "stroke=\"#e4e4e4\"");
      svg += SvgText(X(s), p.top + p.height + 16, "middle", TimeLabel(s, step));
    }
    svg += SvgRect(kLeft, p.top, kPlotWidth, p.height, "fill=\"none\" stroke=\"#555\"");
    svg += SvgText(kLeft + kPlotWidth / 2, p.top + p.height + 32, "middle", "time since the start of the run");
    const double midY = p.top + p.height / 2;
    svg += SvgText(22, midY, "middle", yTitle, "transform=\"rotate(-90 22 " + Fixed(midY) + ")\"");
  }

  // Shade greys the windows; with marks, each gets its letter at the top.
  void Shade(const Panel& p, const std::vector<Window>& windows, const std::vector<char>& marks = {}) {
    for (size_t i = 0; i < windows.size(); i++) {
      const Window& w = windows[i];
      const double x1 = X(static_cast<double>(w.from) / kSecond), x2 = X(static_cast<double>(w.to) / kSecond);
      svg += SvgRect(x1, p.top, std::max(x2 - x1, 1.0), p.height, "fill=\"#dcdcdc\"");
      if (i < marks.size()) {
        svg += SvgText((x1 + x2) / 2, p.top + 12, "middle", std::string(1, marks[i]),
                       "font-weight=\"bold\" fill=\"#444\"");
      }
    }
  }

  // Series draws a line through the points (seconds, value); a missing
  // value (NaN) breaks it.
  void Series(const Panel& p, const std::vector<std::pair<double, double>>& points, const char* color,
              double width) {
    std::string d;
    bool open = false;
    for (const auto& [s, v] : points) {
      if (std::isnan(v)) {
        open = false;
        continue;
      }
      d += (open ? " L" : " M") + Fixed(X(s)) + " " + Fixed(p.Y(v));
      open = true;
    }
    if (d.empty()) return;
    svg += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + color + "\" stroke-width=\"" + Fixed(width) +
           "\" stroke-linejoin=\"round\"/>\n";
  }

  // Legend writes one row of keys above a panel, left to right.
  void Legend(double y, const std::vector<std::pair<std::string, std::string>>& keys) {
    double x = kLeft;
    for (const auto& [style, label] : keys) {
      if (style.starts_with("tri:")) {
        svg += "<path d=\"M" + Fixed(x + 9) + " " + Fixed(y - 10) + " l-5 9 h10 z\" fill=\"" + style.substr(4) + "\"/>\n";
      } else if (style.starts_with("rect:")) {
        svg += "<rect x=\"" + Fixed(x) + "\" y=\"" + Fixed(y - 9) + "\" width=\"18\" height=\"10\" fill=\"" +
               style.substr(5) + "\"/>\n";
      } else {
        svg += SvgLine(x, y - 4, x + 18, y - 4, style);
      }
      svg += SvgText(x + 24, y, "start", label);
      x += 24 + 6.6 * static_cast<double>(label.size()) + 16;
    }
  }

  std::string svg;
  double seconds;
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void RoundTrips(Page& page, const ChartInput& in, const Panel& frame) {
  std::vector<int64_t> p99s;
  int64_t highestP99 = 0, highestMax = 0;
  for (const SecondStats& s : in.rtt) {
    if (s.count == 0) continue;
    p99s.push_back(s.p99);
    highestP99 = std::max(highestP99, s.p99);
    highestMax = std::max(highestMax, s.max);
  }
  std::ranges::sort(p99s);
  // The scale follows the usual seconds' p99 (and shows the lateness line):
  // a few seconds in which the host stalled everything would flatten the
  // rest of the run, so what rises above the top is drawn at it and named.
  Panel p = frame;
  p.lo = 0;
  const double want = std::max(Ms(kLateAfter) * 1.25, Ms(Percentile(p99s, 95)) * 1.3);
  const double step = Ladder(want / 6, true);
  p.hi = std::ceil(want / step) * step;
  page.Shade(p, in.faults, in.marks);
  page.Axes(p, step, step < 1 ? 1 : 0, "round trip (ms)");
  page.svg += SvgLine(kLeft, p.Y(Ms(kLateAfter)), kLeft + kPlotWidth, p.Y(Ms(kLateAfter)),
                   "stroke=\"#b00\" stroke-dasharray=\"6 4\"");
  auto series = [&in](const std::function<int64_t(const SecondStats&)>& f) {
    std::vector<std::pair<double, double>> pts;
    for (size_t i = 0; i < in.rtt.size(); i++) {
      pts.emplace_back(static_cast<double>(i) + 0.5, in.rtt[i].count == 0 ? std::nan("") : Ms(f(in.rtt[i])));
    }
    return pts;
  };
  // The moments the host held up the soak's driver too: a spike there says
  // more about the host than about the bridge.
  for (Nanos t : in.stalls) {
    const double x = page.X(static_cast<double>(t) / kSecond), y = p.top + p.height;
    page.svg += "<path d=\"M" + Fixed(x) + " " + Fixed(y) + " l-4 7 h8 z\" fill=\"#777\"/>\n";
  }
  page.Series(p, series([](const SecondStats& s) { return s.max; }), "#f2a33a", 1);
  page.Series(p, series([](const SecondStats& s) { return s.p99; }), "#d62728", 1.4);
  page.Series(p, series([](const SecondStats& s) { return s.p50; }), "#1f5fbf", 1.6);
  if (Ms(highestMax) > p.hi) {
    page.svg += SvgText(kLeft + kPlotWidth - 6, p.top + 14, "end",
                        "cut at the top: highest p99 " + Fixed(Ms(highestP99)) + " ms, highest max " +
                            Fixed(Ms(highestMax)) + " ms",
                        "fill=\"#555\"");
  }
  page.Legend(p.top - 10, {{"stroke=\"#1f5fbf\" stroke-width=\"2\"", "p50 per second"},
                           {"stroke=\"#d62728\" stroke-width=\"2\"", "p99 per second"},
                           {"stroke=\"#f2a33a\" stroke-width=\"2\"", "max per second"},
                           {"stroke=\"#b00\" stroke-dasharray=\"6 4\"", "late: 20 ms"},
                           {"rect:#dcdcdc", "fault windows"},
                           {"tri:#777", "driver held up by the host"}});
  page.svg += SvgText(kLeft, p.top + p.height + 48, "start",
                      "U unplug, S silent (reset packet cures), R silent (a reopen cures), F device reset, "
                      "N noise, G garbage client, X stranger",
                      "fill=\"#555\"");
}

void Memory(Page& page, const ChartInput& in, const Panel& frame) {
  auto mib = [](int64_t kib) { return static_cast<double>(kib) / 1024; };
  double lo = 1e18, hi = 0;
  for (const Usage& u : in.usage) {
    lo = std::min(lo, mib(u.rssKiB));
    hi = std::max(hi, mib(u.rssKiB));
  }
  if (in.rssLimitKiB) hi = std::max(hi, mib(*in.rssLimitKiB));
  if (in.usage.empty()) lo = hi = 0;
  // At least 2 MiB of span, so that the 1 MiB allowance reads as what it is.
  const double mid = (lo + hi) / 2, half = std::max((hi - lo) / 2 * 1.2, 1.0);
  Panel p = frame;
  const double step = Ladder(2 * half / 5, true);
  p.lo = std::max(0.0, std::floor((mid - half) / step) * step);
  p.hi = std::ceil((mid + half) / step) * step;
  page.Shade(p, in.faults);
  page.Axes(p, step, step < 1 ? 1 : 0, "resident memory (MiB)");
  std::vector<std::pair<std::string, std::string>> keys{{"stroke=\"#2a8a3a\" stroke-width=\"2\"", "bridge's VmRSS"}};
  if (in.rssLimitKiB) {
    const double y = p.Y(mib(*in.rssLimitKiB));
    page.svg += SvgLine(kLeft, y, kLeft + kPlotWidth, y, "stroke=\"#b00\" stroke-dasharray=\"6 4\"");
    keys.push_back({"stroke=\"#b00\" stroke-dasharray=\"6 4\"", "limit: 1 MiB over the settled value"});
  }
  std::vector<std::pair<double, double>> pts;
  for (const Usage& u : in.usage) pts.emplace_back(static_cast<double>(u.at) / kSecond, mib(u.rssKiB));
  page.Series(p, pts, "#2a8a3a", 1.6);
  page.Legend(p.top - 10, keys);
}

}  // namespace

std::string RenderChart(const ChartInput& in) {
  Page page(static_cast<double>(in.duration) / kSecond);
  page.svg = SvgHead(kWidth, kHeight, 0);
  page.svg += SvgText(kLeft, 22, "start", in.title, "font-size=\"15\" font-weight=\"bold\"");
  RoundTrips(page, in, Panel{64, 300, 0, 1});
  Memory(page, in, Panel{440, 140, 0, 1});
  return page.svg + "</svg>\n";
}

}  // namespace soak

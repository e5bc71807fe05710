// LineLimit: how many lines of one kind the log takes in a second, so that
// input from outside (a noisy serial line, a client sending garbage) cannot
// drown the lines that matter nor fill a disk.
//
//   LineLimit limit;                        // 10 lines of a kind a second
//   while (auto s = limit.NextDue(now)) ... // "Suppressed %d more lines like: %s"
//   LineLimit::Verdict v = limit.Admit("Error parsing serial data: %v", now);
//   if (v.write) ...write the line...
//   else if (v.keep) ...format the line into *v.keep...
//
// A kind's interval begins with its first line and lasts a second; its
// first perInterval lines are written, the rest of the interval's are only
// counted, the text of the first of those kept. Once the interval is over,
// one summary stands for all of them. The caller passes the time, which
// keeps this a pure piece of logic.
//
// Thread safety: none; the log guards its one LineLimit with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class LineLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerInterval = 10;

  explicit LineLimit(int perInterval = kPerInterval, Clock::duration interval = std::chrono::seconds(1))
      : perInterval(perInterval), interval(interval) {}

  // Verdict says what becomes of one line. write: write it now. Otherwise
  // it is held back, and keep, when not null, is where its text goes: it
  // is the first held back in its kind's interval, and the summary quotes
  // it. The buffer keeps its room from one interval to the next.
  struct Verdict {
    bool write = false;
    std::string* keep = nullptr;
  };

  // Admit decides for one line of kind at now. Summaries that are due come
  // first: call NextDue until it gives none, then Admit. A kind whose
  // interval is over but whose summary has not been taken yet holds the
  // line back into that summary, so that no count is lost.
  Verdict Admit(std::string_view kind, Clock::time_point now);

  // Summary stands for the lines of one kind held back in one interval:
  // how many, and the text kept of the first (valid until the next Admit).
  struct Summary {
    uint64_t held = 0;
    std::string_view first;
  };

  // NextDue returns the summary of a kind whose interval is over at now and
  // that held lines back, and starts that kind afresh; none when no summary
  // is due. Clock::time_point::max() takes every summary, due or not.
  std::optional<Summary> NextDue(Clock::time_point now);

  // Deadline is when the earliest summary falls due; none when no line is
  // held back.
  std::optional<Clock::time_point> Deadline() const;

  // Holding tells whether any line waits for its summary.
  bool Holding() const { return holding > 0; }

 private:
  struct Kind {
    std::string name;
    Clock::time_point start{};  // of the interval; meaningful while open
    bool open = false;
    int written = 0;
    uint64_t held = 0;
    std::string first = {};
  };

  int perInterval;
  Clock::duration interval;
  std::vector<Kind> kinds;  // a handful, one for each kind of line ever admitted
  size_t holding = 0;       // kinds with held > 0
};

}  // namespace base

/*
 * Admit finds or appends a kind's record and counts a line against its budget, NextDue hands back
 * and resets one finished kind at a time, and Deadline scans the holding kinds for the earliest
 * end; the holding count lets NextDue skip the scan when nothing waits.
 */
#include "linelimit.h"

#include <algorithm>

namespace base {

LineLimit::Verdict LineLimit::Admit(std::string_view kind, Clock::time_point now) {
  auto it = std::find_if(kinds.begin(), kinds.end(), [kind](const Kind& k) { return k.name == kind; });
  if (it == kinds.end()) {
    kinds.emplace_back();
    kinds.back().name = kind;
    it = kinds.end() - 1;
  }
  Kind& k = *it;
  // An interval that is over starts afresh, unless its summary still waits.
  if (!k.open || (k.held == 0 && now - k.start >= interval)) {
    k.open = true;
    k.start = now;
    k.written = 0;
  }
  if (k.written < perInterval && k.held == 0) {
    k.written++;
    return {.write = true};
  }
  // Post-increment: only the line that takes held from 0 to 1 raises holding and gets the buffer,
  // cleared in place so it keeps its room; later lines in the interval are only counted.
  if (k.held++ > 0) return {};
  holding++;
  k.first.clear();
  return {.keep = &k.first};
}

std::optional<LineLimit::Summary> LineLimit::NextDue(Clock::time_point now) {
  if (holding == 0) return std::nullopt;
  for (Kind& k : kinds) {
    // now >= start + interval, written so that time_point::max() cannot
    // overflow.
    if (k.held == 0 || now - k.start < interval) continue;
    Summary s{.held = k.held, .first = k.first};
    k.held = 0;
    k.open = false;
    holding--;
    return s;
  }
  return std::nullopt;
}

std::optional<LineLimit::Clock::time_point> LineLimit::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Kind& k : kinds) {
    if (k.held == 0) continue;
    const Clock::time_point due = k.start + interval;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

}  // namespace base

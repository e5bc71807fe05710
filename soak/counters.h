// The bridge's counters line (SIGUSR1: "Counters: name=value ..."), read
// into its fields, and what a soak run checks against it: how much a field
// changed across a fault, and the totals of the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace soak {

class Counters {
 public:
  // Parse reads a line that holds "Counters: " followed by name=value
  // fields (a time prefix before it is allowed). Error: no such line.
  static base::Result<Counters> Parse(std::string_view line);

  // Get returns a field's number; none when the field is missing or not a
  // whole number (client=, say).
  std::optional<int64_t> Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

// An expectation on one counter: that it changed by (or ended at) exactly
// value, or at most value.
struct Expect {
  const char* field;
  enum How { Exactly, AtMost } how;
  int64_t value;
  const char* why;  // what the value stands for, for the failure's text
};

// DeltaProblems checks the change of each field from before to after.
std::vector<std::string> DeltaProblems(const Counters& before, const Counters& after, const std::vector<Expect>& want);

// TotalProblems checks the fields' values at the end of the run.
std::vector<std::string> TotalProblems(const Counters& end, const std::vector<Expect>& want);

}  // namespace soak

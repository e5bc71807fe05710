// The bridge's output lines grouped by kind: each line reduced to its
// shape, without the time prefix, with every number and every path replaced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace soak {

// LogShape returns the shape of one line: "2026/01/02 03:04:05 Serial port
// /tmp/x/device is back" becomes "Serial port PATH is back"; runs of digits
// become N; control bytes are shown as \xNN.
std::string LogShape(std::string_view line);

struct LogKind {
  std::string where;  // "log" (standard error) or "stdout"
  std::string shape;
  int count = 0;
};

// CountLogKinds counts the lines of the bridge's standard output and
// standard error by shape, in the order each shape first appeared, the
// log's first.
std::vector<LogKind> CountLogKinds(std::string_view out, std::string_view log);

}  // namespace soak

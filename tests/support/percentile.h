// The nearest-rank percentile that the long-run programs (the benchmark,
// the soak run) report round trips by.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// Percentile returns the nearest-rank p-th percentile (0 < p <= 100) of
// sorted: the value at rank ceil(p/100 * n), counted from 1; 0 for an
// empty list. p is taken to a thousandth of a percent (99.9 is 99900/1000)
// and the rank is reckoned in whole numbers, so that p99.9 of 1,000 values
// is the 999th, not the 1000th that the floating-point product gives.
int64_t Percentile(const std::vector<int64_t>& sorted, double p);

}  // namespace testsupport

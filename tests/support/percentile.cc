/*
 * Finds a nearest-rank percentile with integer arithmetic only.
 */
#include "support/percentile.h"

#include <algorithm>
#include <cmath>

namespace testsupport {

int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  constexpr uint64_t kWhole = 100'000;  // 100 % in thousandths of a percent
  const auto thousandths =
      static_cast<uint64_t>(std::clamp(std::llround(p * 1000), 0LL, static_cast<long long>(kWhole)));
  const uint64_t n = sorted.size();
  // Integer ceiling of thousandths * n / kWhole: p 99.9 with n 1,000 gives (99,900,000 + 99,999) /
  // 100,000 = 999, so sorted[998].
  const uint64_t rank = (thousandths * n + kWhole - 1) / kWhole;
  return sorted[std::clamp<uint64_t>(rank, 1, n) - 1];
}

}  // namespace testsupport

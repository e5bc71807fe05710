/*
 * Reports the keys a config holds in the program's known sections that the program never reads,
 * each with the known key it most likely misspells. UnknownKeys groups the known list by section
 * and checks cfg's keys one section at a time, and NearestKey ranks the candidates by
 * EditDistance.
 */
#include "config/keys.h"

#include <algorithm>

namespace config {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Keeps the table rows for i-2, i-1 and i. The two swaps at the end of each row rotate them, so
// the oldest row is reused as the next cur. With a empty, no row is built and the result is
// b.size(), e.g. 4 for "" against "port".
size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the usual table: the swap of two neighbours looks two
  // rows back.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const bool same = Lower(a[i - 1]) == Lower(b[j - 1]);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
      // E.g. "prot" against "port" gets 1 here at i = j = 3, taken from two rows back.
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::optional<std::string_view> NearestKey(std::string_view key, std::span<const std::string_view> known) {
  std::optional<std::string_view> best;
  size_t bestDistance = 0;
  for (std::string_view k : known) {
    // An exact, case-sensitive match ends the search, even after a candidate was found.
    if (k == key) return std::nullopt;
    const size_t d = EditDistance(key, k);
    // E.g. "host" against "port": d = 2 and 2 * 2 >= 4, so there is no suggestion. An empty known
    // key is never suggested.
    if (d > 2 || 2 * d >= k.size()) continue;
    if (!best || d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<UnknownKey> UnknownKeys(const Config& cfg, std::span<const Key> known) {
  std::vector<UnknownKey> unknown;
  std::vector<std::string_view> sections;
  for (const Key& k : known) {
    if (std::find(sections.begin(), sections.end(), k.section) == sections.end()) sections.push_back(k.section);
  }
  for (std::string_view section : sections) {
    std::vector<std::string_view> keys;
    for (const Key& k : known) {
      if (k.section == section) keys.push_back(k.key);
    }
    for (std::string& key : cfg.Keys(section)) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      std::optional<std::string_view> nearest = NearestKey(key, keys);
      unknown.push_back({std::string(section), std::move(key),
                         nearest ? std::optional<std::string>(*nearest) : std::nullopt});
    }
  }
  return unknown;
}

}  // namespace config

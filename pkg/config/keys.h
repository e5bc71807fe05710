// Keys that a program does not know: a misspelled optional key is otherwise
// ignored without a word, and the program quietly runs on its defaults.
//
//   const config::Key known[] = {{"NETWORK", "port"}, {"NETWORK", "address"}};
//   for (const config::UnknownKey& u : config::UnknownKeys(cfg, known)) ...
//   // u.section "NETWORK", u.key "adress", u.nearest "address"
//
// Only the sections named in the known list are looked at: a file may hold
// other programs' sections too.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace config {

// Key is one key that a program reads, with its section.
struct Key {
  std::string_view section;
  std::string_view key;
};

// UnknownKey is a key found in one of the known sections that the program
// does not read, with the known key of that section it most likely stands
// for, if any.
struct UnknownKey {
  std::string section;
  std::string key;
  std::optional<std::string> nearest;
};

// EditDistance counts the single-byte insertions, deletions, substitutions
// and swaps of neighbouring bytes that turn a into b; letters that differ
// only in ASCII case count as equal, since that is the likeliest slip of
// all in a case-sensitive name.
size_t EditDistance(std::string_view a, std::string_view b);

// NearestKey returns the known key that key is most likely a misspelling
// of: the closest by EditDistance, the first in known order on a tie, and
// only when that distance is at most 2 and under half the known key's
// length (so "host" does not stand for "port"). None otherwise, and none
// for a key that is itself known.
std::optional<std::string_view> NearestKey(std::string_view key, std::span<const std::string_view> known);

// UnknownKeys lists the keys of cfg's known sections that known does not
// name, section by section in the order of their first mention in known,
// keys in byte order. A known section missing from cfg adds nothing.
std::vector<UnknownKey> UnknownKeys(const Config& cfg, std::span<const Key> known);

}  // namespace config

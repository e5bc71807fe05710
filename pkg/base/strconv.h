// Whole numbers from text, the one way the programs and the configuration
// read them.
//
//   auto [n, err] = base::ParseInt("460800", 1, 100000000);
//   if (err == base::ErrSyntax()) ...   // not a number at all
//   if (err == base::ErrRange()) ...    // a number, outside [min, max]
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"
#include "result.h"

namespace base {

// ParseInt reads an optional "+" or "-" followed by one or more decimal
// digits, and nothing else: no spaces, no base prefix, no separators. It
// returns the value when it lies in [min, max]. Errors, as sentinels:
// ErrSyntax() for text of any other form, ErrRange() for a number outside
// the range, however many digits it has. A text that is not a number is a
// syntax error even when its digits alone would be out of range. Stateless;
// any thread.
Result<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max);

// Sentinels of ParseInt, recognised by identity; they live for the whole
// process.
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

}  // namespace base

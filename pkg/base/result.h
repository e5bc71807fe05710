// Result pairs a value with an error, for operations that return both:
//   auto [server, err] = udpserver::NewServer(port);
//   if (err) ...
#pragma once

#include "error.h"

namespace base {

template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace base

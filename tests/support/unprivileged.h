// Running a piece of a test as a user without special rights: what
// exclusive use and permissions refuse holds only against such users.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// AsUnprivileged runs attempt and returns its text: in this process when
// it has no special rights, else in a child process that drops to nobody
// first. None when it cannot drop (or the child fails).
std::optional<std::string> AsUnprivileged(const std::function<std::string()>& attempt);

}  // namespace testsupport

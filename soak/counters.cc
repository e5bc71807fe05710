/*
 * Reads the bridge's "Counters: " line into name and value text pairs, and checks expectations
 * either on the change between two such lines or on one line's values. Values stay as text until
 * Get parses one, so a field that is not a number only fails when an expectation names it. Every
 * failed expectation becomes one message naming the field, the number found, the wanted value and
 * its reason.
 */
#include "counters.h"

#include <cstdint>

#include "base/format.h"
#include "base/strconv.h"

namespace soak {
namespace {

constexpr std::string_view kHead = "Counters: ";

std::string Problem(const Expect& e, std::string_view what, int64_t got) {
  return base::Sprintf("%s %s %d, want %s%d (%s)", e.field, what, got, e.how == Expect::AtMost ? "at most " : "",
                       e.value, e.why);
}

// AtMost has no lower bound, so a negative value or change always passes.
bool Holds(const Expect& e, int64_t got) { return e.how == Expect::Exactly ? got == e.value : got <= e.value; }

}  // namespace

base::Result<Counters> Counters::Parse(std::string_view line) {
  const size_t at = line.find(kHead);
  // The head may sit anywhere in the line, and text before it is dropped.
  if (at == std::string_view::npos) return {{}, base::Errorf("not a counters line: %q", line)};
  Counters c;
  std::string_view rest = line.substr(at + kHead.size());
  while (!rest.empty()) {
    const size_t end = rest.find(' ');
    const std::string_view field = rest.substr(0, end);
    // The last field has no trailing space: end is npos, so substr takes the rest and rest
    // empties, which ends the loop. An empty field from doubled spaces has no '=' and is skipped.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so "a=b=c" gives key a and value "b=c". Duplicate names are
    // all kept, and Get reads the first.
    c.fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
  }
  return {c, {}};
}

std::optional<int64_t> Counters::Get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key != name) continue;
    auto [n, err] = base::ParseInt(value, INT64_MIN, INT64_MAX);
    if (err) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::vector<std::string> DeltaProblems(const Counters& before, const Counters& after, const std::vector<Expect>& want) {
  std::vector<std::string> problems;
  for (const Expect& e : want) {
    std::optional<int64_t> a = before.Get(e.field), b = after.Get(e.field);
    if (!a || !b) {
      problems.push_back(base::Sprintf("the counters line has no %s", e.field));
      continue;
    }
    // The change is after minus before: 5 then 8 gives 3.
    if (!Holds(e, *b - *a)) problems.push_back(Problem(e, "changed by", *b - *a));
  }
  return problems;
}

std::vector<std::string> TotalProblems(const Counters& end, const std::vector<Expect>& want) {
  std::vector<std::string> problems;
  for (const Expect& e : want) {
    std::optional<int64_t> v = end.Get(e.field);
    if (!v) {
      problems.push_back(base::Sprintf("the counters line has no %s", e.field));
      continue;
    }
    if (!Holds(e, *v)) problems.push_back(Problem(e, "is", *v));
  }
  return problems;
}

}  // namespace soak

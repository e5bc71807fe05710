/*
 * Implements the option parser. Definitions fill a map ordered by name. Parse walks the arguments
 * through parseOne and setValue, which write values into the bound variables, and each failure
 * goes through fail: it writes the error line, then shows usage through usageNow. Defaults renders
 * the map as the option list that the default usage prints.
 */
#include "flag.h"

#include "format.h"
#include "log.h"
#include "strconv.h"

namespace base {
namespace {

// A help text runs on over several lines; each continuation is indented
// like the help text's first line.
std::string IndentHelp(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    out += c;
    // For example "Two\nlines" becomes "Two\n    \tlines", matching the indent that Defaults puts
    // before the help text's first line.
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count; mixed case such as "tRUE", leading zeros and surrounding
  // spaces all fail.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) return {true, {}};
  }
  for (std::string_view f : kFalse) {
    if (s == f) return {false, {}};
  }
  return {false, Error::New("parse error")};
}

Error FlagSet::StringVar(std::string* p, std::string name, std::string defaultValue,
                         std::string usage) {
  *p = defaultValue;
  return define(std::move(name), Flag{Kind::Text, std::move(usage), std::move(defaultValue), p, nullptr});
}

Error FlagSet::BoolVar(bool* p, std::string name, bool defaultValue, std::string usage) {
  *p = defaultValue;
  return define(std::move(name),
                Flag{Kind::Bool, std::move(usage), defaultValue ? "true" : "false", nullptr, p});
}

Error FlagSet::IntVar(int64_t* p, std::string name, int64_t defaultValue, int64_t min, int64_t max,
                      std::string usage) {
  *p = defaultValue;
  // The default is kept as decimal text so that Defaults can compare it with "0". It is not
  // checked against [min, max].
  Flag f{Kind::Int, std::move(usage), std::to_string(defaultValue), nullptr, nullptr, p};
  f.min = min;
  f.max = max;
  return define(std::move(name), std::move(f));
}

Error FlagSet::define(std::string name, Flag f) {
  // Such a name could never be written on a command line.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    return Errorf("flag %q: bad flag name", name);
  }
  if (flags.contains(name)) return Errorf("flag redefined: %s", name);
  flags.emplace(std::move(name), std::move(f));
  return {};
}

void FlagSet::SetUsage(std::function<void()> usage) { usageFn = std::move(usage); }

void FlagSet::SetOutput(int fd) { output = fd; }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags) {
    std::string entry = "  -" + name;
    if (f.kind == Kind::Text) entry += " string";
    if (f.kind == Kind::Int) entry += " int";
    // A short entry keeps its help text on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += IndentHelp(f.usage);
    // Text defaults go through Quote, so "a \"b\"\n" shows escaped on one line. An empty text
    // default is not shown.
    if (f.kind == Kind::Text && !f.defaultValue.empty()) {
      entry += " (default " + Quote(f.defaultValue) + ")";
    } else if ((f.kind == Kind::Bool && f.defaultValue != "false") ||
               (f.kind == Kind::Int && f.defaultValue != "0")) {
      entry += " (default " + f.defaultValue + ")";
    }
    out += entry + "\n";
  }
  return out;
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  ParseOutcome outcome = ParseOutcome::Ok;
  size_t i = 0;
  optionsEnded = false;
  while (i < args.size() && parseOne(args, i, outcome)) {
  }
  // i stops at the first operand, just after a consumed "--", or at or just past the argument that
  // caused an error or help.
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

bool FlagSet::parseOne(std::span<const std::string> args, size_t& i, ParseOutcome& outcome) {
  const std::string& arg = args[i];
  // Empty text, a lone "-" and anything not starting with "-" are operands: they end parsing and
  // are not consumed.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t hyphens = 1;
  if (arg[1] == '-') {
    hyphens = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      i++;
      optionsEnded = true;
      return false;
    }
  }
  std::string name = arg.substr(hyphens);
  if (name[0] == '-' || name[0] == '=') {
    outcome = ParseOutcome::Error;
    fail(Sprintf("bad flag syntax: %s", arg));
    return false;
  }
  i++;
  bool hasValue = false;
  std::string value;
  // Only the first "=" splits the argument, so "-c=a=b" gives the value "a=b". "-c=" gives an
  // empty value that still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    hasValue = true;
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags.find(name);
  if (it == flags.end()) {
    // Help is reached only when no option named "help" is defined. "-help=no" also lands here,
    // because its value was split off before the lookup.
    if (name == "help") {
      outcome = ParseOutcome::Help;
      usageNow();
      return false;
    }
    outcome = ParseOutcome::Error;
    fail(Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  if (!setValue(name, it->second, args, i, hasValue, std::move(value))) {
    outcome = ParseOutcome::Error;
    return false;
  }
  return true;
}

bool FlagSet::setValue(const std::string& name, Flag& f, std::span<const std::string> args,
                       size_t& i, bool hasValue, std::string value) {
  if (f.kind == Kind::Bool) {
    // A bare boolean never consumes the next argument: "-v false" sets true and leaves "false" as
    // an operand.
    if (!hasValue) {
      *f.flag = true;
      return true;
    }
    auto [v, err] = ParseBool(value);
    if (err) {
      fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
      return false;
    }
    *f.flag = v;
    return true;
  }
  if (!hasValue) {
    // i already points past the option itself, so i == args.size() means the option was the last
    // argument.
    if (i == args.size()) {
      fail(Sprintf("flag needs an argument: -%s", name));
      return false;
    }
    value = args[i++];  // taken whatever it looks like, "-v" included
  }
  if (f.kind == Kind::Int) {
    auto [n, err] = ParseInt(value, f.min, f.max);
    if (err) {
      fail(Sprintf("invalid value %q for -%s: not a whole number from %d to %d", value, name, f.min, f.max));
      return false;
    }
    *f.number = n;
    return true;
  }
  *f.text = std::move(value);
  return true;
}

void FlagSet::fail(const std::string& msg) {
  WriteAll(output, msg + "\n");
  usageNow();
}

void FlagSet::usageNow() {
  if (usageFn) {
    usageFn();
    return;
  }
  WriteAll(output, "Options:\n" + Defaults());
}

}  // namespace base

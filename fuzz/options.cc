// Fuzzes the option parser with the program's three options on argument
// vectors cut from the input at NUL bytes. The parser's output goes to a
// file in memory, read back after each parse. Properties:
//   - the outcome is Ok, Help or Error, and it, the output and (for Ok)
//     the three values and the arguments left over agree with a plain
//     reading of the rules: options are read left to right up to the first
//     argument that is not one ("--" consumed), the last occurrence wins;
//   - Ok writes nothing, Help writes exactly the usage text, and Error
//     writes one of the four error lines and then the usage text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag.h"
#include "base/format.h"
#include "base/log.h"
#include "check.h"
#include "options.h"
#include "support/usage.h"

namespace {

constexpr const char* kProgram = "ambe-bridge";

const std::string kUsage = testsupport::ExpectedUsage(kProgram);

using ambebridge::Options;

// What the rules say a command line gives.
struct Expected {
  base::ParseOutcome outcome = base::ParseOutcome::Ok;
  Options opts{"config.ini", false, false};
  size_t used = 0;    // arguments read as options or their values
  std::string error;  // the error line, for Error
};

std::optional<bool> BoolText(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

Expected Read(const std::vector<std::string>& args) {
  Expected e;
  auto fail = [&e](std::string msg) {
    e.outcome = base::ParseOutcome::Error;
    e.error = std::move(msg);
    return e;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      i++;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    i++;
    std::optional<std::string> value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "c") {
      if (!value) {
        if (i == args.size()) return fail("flag needs an argument: -c");
        value = args[i++];
      }
      e.opts.configFile = *value;
    } else if (name == "v" || name == "h") {
      std::optional<bool> b = value ? BoolText(*value) : true;
      if (!b) {
        return fail("invalid boolean value " + base::Quote(*value) + " for -" + name +
                    ": parse error");
      }
      (name == "v" ? e.opts.showVersion : e.opts.showHelp) = *b;
    } else if (name == "help") {
      e.outcome = base::ParseOutcome::Help;
      return e;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  e.used = i;
  return e;
}

std::vector<std::string> SplitAtNul(std::string_view in) {
  std::vector<std::string> args;
  if (in.empty()) return args;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul - start));
    if (nul == std::string_view::npos) return args;
    start = nul + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile out("options_output");
  out.Clear();
  const std::vector<std::string> args = SplitAtNul({reinterpret_cast<const char*>(data), size});

  Options opts;
  base::FlagSet flags;
  base::Error defined = ambebridge::DefineOptions(flags, opts);
  FUZZ_CHECK(!defined, "defining the options failed: " + defined.Text());
  flags.SetOutput(out.Fd());
  flags.SetUsage([&flags] { base::WriteAll(flags.Output(), ambebridge::UsageText(kProgram, flags)); });
  const base::ParseOutcome got = flags.Parse(args);
  const std::string output = out.Content();
  const Expected want = Read(args);

  FUZZ_CHECK(got == want.outcome, "another outcome than the rules give");
  switch (got) {
    case base::ParseOutcome::Ok:
      FUZZ_CHECK(output.empty(), "a parse without error wrote: " + output);
      FUZZ_CHECK(opts.configFile == want.opts.configFile, "-c holds " + opts.configFile);
      FUZZ_CHECK(opts.showVersion == want.opts.showVersion, "-v holds the wrong value");
      FUZZ_CHECK(opts.showHelp == want.opts.showHelp, "-h holds the wrong value");
      FUZZ_CHECK(flags.Args() == std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(want.used),
                                                          args.end()),
                 "other arguments left over");
      break;
    case base::ParseOutcome::Help:
      FUZZ_CHECK(output == kUsage, "help wrote more or less than the usage text: " + output);
      break;
    case base::ParseOutcome::Error:
      FUZZ_CHECK(output == want.error + "\n" + kUsage,
                 "an error wrote another text: " + output);
      break;
    default:
      FUZZ_CHECK(false, "an outcome outside Ok, Help and Error");
  }
  return 0;
}

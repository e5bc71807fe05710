#include "command_line.h"

#include "base/log.h"

namespace tools {
namespace {

// Parse is ParseCommandLine once "h" is defined, bound to help.
std::optional<int> Parse(base::FlagSet& flags, const bool& help, int argc, char** argv, std::string_view usage,
                         std::vector<std::string>& positional) {
  // The usage text goes to the stream that the outcome calls for, below.
  flags.SetUsage([] {});
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  positional.clear();
  for (;;) {
    switch (flags.Parse(args)) {
      case base::ParseOutcome::Help:
        base::WriteAll(1, usage);
        return 0;
      case base::ParseOutcome::Error:
        base::WriteAll(2, usage);
        return 2;
      case base::ParseOutcome::Ok:
        break;
    }
    if (help) {
      base::WriteAll(1, usage);
      return 0;
    }
    // After "--" everything is an operand.
    if (flags.OptionsEnded()) {
      positional.insert(positional.end(), flags.Args().begin(), flags.Args().end());
      return std::nullopt;
    }
    // Parsing stopped at an argument that is no option: keep it and go on
    // with the rest.
    if (flags.Args().empty()) return std::nullopt;
    positional.push_back(flags.Args().front());
    args.assign(flags.Args().begin() + 1, flags.Args().end());
  }
}

}  // namespace

void MustDefine(std::initializer_list<base::Error> definitions) {
  for (const base::Error& err : definitions) {
    if (err) base::Fatalf("%v", err);
  }
}

std::string ListedUsage(std::string_view synopsis, const base::FlagSet& flags) {
  return std::string(synopsis) + "\nOptions:\n" + flags.Defaults();
}

std::optional<int> ParseCommandLine(base::FlagSet& flags, int argc, char** argv, std::string_view usage,
                                    std::vector<std::string>& positional) {
  bool help = false;
  MustDefine({flags.BoolVar(&help, "h", false, "Show help information")});
  return Parse(flags, help, argc, argv, usage, positional);
}

std::optional<int> ParseListed(base::FlagSet& flags, int argc, char** argv, std::string_view synopsis,
                               std::vector<std::string>& positional) {
  bool help = false;
  MustDefine({flags.BoolVar(&help, "h", false, "Show help information")});
  return Parse(flags, help, argc, argv, ListedUsage(synopsis, flags), positional);
}

}  // namespace tools

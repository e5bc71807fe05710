#include "command_line.h"

#include "base/log.h"

namespace tools {

std::optional<int> ParseCommandLine(base::FlagSet& flags, int argc, char** argv, std::string_view usage,
                                    std::vector<std::string>& positional) {
  bool help = false;
  if (base::Error err = flags.BoolVar(&help, "h", false, "Show help information")) base::Fatalf("%v", err);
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

}  // namespace tools

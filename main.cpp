// ambe-bridge: joins UDP clients on an IP network to an AMBE vocoder device
// on a serial line.
//
// Start-up runs on the main thread: the options, then the configuration
// file and the three settings that the endpoints are brought up from.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/flag.h"
#include "base/log.h"
#include "config/config.h"

namespace {

constexpr const char* kVersion = AMBE_VERSION;

struct Options {
  std::string configFile;
  bool showVersion = false;
  bool showHelp = false;
};

// The settings taken from the configuration file. None has a default and
// none is range-checked here: the endpoints reject what they cannot use.
struct Settings {
  std::string portName;     // path of the serial device
  int32_t baudRate = 0;     // serial line speed in bits per second
  std::string networkPort;  // the UDP port as text, handed on unchanged
};

void DefineOptions(base::FlagSet& flags, Options& opts) {
  base::Error errs[] = {
      flags.StringVar(&opts.configFile, "c", "config.ini", "Path to configuration file"),
      flags.BoolVar(&opts.showVersion, "v", false, "Show version information"),
      flags.BoolVar(&opts.showHelp, "h", false, "Show help information"),
  };
  for (const base::Error& err : errs) {
    if (err) base::Fatalf("%v", err);
  }
}

// ParseCommandLine reads the options into opts and handles those that end
// the process before the configuration is read: it returns the exit status
// when the process is to end now.
std::optional<int> ParseCommandLine(int argc, char** argv, Options& opts) {
  base::FlagSet flags;
  DefineOptions(flags, opts);
  // The invocation name exactly as received; a process may be started
  // without any arguments at all.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  auto usage = [&flags, &program] {
    base::WriteAll(flags.Output(),
                   base::Sprintf("Usage: %s [options]\n\nOptions:\n", program) + flags.Defaults());
  };
  flags.SetUsage(usage);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case base::ParseOutcome::Help:
      return 0;
    case base::ParseOutcome::Error:
      return 2;
    case base::ParseOutcome::Ok:
      break;
  }
  // Help wins over the version, whichever came first.
  if (opts.showHelp) {
    usage();
    return 0;
  }
  if (opts.showVersion) {
    base::Printf("Version: %s\n", kVersion);
    return 0;
  }
  return std::nullopt;
}

// LoadSettings reads the configuration file and takes the three settings.
// Any failure is fatal: without them the bridge cannot start.
Settings LoadSettings(const std::string& configFile) {
  config::Config cfg = config::New();
  if (base::Error err = cfg.ReadFile(configFile)) base::Fatalf("Failed to read config file: %v", err);
  Settings s;
  auto [portName, portErr] = cfg.GetString("AMBE", "serialPort");
  if (portErr) base::Fatalf("Error reading AMBE.serialPort: %v", portErr);
  s.portName = std::move(portName);
  auto [baudRate, speedErr] = cfg.GetInt("AMBE", "serialSpeed");
  if (speedErr) base::Fatalf("Error reading AMBE.serialSpeed: %v", speedErr);
  s.baudRate = baudRate;
  auto [networkPort, netErr] = cfg.GetString("NETWORK", "port");
  if (netErr) base::Fatalf("Error reading NETWORK.port: %v", netErr);
  s.networkPort = std::move(networkPort);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (std::optional<int> status = ParseCommandLine(argc, argv, opts)) return *status;
  [[maybe_unused]] const Settings settings = LoadSettings(opts.configFile);
  return 0;
}

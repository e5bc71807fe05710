#include "support/launch.h"

#include "base/format.h"
#include "support/files.h"
#include "support/freeport.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kBannerEnd = "Press Ctrl+C to stop.\n";
// A free port may be taken by another program before the bridge binds it.
constexpr int kPortTries = 5;

// Lines adds text as whole lines: a last line without its newline gets one.
std::string Lines(const std::string& text) {
  return text.empty() || text.back() == '\n' ? text : text + "\n";
}

std::string BridgeConfig(const BridgeOptions& opts) {
  std::string text = opts.comment.empty() ? "" : "; " + opts.comment + "\n";
  text += base::Sprintf("[AMBE]\nserialPort = %s\nserialSpeed = %d\n", opts.serialPort, opts.speed);
  text += Lines(opts.ambe);
  text += base::Sprintf("\n[NETWORK]\nport = %d\n", opts.port);
  return text + Lines(opts.network);
}

}  // namespace

base::Result<std::unique_ptr<Child>> StartBridge(const BridgeOptions& opts) {
  if (base::Error err = ReplaceFile(opts.config, BridgeConfig(opts))) return {nullptr, err};
  SpawnOptions so{.argv = opts.runAs, .workDir = opts.workDir, .env = opts.env};
  so.argv.insert(so.argv.end(), {opts.program, "-c", opts.config});
  so.path = so.argv[0];
  return Child::Spawn(so);
}

base::Error AwaitBanner(Child& bridge, std::chrono::milliseconds limit, const Interrupt& interrupt) {
  const auto deadline = Clock::now() + limit;
  // In short steps, so that the interrupt is heard. A bridge whose output
  // has ended is on its way out, and soon Ended.
  while (!bridge.WaitForOutput(Stream::Stdout, kBannerEnd, 10ms)) {
    if (base::Error err = interrupt ? interrupt() : base::Error()) return err;
    if (bridge.Ended()) return base::Errorf("ambe-bridge ended at start; its standard error: %q", bridge.Stderr());
    if (Clock::now() >= deadline) {
      return base::Errorf("ambe-bridge did not come up within %d ms; its standard error: %q",
                          static_cast<int>(limit.count()), bridge.Stderr());
    }
  }
  return {};
}

base::Result<RunningBridge> LaunchBridge(BridgeOptions opts, std::chrono::milliseconds limit,
                                         const Interrupt& interrupt) {
  const bool pick = opts.port == 0;
  base::Error last;
  for (int attempt = 0; attempt < (pick ? kPortTries : 1); attempt++) {
    if (pick) {
      auto [port, err] = FindFreeUdpPort();
      if (err) return {{}, err};
      opts.port = port;
    }
    auto [child, err] = StartBridge(opts);
    if (err) return {{}, err};
    last = AwaitBanner(*child, limit, interrupt);
    if (!last) return {{std::move(child), opts.port}, {}};
    if (child->Stderr().find("address already in use") == std::string::npos) break;
  }
  return {{}, last};
}

}  // namespace testsupport

// ambe-bench: measures what ambe-bridge costs beside the simplest relay
// that could stand in its place (floor-relay) and beside socat, all three
// between a loopback UDP port and one `ambe-sim --echo` device, in
// interleaved rounds. Prints a Markdown table and, with -out, writes it to a
// file. scripts/bench builds and runs it; see the README.
//
// Exit status: 0 when every slice ran, 1 when one failed or the run was
// interrupted (the table of what was measured is still printed), 2 on a bad
// command line.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/log.h"
#include "measure.h"
#include "processes.h"
#include "report.h"
#include "stop.h"

namespace {

using bench::RelayKind;

struct Options {
  bench::Plan plan;
  bench::Programs programs;
  std::string sim;
  std::string out;
  std::string commit;
  std::vector<RelayKind> relays;
};

// ParseRelays reads a comma-separated list of relay names.
bool ParseRelays(const std::string& text, std::vector<RelayKind>* out) {
  out->clear();
  for (RelayKind kind : {RelayKind::Bridge, RelayKind::Floor, RelayKind::Socat}) {
    if (("," + text + ",").find("," + std::string(bench::RelayName(kind)) + ",") != std::string::npos) {
      out->push_back(kind);
    }
  }
  size_t names = static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  if (out->empty() || names != out->size()) {
    base::WriteAll(2, base::Sprintf("ambe-bench: -relays takes ambe-bridge, floor and socat, not %q\n", text));
    return false;
  }
  return true;
}

// ParseOptions fills o from the command line, or returns the exit status.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  base::FlagSet flags;
  constexpr int64_t kMost = 100'000'000;
  int64_t rounds, warmup, trips, echoes, window, idle, timeout;
  std::string relays;
  base::Error errs[] = {
      flags.IntVar(&rounds, "rounds", 5, 1, kMost, "interleaved rounds (each relay runs once per round)"),
      flags.IntVar(&warmup, "warmup", 300, 1, kMost, "warm-up round trips per slice"),
      flags.IntVar(&trips, "round-trips", 5000, 1, kMost, "closed-loop round trips per packet size, over all rounds"),
      flags.IntVar(&echoes, "echoes", 100000, 1, kMost, "echoes in the windowed run, over all rounds"),
      flags.IntVar(&window, "window", 16, 1, kMost, "packets in flight in the windowed run"),
      flags.IntVar(&idle, "idle", 5, 1, kMost, "idle seconds per relay, over all rounds"),
      flags.IntVar(&timeout, "timeout-ms", 1000, 10, kMost, "give up on a packet after this many milliseconds"),
      flags.StringVar(&o.programs.bridge, "bridge", AMBE_BRIDGE_PATH, "the ambe-bridge program"),
      flags.StringVar(&o.programs.floor, "floor", FLOOR_RELAY_PATH, "the floor-relay program"),
      flags.StringVar(&o.programs.socat, "socat", "/usr/bin/socat", "the socat program"),
      flags.StringVar(&o.sim, "sim", AMBE_SIM_PATH, "the ambe-sim program"),
      flags.StringVar(&relays, "relays", "ambe-bridge,floor,socat", "the relays to measure, of ambe-bridge, floor and socat"),
      flags.StringVar(&o.out, "out", "", "also write the results to this file"),
      flags.StringVar(&o.commit, "commit", "", "the commit measured, for the results"),
  };
  for (const base::Error& err : errs) {
    if (err) base::Fatalf("%v", err);
  }
  flags.SetUsage([&flags] { base::WriteAll(2, "Usage: ambe-bench [options]\n\nOptions:\n" + flags.Defaults()); });
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case base::ParseOutcome::Help: return 0;
    case base::ParseOutcome::Error: return 2;
    case base::ParseOutcome::Ok: break;
  }
  if (!flags.Args().empty()) {
    base::WriteAll(2, base::Sprintf("ambe-bench: unexpected argument %q\n", flags.Args()[0]));
    return 2;
  }
  if (!ParseRelays(relays, &o.relays)) return 2;
  o.plan = {static_cast<int>(rounds), static_cast<int>(warmup), static_cast<int>(trips), static_cast<uint64_t>(echoes),
            static_cast<int>(window), static_cast<double>(idle), std::chrono::milliseconds(timeout)};
  return std::nullopt;
}

// Progress shows one slice's main figures on standard error.
void Progress(RelayKind kind, const bench::Plan& plan, int round, const bench::Figures& before,
              const bench::Figures& after) {
  std::vector<int64_t> mine(after.rttShort.begin() + static_cast<long>(before.rttShort.size()), after.rttShort.end());
  if (mine.empty()) return;
  std::sort(mine.begin(), mine.end());
  const double seconds = after.tputSeconds - before.tputSeconds;
  const auto perSecond =
      seconds > 0 ? static_cast<int64_t>(static_cast<double>(after.tputEchoes - before.tputEchoes) / seconds) : 0;
  base::WriteAll(2, base::Sprintf("ambe-bench: round %d/%d %s: round trip p50 %d µs, %d echoes/s\n", round + 1,
                                  plan.rounds, bench::RelayName(kind), bench::Percentile(mine, 50) / 1000, perSecond));
}

// RunSlice starts one relay, measures its share of the round and stops it.
// Failures are written down in the relay's figures; the run goes on.
void RunSlice(RelayKind kind, const Options& o, const bench::Simulator& sim, const bench::ScratchDir& dir, int round,
              bench::Figures& figures) {
  auto note = [&](const std::string& what) {
    figures.problems.push_back(base::Sprintf("round %d: %s", round + 1, what));
    base::WriteAll(2, base::Sprintf("ambe-bench: %s, round %d: %s\n", bench::RelayName(kind), round + 1, what));
  };
  if (base::Error err = bench::FlushDevice(sim.Device())) return note(err.Text());
  auto [relay, err] = bench::Relay::Start(kind, o.programs, sim.Device(), dir);
  if (err) return note(err.Text());
  const bench::Figures before = figures;
  if (base::Error merr = bench::MeasureSlice(*relay, o.plan, round, figures)) note(merr.Text());
  auto [status, serr] = relay->Stop();
  if (serr) {
    note(serr.Text());
  } else if (kind != RelayKind::Socat && status != testsupport::Exited(0)) {
    // socat ends on SIGTERM by the signal; the other two must shut down cleanly.
    note(base::Sprintf("ended with %s; its standard error: %q", bench::Describe(status), relay->Stderr()));
  }
  Progress(kind, o.plan, round, before, figures);
}

std::string SocatVersion(const std::string& socat) {
  auto [out, err] = bench::RunAndCapture({socat, "-V"});
  if (err) return "version unknown: " + err.Text();
  size_t at = out.find("socat version ");
  if (at == std::string::npos) return "version unknown";
  return out.substr(at, out.find(" on ", at) - at);
}

int Run(const Options& o) {
  bench::RunInfo info{bench::LocalDate(), bench::MachineInfo(), o.commit, bench::LoadAverage(), "",
                      SocatVersion(o.programs.socat), "", o.plan};
  for (const std::string& word : bench::SocatArgs("socat", "PORT", "DEVICE")) {
    info.socatForm += (info.socatForm.empty() ? "" : " ") + word;
  }
  auto [dir, derr] = bench::ScratchDir::Make();
  if (derr) return base::WriteAll(2, base::Sprintf("ambe-bench: %v\n", derr)), 1;
  auto [sim, serr] = bench::Simulator::Start(o.sim);
  if (serr) return base::WriteAll(2, base::Sprintf("ambe-bench: %v\n", serr)), 1;

  std::vector<bench::RelayResult> results;
  for (RelayKind kind : o.relays) results.push_back({kind, {}});
  bool ok = true;
  for (int round = 0; round < o.plan.rounds && !bench::StopRequested(); round++) {
    for (bench::RelayResult& r : results) {
      if (bench::StopRequested()) break;
      RunSlice(r.kind, o, *sim, *dir, round, r.figures);
      if (!sim->Alive() && !bench::StopRequested()) {
        base::WriteAll(2, "ambe-bench: ambe-sim has ended; the run stops here\n");
        round = o.plan.rounds;
        ok = false;
        break;
      }
    }
  }
  if (base::Error err = sim->Stop()) {
    base::WriteAll(2, base::Sprintf("ambe-bench: %v\n", err));
    ok = false;
  }
  for (const bench::RelayResult& r : results) ok = ok && r.figures.problems.empty();
  if (bench::StopRequested()) {
    base::WriteAll(2, "ambe-bench: interrupted; the figures cover what ran\n");
    ok = false;
  }
  info.loadAfter = bench::LoadAverage();
  std::string text = bench::RenderResults(info, results);
  base::WriteAll(1, text);
  if (!o.out.empty() && !bench::StopRequested()) {
    if (base::Error err = bench::WriteResults(o.out, text)) {
      base::WriteAll(2, base::Sprintf("ambe-bench: %v\n", err));
      return 1;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::optional<int> status = ParseOptions(argc, argv, o)) return *status;
  bench::InstallStopHandlers();
  return Run(o);
}

// ambe-bench: measures what ambe-bridge costs beside the simplest relay
// that could stand in its place (floor-relay) and beside socat, all between
// a loopback UDP port and one echo device, in interleaved rounds; and the
// device alone, driven on its terminal, to show that it is not what sets the
// pace. With -paced it measures instead what each subject costs at a real
// line's pace: the device paced like a serial line behind a USB-serial
// adapter, a client at a voice-like rate, and each subject's round trips,
// CPU and wake-ups per echoed packet. Prints a Markdown table and, with
// -out, writes it to a file with a picture of the round trips beside it.
// scripts/bench builds and runs it; see the README.
//
// Exit status: 0 when every slice ran, 1 when one failed or the run was
// interrupted (the table of what was measured is still printed), 2 on a bad
// command line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flag.h"
#include "base/log.h"
#include "command_line.h"
#include "support/hostinfo.h"
#include "support/files.h"
#include "support/render.h"
#include "measure.h"
#include "processes.h"
#include "report.h"
#include "stop.h"

namespace {

using bench::Subject;

struct Options {
  bench::Plan plan;
  bench::Programs programs;
  std::string device;
  std::string sim;
  std::string out;
  std::string commit;
  std::vector<Subject> subjects;
};

// ParseRelays reads a comma-separated list of relay names into out, in the
// order of the results whatever the order given.
bool ParseRelays(const std::string& text, std::vector<Subject>* out) {
  const std::pair<std::string_view, Subject> names[] = {{"ambe-bridge", Subject::Bridge},
                                                        {"ambe-bridge+allow", Subject::BridgeAllow},
                                                        {"floor", Subject::Floor},
                                                        {"socat", Subject::Socat}};
  std::vector<Subject> chosen;
  size_t at = 0;
  for (;;) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view word = std::string_view(text).substr(at, comma - at);
    auto it = std::find_if(std::begin(names), std::end(names), [word](const auto& n) { return n.first == word; });
    if (it == std::end(names)) {
      base::WriteAll(2, base::Sprintf("ambe-bench: -relays takes ambe-bridge, ambe-bridge+allow, floor and socat, "
                                      "comma-separated; %q is none of them\n",
                                      std::string(word)));
      return false;
    }
    if (std::find(chosen.begin(), chosen.end(), it->second) == chosen.end()) chosen.push_back(it->second);
    if (comma == text.size()) break;
    at = comma + 1;
  }
  std::sort(chosen.begin(), chosen.end());
  out->insert(out->end(), chosen.begin(), chosen.end());
  return true;
}

// Program checks that path names a program and makes it absolute: a bridge
// runs in the scratch folder.
bool Program(const char* option, std::string* path) {
  if (access(path->c_str(), X_OK) != 0) {
    base::WriteAll(2, base::Sprintf("ambe-bench: -%s %s: %v\n", option, *path, base::SysError(errno)));
    return false;
  }
  *path = std::filesystem::absolute(*path);
  return true;
}

// NetworkLines turns the two characters \n in text into line breaks, so
// that several lines fit in one argument.
std::string NetworkLines(std::string text) {
  for (size_t at = 0; (at = text.find("\\n", at)) != std::string::npos;) text.replace(at, 2, "\n");
  return text;
}

// ParseOptions fills o from the command line, or returns the exit status.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  base::FlagSet flags;
  constexpr int64_t kMost = 100'000'000;
  int64_t rounds, warmup, trips, echoes, window, idle, voice, rate, timeout, baud, chunk, pacedRate, pacedSeconds;
  bool deviceAlone, paced;
  std::string relays, allow;
  tools::MustDefine({
      flags.IntVar(&rounds, "rounds", 5, 1, kMost, "interleaved rounds (each subject runs once per round)"),
      flags.IntVar(&warmup, "warmup", 300, 1, kMost, "warm-up round trips per slice"),
      flags.IntVar(&trips, "round-trips", 5000, 1, kMost, "closed-loop round trips per packet size, over all rounds"),
      flags.IntVar(&echoes, "echoes", 100000, 1, kMost, "echoes in the windowed run, over all rounds"),
      flags.IntVar(&window, "window", 16, 1, kMost, "packets in flight in the windowed run"),
      flags.IntVar(&idle, "idle", 5, 1, kMost, "idle seconds per subject, over all rounds"),
      flags.IntVar(&voice, "voice", 5, 0, kMost, "seconds at the voice-like rate per subject, over all rounds"),
      flags.IntVar(&rate, "voice-rate", 500, 1, 100000, "packets a second of 4+322 bytes at the voice-like rate"),
      flags.IntVar(&timeout, "timeout-ms", 1000, 10, kMost, "give up on a packet after this many milliseconds"),
      flags.BoolVar(&paced, "paced", false,
                    "measure at a real line's pace instead: the device at -baud, its answers in -chunk-byte "
                    "chunks, -paced-rate packets a second of 4+13 and 4+322 bytes in turn"),
      flags.IntVar(&baud, "baud", 460800, 1200, 100'000'000, "the paced line's speed (10 bits a byte)"),
      flags.IntVar(&chunk, "chunk", 62, 1, 4096, "bytes the paced device's adapter hands the host at a time"),
      flags.IntVar(&pacedRate, "paced-rate", 200, 1, 100000, "packets a second in the paced mode"),
      flags.IntVar(&pacedSeconds, "paced-seconds", 40, 1, kMost,
                   "seconds of paced traffic per subject, over all rounds"),
      flags.StringVar(&relays, "relays", "ambe-bridge,floor,socat",
                      "the relays to measure, of ambe-bridge, ambe-bridge+allow, floor and socat"),
      flags.BoolVar(&deviceAlone, "device-alone", true, "also measure the device alone, with no relay"),
      flags.StringVar(&o.programs.bridge, "bridge", AMBE_BRIDGE_PATH, "the ambe-bridge program"),
      flags.StringVar(&o.programs.baselineBridge, "baseline-bridge", "",
                      "also measure this ambe-bridge program, as \"ambe-bridge (baseline)\""),
      flags.StringVar(&allow, "allow-config", "allow = 127.0.0.1, ::1",
                      "lines added to [NETWORK] for ambe-bridge+allow (\\n between lines)"),
      flags.StringVar(&o.programs.floor, "floor", FLOOR_RELAY_PATH, "the floor-relay program"),
      flags.StringVar(&o.programs.socat, "socat", "/usr/bin/socat", "the socat program"),
      flags.StringVar(&o.device, "device", ECHO_DEVICE_PATH, "the echo-device program"),
      flags.StringVar(&o.sim, "sim", "", "use this ambe-sim program, run with --echo, as the device instead"),
      flags.StringVar(&o.out, "out", "", "also write the results to this file, and the picture beside it"),
      flags.StringVar(&o.commit, "commit", "", "the commit measured, for the results"),
  });
  flags.SetUsage([&flags] { base::WriteAll(2, tools::ListedUsage("Usage: ambe-bench [options]\n", flags)); });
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
  if (deviceAlone) o.subjects.push_back(Subject::DeviceAlone);
  if (!ParseRelays(relays, &o.subjects)) return 2;
  if (!o.programs.baselineBridge.empty()) {
    if (!Program("baseline-bridge", &o.programs.baselineBridge)) return 2;
    o.subjects.push_back(Subject::BridgeBaseline);
    std::sort(o.subjects.begin(), o.subjects.end());
  }
  if (!Program("bridge", &o.programs.bridge)) return 2;
  if (paced && !o.sim.empty()) {
    base::WriteAll(2, "ambe-bench: -paced needs echo-device, whose line it paces; -sim paces its own way\n");
    return 2;
  }
  o.programs.allowLines = NetworkLines(allow);
  o.plan = {static_cast<int>(rounds),     static_cast<int>(warmup), static_cast<int>(trips),
            static_cast<uint64_t>(echoes), static_cast<int>(window), static_cast<double>(idle),
            static_cast<double>(voice),    static_cast<int>(rate),   std::chrono::milliseconds(timeout)};
  o.plan.paced = paced;
  o.plan.baud = baud;
  o.plan.chunk = static_cast<int>(chunk);
  o.plan.pacedRate = static_cast<int>(pacedRate);
  o.plan.pacedSeconds = static_cast<double>(pacedSeconds);
  return std::nullopt;
}

// Progress shows one slice's main figures on standard error.
void Progress(Subject kind, const bench::Plan& plan, int round, const bench::Figures& before,
              const bench::Figures& after) {
  if (plan.paced) {
    if (after.paced.size() == before.paced.size()) return;
    const bench::PacedSlice& s = after.paced.back();
    const double echoes = s.echoes > 0 ? static_cast<double>(s.echoes) : std::nan("");
    base::WriteAll(2, base::Sprintf("ambe-bench: round %d/%d %s: round trip p50 %d µs and %d µs, CPU %s µs and "
                                    "%s wake-ups per echo\n",
                                    round + 1, plan.rounds, bench::SubjectName(kind),
                                    bench::PercentileOf(s.rttShort, 50) / 1000,
                                    bench::PercentileOf(s.rttSpeech, 50) / 1000,
                                    testsupport::Fixed(s.cpu * 1e6 / echoes, 0),
                                    testsupport::Fixed(static_cast<double>(s.switches) / echoes, 1)));
    return;
  }
  std::vector<int64_t> mine(after.rttShort.begin() + static_cast<long>(before.rttShort.size()), after.rttShort.end());
  if (mine.empty()) return;
  const double seconds = after.tputSeconds - before.tputSeconds;
  const auto perSecond =
      seconds > 0 ? static_cast<int64_t>(static_cast<double>(after.tputEchoes - before.tputEchoes) / seconds) : 0;
  base::WriteAll(2, base::Sprintf("ambe-bench: round %d/%d %s: round trip p50 %d µs, %d echoes/s\n", round + 1,
                                  plan.rounds, bench::SubjectName(kind), bench::PercentileOf(std::move(mine), 50) / 1000,
                                  perSecond));
}

// RunSlice measures one subject's share of the round: for a relay it starts
// it, measures and stops it. Failures are written down in the subject's
// figures; the run goes on.
void RunSlice(Subject kind, const Options& o, const bench::Device& device, const bench::TempDir& dir, int round,
              bench::Figures& figures) {
  auto note = [&](const std::string& what) {
    figures.problems.push_back(base::Sprintf("round %d: %s", round + 1, what));
    base::WriteAll(2, base::Sprintf("ambe-bench: %s, round %d: %s\n", bench::SubjectName(kind), round + 1, what));
  };
  if (base::Error err = bench::FlushDevice(device.Path())) return note(err.Text());
  const bench::Figures before = figures;
  if (kind == Subject::DeviceAlone) {
    if (base::Error err = bench::MeasureSlice({device.Pid(), 0, device.Path()}, o.plan, round, figures)) {
      note(err.Text());
    }
    return Progress(kind, o.plan, round, before, figures);
  }
  auto [relay, err] = bench::Relay::Start(kind, o.programs, device.Path(), dir);
  if (err) return note(err.Text());
  if (base::Error merr = bench::MeasureSlice({relay->Pid(), relay->Port(), ""}, o.plan, round, figures)) {
    note(merr.Text());
  }
  auto [status, serr] = relay->Stop();
  if (serr) {
    note(serr.Text());
  } else if (kind != Subject::Socat && status != testsupport::Exited(0)) {
    // socat ends on SIGTERM by the signal; the others must shut down cleanly.
    note(base::Sprintf("ended with %s; its standard error: %q", testsupport::Describe(status), relay->Stderr()));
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

std::vector<std::string> DeviceCommand(const Options& o) {
  if (!o.sim.empty()) return {o.sim, "--echo"};
  if (o.plan.paced) return {o.device, "--baud", std::to_string(o.plan.baud), "--chunk", std::to_string(o.plan.chunk)};
  return {o.device};
}

// DeviceForm is the device's command line, quoted, and what it does.
std::string DeviceForm(const Options& o, const std::vector<std::string>& command) {
  std::string form;
  for (const std::string& word : command) {
    form += (form.empty() ? "`" : " ") + std::filesystem::path(word).filename().string();
  }
  if (!o.sim.empty()) return form + "`, the device simulator, asked for instead of echo-device";
  if (!o.plan.paced) return form + "`: one read of whatever the line holds, one write per whole packet, no pacing";
  return form + base::Sprintf("`: a line of %d baud, ten bits a byte, both ways; each packet is answered once its "
                              "last byte has crossed, and the answers reach the host %d bytes at a time, each chunk "
                              "once its last byte has crossed (a shorter one when the line falls idle), as a "
                              "USB-serial adapter in low-latency mode hands them over",
                              o.plan.baud, o.plan.chunk);
}

// Render gives the results document of the run's mode.
std::string Render(const bench::RunInfo& info, const std::vector<bench::SubjectResult>& results) {
  return info.plan.paced ? bench::RenderPacedResults(info, results) : bench::RenderResults(info, results);
}

// Write writes the results and the picture beside them.
base::Error Write(const Options& o, const bench::RunInfo& info, const std::string& text,
                  const std::vector<bench::SubjectResult>& results) {
  if (base::Error err = testsupport::ReplaceFile(o.out, text)) return err;
  const std::string picture =
      o.plan.paced ? bench::RenderPacedPicture(info, results) : bench::RenderPicture(info, results);
  return testsupport::ReplaceFile(testsupport::PicturePath(o.out), picture);
}

int Run(const Options& o) {
  bench::RunInfo info;
  info.date = testsupport::LocalDate();
  info.machine = testsupport::MachineInfo();
  info.commit = o.commit;
  info.loadBefore = testsupport::LoadAverage();
  info.socatVersion = SocatVersion(o.programs.socat);
  info.allowLines = o.programs.allowLines;
  info.baselineBridge = o.programs.baselineBridge;
  info.plan = o.plan;
  for (const std::string& word : bench::SocatArgs("socat", "PORT", "DEVICE")) {
    info.socatForm += (info.socatForm.empty() ? "" : " ") + word;
  }
  const std::vector<std::string> command = DeviceCommand(o);
  info.deviceForm = DeviceForm(o, command);
  if (!o.out.empty()) info.picture = std::filesystem::path(testsupport::PicturePath(o.out)).filename();
  const bench::TempDir dir("ambe-bench");
  auto [device, serr] = bench::Device::Start(command);
  if (serr) return base::WriteAll(2, base::Sprintf("ambe-bench: %v\n", serr)), 1;

  std::vector<bench::SubjectResult> results;
  for (Subject kind : o.subjects) results.push_back({kind, {}});
  bool ok = true;
  for (int round = 0; round < o.plan.rounds && !bench::StopRequested(); round++) {
    for (bench::SubjectResult& r : results) {
      if (bench::StopRequested()) break;
      RunSlice(r.kind, o, *device, dir, round, r.figures);
      if (!device->Alive() && !bench::StopRequested()) {
        base::WriteAll(2, base::Sprintf("ambe-bench: %s has ended; the run stops here\n", device->Name()));
        round = o.plan.rounds;
        ok = false;
        break;
      }
    }
  }
  if (base::Error err = device->Stop()) {
    base::WriteAll(2, base::Sprintf("ambe-bench: %v\n", err));
    ok = false;
  }
  for (const bench::SubjectResult& r : results) ok = ok && r.figures.problems.empty();
  if (bench::StopRequested()) {
    base::WriteAll(2, "ambe-bench: interrupted; the figures cover what ran\n");
    ok = false;
  }
  info.loadAfter = testsupport::LoadAverage();
  std::string text = Render(info, results);
  base::WriteAll(1, text);
  if (!o.out.empty() && !bench::StopRequested()) {
    if (base::Error err = Write(o, info, text, results)) {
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
  tools::BlockSignals();
  return Run(o);
}

// ambe-bridge: joins UDP clients on an IP network to an AMBE vocoder device
// on a serial line.
//
// Start-up runs on the main thread alone: the options, the configuration
// file and its settings, the two endpoints, and a probe that asks the device
// who it is. Then RunBridge blocks the stop signals and starts the other
// threads, in the order listed, and the main thread waits.
//
// The threads: what each waits on, and what ends it.
//
//   main              The signalfd: SIGUSR1 writes the counters line, SIGINT
//                     or SIGTERM starts the shutdown below. Under a service
//                     manager the wait also ends for its ticks (watchdog
//                     pings, the status sentence's counts).
//                     Every other thread has these signals blocked.
//   log summaries     base::RunLogSummaries: the log's condition variable,
//                     until a line that the log's limit held back is due
//                     for its summary. Never stopped; ends with the process.
//   reconnector       Reconnector::Run: its condition variable, for a lost
//                     device, a silent one that the serial pump has left,
//                     or Stop; the pause between reopens; and the device
//                     itself while it reopens or resets it (probe, drain,
//                     replay of the settings). Ended by Reconnector::Stop.
//   serial pump       Reconnector::WaitForPort while the device is away or
//                     being reset; else ProcessSerialData, in poll on the
//                     port and the handle's wake-up eventfd (50 ms read
//                     time-outs), and the UDP socket's send. The shutdown
//                     does not stop it: the serial port's close as main
//                     returns ends its read, and WaitForPort then returns
//                     none; or the process ends first.
//   UDP pump          ProcessUDPData: the pipe's reading end (a futex), and
//                     the device while it writes a packet (poll, while the
//                     device takes no bytes). Ended by the close of the
//                     pipe's writing end.
//   receive loop      Server::Start: poll on the UDP socket and the server's
//                     wake-up eventfd. It hands a datagram to the pipe
//                     itself when the UDP pump already waits (a write that
//                     never waits); else it queues it for the handler.
//                     Ended by Server::Stop; it then closes the backlog and
//                     waits for the handler to empty it.
//   datagram handler  Detached by Server::Start: the backlog's condition
//                     variable, then the pipe's writing end until the UDP
//                     pump has taken the datagram. Ends once the backlog is
//                     closed and empty; after the pipe's close its writes
//                     fail at once.
//
// The shutdown, on the main thread, in this order: STOPPING=1 to a service
// manager; a replay of settings under way is told to give up and the
// reconnector is stopped (a reopen under way finishes first, its probe given
// half a second), so that its lines come first; "Shutting down server...";
// the pipe's writing end is closed (the UDP pump meets the end of its
// input); the server stops (the receive loop ends, then the handler); main
// waits at most 500 ms for the receive loop and 100 ms for the UDP pump,
// whose last lines belong before what follows; held-back lines are summed
// up; "Server stopped"; the packets dropped while away are reported; main
// returns, which closes the serial port. No thread is joined: whatever
// still runs ends with the process.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ambe/ambe.h"
#include "ambe/ambeserial.h"
#include "ambe/packettext.h"
#include "ambe/parser.h"
#include "ambe/reconnect.h"
#include "ambe/settings.h"
#include "base/fd.h"
#include "base/flag.h"
#include "base/liveness.h"
#include "base/log.h"
#include "base/pipe.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/keys.h"
#include "notify/notify.h"
#include "options.h"
#include "service.h"
#include "udpserver/udpserver.h"

namespace {

constexpr const char* kVersion = AMBE_VERSION;

// The settings taken from the configuration file. The first three have no
// default and are not range-checked here: the endpoints reject what they
// cannot use. The last two say who may use the bridge; without them it
// listens on every address and takes every sender.
struct Settings {
  std::string portName;     // path of the serial device
  int32_t baudRate = 0;     // serial line speed in bits per second
  std::string networkPort;  // the UDP port as text, handed on unchanged
  std::string addressText;  // [NETWORK] address as written; empty: every address
  udpserver::ServerOptions access;
  ambe::SilenceOptions silence;  // a device that stops answering: when, and how to reset it
  bool restoreSettings = true;  // replay clients' control packets after the device returns
};

// Every key of the bridge's own sections, one line each. A key in these
// sections that is not here is reported at start as unknown; a key read
// below that is not here ends the start (SettingsFile), so that no key the
// bridge reads is ever reported as unknown.
constexpr config::Key kSettingKeys[] = {
    {"AMBE", "serialPort"},
    {"AMBE", "serialSpeed"},
    {"AMBE", "answerTimeoutMs"},
    {"AMBE", "resetPacket"},
    {"AMBE", "usbReset"},
    {"AMBE", "restoreSettings"},
    {"NETWORK", "port"},
    {"NETWORK", "address"},
    {"NETWORK", "allow"},
};

// SettingsFile answers the settings' look-ups, each only for a key listed in
// kSettingKeys.
class SettingsFile {
 public:
  explicit SettingsFile(const config::Config& c) : cfg(c) {}
  base::Result<std::string> GetString(std::string_view section, std::string_view key) const {
    requireListed(section, key);
    return cfg.GetString(section, key);
  }
  base::Result<int32_t> GetInt(std::string_view section, std::string_view key) const {
    requireListed(section, key);
    return cfg.GetInt(section, key);
  }

 private:
  static void requireListed(std::string_view section, std::string_view key) {
    for (const config::Key& k : kSettingKeys) {
      if (k.section == section && k.key == key) return;
    }
    base::Fatalf("Setting %s.%s is read but missing from the known keys", section, key);
  }
  const config::Config& cfg;
};

// LogUnknownKeys writes one line for each key of the bridge's sections that
// it does not read: a misspelled optional key would otherwise leave the
// bridge on its default without a word.
void LogUnknownKeys(const config::Config& cfg) {
  for (const config::UnknownKey& u : config::UnknownKeys(cfg, kSettingKeys)) {
    if (u.nearest) {
      base::Logf("Unknown key '%s' in section %s (did you mean '%s'?); it is ignored", u.key, u.section, *u.nearest);
    } else {
      base::Logf("Unknown key '%s' in section %s; it is ignored", u.key, u.section);
    }
  }
}

// OptionalSetting returns the value of an optional key, trimmed; empty when
// the key is absent (the reader's only error once its section exists).
std::string OptionalSetting(const SettingsFile& cfg, const std::string& section, const std::string& key) {
  auto [value, err] = cfg.GetString(section, key);
  if (err) return {};
  return std::string(base::TrimSpace(value));
}

// BoolSetting reads an optional key that is true or false, exactly; absent,
// it is fallback. Any other value is an error that names it.
base::Result<bool> BoolSetting(const SettingsFile& cfg, const std::string& section, const std::string& key,
                               bool fallback) {
  auto [value, err] = cfg.GetString(section, key);
  if (err) return {fallback, {}};
  if (value == "true") return {true, {}};
  if (value == "false") return {false, {}};
  return {fallback, base::Errorf("value '%s' for '%s.%s' is not true or false", value, section, key)};
}

// ParseCommandLine reads the options into opts and handles those that end
// the process before the configuration is read: it returns the exit status
// when the process is to end now.
std::optional<int> ParseCommandLine(int argc, char** argv, ambebridge::Options& opts) {
  base::FlagSet flags;
  if (base::Error err = ambebridge::DefineOptions(flags, opts)) base::Fatalf("%v", err);
  // The invocation name exactly as received; a process may be started
  // without any arguments at all.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  auto usage = [&flags, &program] { base::WriteAll(flags.Output(), ambebridge::UsageText(program, flags)); };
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

// LoadSilenceSettings takes the optional keys about a device that stops
// answering: how long an answer may take (2 s when absent, 0 for never),
// the packet that resets the device, and whether its USB device may be
// reset. A value that cannot be used is fatal.
ambe::SilenceOptions LoadSilenceSettings(const SettingsFile& cfg) {
  ambe::SilenceOptions o;
  o.AnswerTimeout = std::chrono::milliseconds(2000);
  const std::string timeout = OptionalSetting(cfg, "AMBE", "answerTimeoutMs");
  if (!timeout.empty()) {
    auto [ms, err] = cfg.GetInt("AMBE", "answerTimeoutMs");
    if (!err && (ms < 0 || ms > 600000)) {
      err = base::Errorf("value '%s' for 'AMBE.answerTimeoutMs' is not from 0 to 600000", timeout);
    }
    if (err) base::Fatalf("Error reading AMBE.answerTimeoutMs: %v", err);
    o.AnswerTimeout = std::chrono::milliseconds(ms);
  }
  const std::string packet = OptionalSetting(cfg, "AMBE", "resetPacket");
  if (!packet.empty()) {
    auto [bytes, err] = ambe::ParsePacketText(packet);
    if (err) base::Fatalf("Error reading AMBE.resetPacket: %q is not one whole device packet: %v", packet, err);
    o.ResetPacket = std::move(bytes);
  }
  auto [usb, usbErr] = BoolSetting(cfg, "AMBE", "usbReset", false);
  if (usbErr) base::Fatalf("Error reading AMBE.usbReset: %v", usbErr);
  o.UsbReset = usb;
  return o;
}

// LoadSettings reads the configuration file and takes the settings.
// Any failure is fatal: without them the bridge cannot start.
Settings LoadSettings(const std::string& configFile) {
  config::Config file = config::New();
  if (base::Error err = file.ReadFile(configFile)) base::Fatalf("Failed to read config file: %v", err);
  // Before the look-ups, so that a misspelled required key is named beside
  // the line that ends the start.
  LogUnknownKeys(file);
  const SettingsFile cfg(file);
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
  s.addressText = OptionalSetting(cfg, "NETWORK", "address");
  if (!s.addressText.empty()) {
    auto [address, err] = udpserver::ResolveListenAddress(s.addressText);
    if (err) base::Fatalf("Error reading NETWORK.address: %v", err);
    s.access.Address = address;
  }
  auto [allow, allowErr] = udpserver::AllowList::Parse(OptionalSetting(cfg, "NETWORK", "allow"));
  if (allowErr) base::Fatalf("Error reading NETWORK.allow: %v", allowErr);
  s.access.Allow = std::move(allow);
  auto [restore, restoreErr] = BoolSetting(cfg, "AMBE", "restoreSettings", true);
  if (restoreErr) base::Fatalf("Error reading AMBE.restoreSettings: %v", restoreErr);
  s.restoreSettings = restore;
  s.silence = LoadSilenceSettings(cfg);
  return s;
}

// Endpoints are the bridge's two ends. Threads that may outlive main hold
// them by shared_ptr.
struct Endpoints {
  std::shared_ptr<udpserver::Server> server;
  std::shared_ptr<ambe::SerialManager> serial;
};

// OpenEndpoints binds the UDP port, then opens the serial port. Either
// failure is fatal; the UDP socket is then released by the process's end.
Endpoints OpenEndpoints(const Settings& s) {
  auto [server, err] = udpserver::NewServer(s.networkPort, s.access);
  if (err) base::Fatalf("Failed to create UDP server: %v", err);
  if (s.access.Address) {
    const std::string ip = s.access.Address->IPString();
    if (ip == s.addressText) {
      base::Logf("Listening on %s only", ip);
    } else {
      base::Logf("Listening on %s only (%s)", ip, s.addressText);
    }
  }
  if (!s.access.Allow.Empty()) base::Logf("Taking datagrams only from %s", s.access.Allow.String());
  const udpserver::UDPAddr local =
      s.access.Address ? *s.access.Address : udpserver::UDPAddr::Wildcard(server->Family(), 0);
  for (const std::string& entry : s.access.Allow.Unmatchable(local)) {
    base::Logf("Allow entry %s can match no sender: the bridge listens on %s", entry, local.IPString());
  }
  std::shared_ptr<ambe::SerialManager> serial = ambe::NewSerialManager(s.portName, s.baudRate);
  if (base::Error oerr = serial->Open()) base::Fatalf("Failed to open serial port: %v", oerr);
  return {std::move(server), std::move(serial)};
}

// The texts of one probe exchange.
struct ProbeTexts {
  const char* writeError;
  const char* readError;
  const char* packetLine;
  const char* rawLabel;
};

// How long the probe waits for a device that takes no bytes.
constexpr std::chrono::seconds kProbeWriteLimit{1};

// ProbeExchange sends one control request straight to the port and shows
// the reply; it returns whether anything came back. Nothing here stops the
// start-up: the probe only informs. A handle closed under it (a shutdown
// while a returned device is probed) ends the exchange: there is nothing
// more to learn.
bool ProbeExchange(ambe::PortHandle& port, std::span<const uint8_t> request, std::span<uint8_t> buff,
                   const ProbeTexts& texts) {
  if (auto [n, err] = port.WriteWithin(request, kProbeWriteLimit); err) {
    base::Logf(texts.writeError, err);
    if (port.Closed()) return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [n, err] = port.Read(buff);
  if (err && err != base::ErrEOF()) base::Logf(texts.readError, err);
  if (n == 0) return false;
  std::span<const uint8_t> response = buff.first(n);
  if (std::optional<ambe::Packet> p = ambe::ParsePacket(response)) {
    base::Printf(texts.packetLine, p->Type, p->Length, p->Data);
  } else {
    base::Printf("%s %s\n", texts.rawLabel, response);
  }
  return true;
}

// ProbeDevice asks the device for its product identification and its
// version string, and prints each reply. It returns whether the device
// answered either: a device that is being reset is judged by that.
bool ProbeDevice(ambe::PortHandle& port) {
  std::vector<uint8_t> buff(1024);
  const bool first = ProbeExchange(
      port, ambe::productIdRequest, buff,
      {"Error writing to serial port for check: %v", "Error reading from serial port for check: %v",
       "AMBE device response -> Type: 0x%x, Length: %d, Data: %s\n", "Raw response from AMBE device:"});
  if (port.Closed()) return first;
  const bool second = ProbeExchange(port, ambe::versionRequest, buff,
                                    {"Error writing second command to serial port: %v",
                                     "Error reading from serial port for second command: %v",
                                     "AMBE device response (2) -> Type: 0x%x, Length: %d, Data: %s\n",
                                     "Raw response from AMBE device (2):"});
  return first || second;
}

// SpawnWorker starts fn on a detached thread. RunBridge blocks SIGINT,
// SIGTERM and SIGUSR1 before it starts any, and threads inherit the mask,
// so those signals always reach the main thread's signalfd and never
// interrupt a worker's system calls.
template <typename F>
void SpawnWorker(F fn) {
  std::thread(std::move(fn)).detach();
}

// BlockStopSignals blocks SIGINT, SIGTERM and SIGUSR1 in the calling
// thread, and so in every thread it starts from then on, and returns a
// signalfd that reads them. A blocked standard signal waits as one pending
// bit of its own, so no number of SIGUSR1 can crowd out a stop request. From
// here on SIGINT and SIGTERM no longer end the process by themselves.
base::UniqueFd BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    base::Fatalf("Failed to block signals: %v", base::SysError(err));
  }
  // An ignored signal is discarded even while blocked; blocked, its default
  // action can no longer end the process.
  signal(SIGUSR1, SIG_DFL);
  base::UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd) base::Fatalf("Failed to create signal descriptor: %v", base::SysError(errno));
  return fd;
}

// ReadableWithin waits at most limit for fd to become readable; false when
// the time ran out or a signal came first.
bool ReadableWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// WaitForStop blocks until SIGINT or SIGTERM has arrived in the signalfd,
// calling onStats for each SIGUSR1 meanwhile and, under a service manager,
// running its ticks when they are due.
void WaitForStop(int fd, const std::function<void()>& onStats, ambebridge::ServiceTicks* ticks) {
  for (;;) {
    if (ticks != nullptr && !ReadableWithin(fd, ticks->Until(std::chrono::steady_clock::now()))) {
      ticks->Tick(std::chrono::steady_clock::now());
      continue;
    }
    signalfd_siginfo info;
    ssize_t n = ::read(fd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info) || info.ssi_signo != SIGUSR1) return;
    onStats();
  }
}

// Millis is a duration in whole milliseconds.
int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// StatsLine is the line that SIGUSR1 asks for: what the bridge has done
// since the start, as name=value fields, the UDP side's first. Each counter
// carries its own field name; the fields of the replays after the device's
// returns are left out when the replay is turned off (restores is null), so
// that the line stays as it was.
std::string StatsLine(const udpserver::Server& server, const ambe::PumpCounts& pumps,
                      const ambe::Reconnector& link, const ambe::RestoreCounts* restores) {
  std::string line = "Counters:";
  server.Counters().AppendTo(line);
  std::optional<udpserver::UDPAddr> client = server.LastClient();
  std::optional<std::chrono::steady_clock::duration> idle = server.SinceLastClient();
  pumps.Fields.AppendTo(line);
  link.Counters().AppendTo(line);
  line += base::Sprintf(" client=%s client_idle_ms=%s", client ? client->String() : "none",
                        idle ? std::to_string(Millis(*idle)) : "none");
  if (restores != nullptr) restores->Fields.AppendTo(line);
  return line;
}

// HangForTests tells whether the tests asked, through an environment
// variable that only they set, that the first datagram hang the thread
// that takes it, as a deadlock would: they watch the watchdog's pings stop.
bool HangForTests() {
  static const bool hang = getenv("AMBE_TEST_HANG_ON_DATAGRAM") != nullptr;
  return hang;
}

// NewServiceStatus returns what keeps the service manager told of the
// bridge's state, or null when no service manager asked (NOTIFY_SOCKET is
// unset): then nothing of it runs.
std::shared_ptr<ambebridge::ServiceStatus> NewServiceStatus(const Settings& s, const Endpoints& ends,
                                                            const std::shared_ptr<ambe::PumpCounts>& counts,
                                                            ambe::Reconnector& link) {
  std::shared_ptr<notify::Notifier> notifier = notify::Notifier::FromEnvironment();
  if (!notifier->Enabled()) return nullptr;
  auto status = std::make_shared<ambebridge::ServiceStatus>(notifier, s.portName, [server = ends.server, counts] {
    std::optional<udpserver::UDPAddr> client = server->LastClient();
    return ambebridge::Traffic{client ? std::optional(client->String()) : std::nullopt, counts->ToDevice.Load(),
                               counts->FromDevice.Load()};
  });
  link.OnStateChange([status](ambe::DeviceState state) { status->DeviceChanged(state); });
  return status;
}

// StartServiceTicks says the bridge is ready and returns the main thread's
// periodic work for the service manager, watching each part of the bridge
// that waits for input: the pumps, the receive loop and the datagram
// handler.
std::unique_ptr<ambebridge::ServiceTicks> StartServiceTicks(const std::shared_ptr<ambebridge::ServiceStatus>& status,
                                                            const Endpoints& ends, ambe::PumpCounts& counts,
                                                            const base::Liveness& handlerLive) {
  std::shared_ptr<notify::Notifier> notifier = status->Notifier();
  status->Ready();
  base::LivenessCheck check;
  check.Watch("the serial pump", &counts.SerialLive);
  // A write that hangs while the device is away waits on the device, not
  // on the bridge; only a hang while the device counts as open stops the
  // pings.
  check.Watch("the UDP pump", &counts.UDPLive, [status] { return status->Device() != ambe::DeviceState::Open; });
  check.Watch("the receive loop", &ends.server->ReceiveLive());
  check.Watch("the datagram handler", &handlerLive);
  return std::make_unique<ambebridge::ServiceTicks>(*notifier, *status, std::move(check),
                                                     std::chrono::steady_clock::now());
}

// RunBridge wires the two endpoints together, runs the bridge until SIGINT
// or SIGTERM and shuts it down in order: the threads and the shutdown are
// those of the map at the top of this file.
void RunBridge(const Settings& s, const Endpoints& ends) {
  // Before any thread starts, so that every one inherits the mask.
  base::UniqueFd signals = BlockStopSignals();
  auto [udpReader, udpWriter] = base::NewPipe();
  // What clients told the device, for its returns; none when turned off.
  // Shared with the pumps and the reconnecting thread, which may outlive
  // main.
  std::shared_ptr<ambe::SettingsMemory> memory;
  std::shared_ptr<ambe::RestoreCounts> restores;
  if (s.restoreSettings) {
    memory = std::make_shared<ambe::SettingsMemory>();
    restores = std::make_shared<ambe::RestoreCounts>();
  }
  // Set at the shutdown, so that a replay under way gives up rather than
  // hold the shutdown for up to a second a packet.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  // The device may go away and come back while the bridge runs, or stop
  // answering and be reset; each time it comes back it is probed as at
  // start-up and given back its settings, before any client's packet
  // reaches it.
  auto restore = [memory, restores, stopping, path = s.portName](ambe::PortHandle& port) {
    if (memory) ambe::RestoreSettings(port, *memory, path, restores.get(), [stopping] { return stopping->load(); });
  };
  auto link =
      std::make_shared<ambe::Reconnector>(ends.serial, ProbeDevice, std::chrono::seconds(1), s.silence, restore);
  // Shared with the pumps, which may outlive main.
  auto counts = std::make_shared<ambe::PumpCounts>();
  // Writes the summary of lines held back by the log's limit when no later
  // line brings it out; asleep while nothing is held back.
  SpawnWorker([] { base::RunLogSummaries(); });
  std::shared_ptr<ambebridge::ServiceStatus> status = NewServiceStatus(s, ends, counts, *link);
  SpawnWorker([link] { link->Run(); });
  SpawnWorker([link, counts, server = ends.server] {
    // One handle after the other: the one opened at start-up, then the one
    // of each return.
    while (std::shared_ptr<ambe::PortHandle> port = link->WaitForPort()) {
      ambe::ProcessSerialData(*port, *server, counts.get(), link.get());
      link->PortFailed();
      counts->SerialLive.Waiting();  // for the device to come back
    }
  });
  // Set once the UDP pump has returned, which the shutdown waits for.
  auto udpPumpDone = std::make_shared<std::promise<void>>();
  std::future<void> udpPumpEnded = udpPumpDone->get_future();
  SpawnWorker([reader = udpReader, serial = ends.serial, link, counts, memory, udpPumpDone] {
    ambe::ProcessUDPData(*reader, *serial, link.get(), counts.get(), memory.get());
    udpPumpDone->set_value();
  });
  // The first client changes the status sentence at once; later clients
  // show in its next refresh, so that no packet costs a notification.
  auto firstClient = std::make_shared<std::once_flag>();
  auto onDatagram = [status, firstClient] {
    if (status) std::call_once(*firstClient, [&status] { status->Refresh(); });
    if (HangForTests()) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  };
  auto handlerLive = std::make_shared<base::Liveness>();
  udpserver::Handler packetHandler = [writer = udpWriter, onDatagram, handlerLive](std::span<const uint8_t> data,
                                                                                   const udpserver::UDPAddr&) {
    handlerLive->Working();
    onDatagram();
    if (auto [n, err] = writer->Write(data); err) base::LimitedLogf("Failed to write UDP data to pipe: %v", err);
    handlerLive->Waiting();
  };
  // The same hand-over, done on the receive loop's thread when the UDP pump
  // already waits for bytes: one thread hand-off less on the voice path.
  udpserver::TryHandler tryPacketHandler = [writer = udpWriter, onDatagram](std::span<const uint8_t> data,
                                                                            const udpserver::UDPAddr&) {
    onDatagram();
    std::optional<base::IoResult> res = writer->TryWrite(data);
    if (!res) return false;
    if (res->err) base::LimitedLogf("Failed to write UDP data to pipe: %v", res->err);
    return true;
  };
  SpawnWorker([server = ends.server, packetHandler, tryPacketHandler] {
    if (base::Error err = server->Start(packetHandler, tryPacketHandler)) base::Fatalf("Server error: %v", err);
  });

  base::Printf("UDP Server started on port %s and serial port %s at %d baud\n", s.networkPort,
               s.portName, s.baudRate);
  base::Printf("Parsing packets from UDP to Serial only\n");
  base::Printf("Press Ctrl+C to stop.\n");
  std::unique_ptr<ambebridge::ServiceTicks> ticks;
  if (status) ticks = StartServiceTicks(status, ends, *counts, *handlerLive);
  WaitForStop(
      signals.Get(), [&] { base::LogLine(StatsLine(*ends.server, *counts, *link, restores.get())); }, ticks.get());
  if (status) status->Stopping();

  // A reopen under way ends first (its probe given half a second), so that
  // its lines come before the shutdown's; none starts afterwards.
  stopping->store(true);
  link->Stop();
  base::Printf("\nShutting down server...\n");
  udpWriter->Close();
  if (base::Error err = ends.server->Stop()) base::Fatalf("Error stopping server: %v", err);
  // The loop logs the counts that still wait for their line as it ends;
  // it ends at once, and the bound only keeps a stuck one from holding up
  // the exit.
  (void)ends.server->WaitReceiveEnded(std::chrono::milliseconds(500));
  // The UDP pump parses what it still holds and meets the end of the pipe
  // at once; its last lines belong before the summaries. The bound only
  // keeps a write to a stalled device from holding up the exit.
  (void)udpPumpEnded.wait_for(std::chrono::milliseconds(100));
  // Lines held back are summed up now, whether their second is over or not.
  base::FlushLogSummaries();
  base::Printf("Server stopped\n");
  link->ReportDrops();
}

// CloseOnReturn closes the serial port when main returns normally, after
// the shutdown; a fatal end skips it, as it skips every clean-up.
class CloseOnReturn {
 public:
  explicit CloseOnReturn(std::shared_ptr<ambe::SerialManager> s) : serial(std::move(s)) {}
  ~CloseOnReturn() { (void)serial->Close(); }
  CloseOnReturn(const CloseOnReturn&) = delete;
  CloseOnReturn& operator=(const CloseOnReturn&) = delete;

 private:
  std::shared_ptr<ambe::SerialManager> serial;
};

}  // namespace

int main(int argc, char** argv) {
  // Until the bridge runs and reports its counters, SIGUSR1 must not end the
  // process, as its default action would.
  signal(SIGUSR1, SIG_IGN);
  ambebridge::Options opts;
  if (std::optional<int> status = ParseCommandLine(argc, argv, opts)) return *status;
  const Settings settings = LoadSettings(opts.configFile);
  const Endpoints ends = OpenEndpoints(settings);
  CloseOnReturn closeSerial(ends.serial);
  // Nothing else runs yet, so the probe may use the handle directly.
  (void)ProbeDevice(*ends.serial->Port);
  RunBridge(settings, ends);
  return 0;
}

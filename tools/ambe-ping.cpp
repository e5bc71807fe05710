// ambe-ping: asks a running ambe-bridge's device who it is, over UDP.
//
//   ambe-ping [-n COUNT] [-t MILLISECONDS] HOST [PORT]
//
// Sends the product-identification and version requests, prints each answer
// with its round-trip time, and exits 0 when every request was answered, 1
// when one was not (time-out or error), 2 on a bad command line.
//
// Unlike the tools that wait in a loop (tools/stop_signal.h), it leaves
// SIGINT and SIGTERM their default action: it holds nothing to clean up,
// and each of its waits is bounded by -t.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ambe/parser.h"
#include "base/fd.h"
#include "base/flag.h"
#include "base/log.h"
#include "base/result.h"
#include "command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host;
  std::string port = "2460";
  int64_t count = 1;
  int64_t timeoutMs = 1000;
};

struct Request {
  const char* label;
  const std::array<uint8_t, 5>& packet;
};
constexpr Request kRequests[] = {{"product", ambe::productIdRequest}, {"version", ambe::versionRequest}};

const char kUsage[] = "Usage: ambe-ping [-n COUNT] [-t MILLISECONDS] HOST [PORT]\n";

// ParseOptions reads the command line into o, or returns the exit status
// when the program is to end now (usage shown, or a bad command line).
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  base::FlagSet flags;
  tools::MustDefine({
      flags.IntVar(&o.count, "n", 1, 1, 1000000, "rounds of the two requests"),
      flags.IntVar(&o.timeoutMs, "t", 1000, 1, 1000000, "milliseconds to wait for each answer"),
  });
  std::vector<std::string> rest;
  if (std::optional<int> status = tools::ParseCommandLine(flags, argc, argv, kUsage, rest)) return status;
  if (rest.empty() || rest.size() > 2) {
    base::WriteAll(2, kUsage);
    return 2;
  }
  o.host = rest[0];
  if (rest.size() == 2) o.port = rest[1];
  return std::nullopt;
}

// Connect returns a UDP socket connected to host and port, so that only the
// bridge's datagrams arrive and an unreachable port reports an error.
base::Result<base::UniqueFd> Connect(const Options& o) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res);
  if (rc != 0) return {{}, base::Errorf("cannot resolve %s port %s: %s", o.host, o.port, gai_strerror(rc))};
  base::Error err;
  base::UniqueFd fd;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd s(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s && connect(s.Get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      fd = std::move(s);
      break;
    }
    err = base::SysError(errno);
  }
  freeaddrinfo(res);
  if (!fd) return {{}, base::Errorf("cannot reach %s port %s: %v", o.host, o.port, err)};
  return {std::move(fd), {}};
}

struct Answer {
  std::string text;
  double ms;
};

// Field is the control field that a request asks for, and that its answer
// carries as its first payload byte.
uint8_t Field(const Request& req) { return req.packet[ambe::headSize]; }

// Ask sends one request and waits for the answer with the same field.
base::Result<Answer> Ask(int fd, const Request& req, int64_t timeoutMs) {
  auto start = Clock::now();
  if (send(fd, req.packet.data(), req.packet.size(), 0) < 0) {
    return {{}, base::Errorf("send: %v", base::SysError(errno))};
  }
  auto deadline = start + std::chrono::milliseconds(timeoutMs);
  uint8_t buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p {fd, POLLIN, 0};
    int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return {{}, base::Errorf("no %s answer within %d ms", req.label, timeoutMs)};
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return {{}, base::Errorf("no %s answer: %v", req.label, base::SysError(errno))};
    // Where the packet ends in the datagram; one cut short still shows what
    // came of its text.
    const size_t got = static_cast<size_t>(n);
    const size_t end =
        got < ambe::headSize ? got : std::min(got, ambe::headSize + ambe::PayloadLength({buf, got}));
    // Ours is a control packet whose payload begins with the request's
    // field. A late answer to an earlier request, another packet, or bytes
    // after a packet too short to hold a field are not ours.
    if (end < ambe::headSize + 1 || buf[0] != ambe::headerByte || buf[3] != ambe::controlType ||
        buf[ambe::headSize] != Field(req)) {
      continue;
    }
    std::string text(reinterpret_cast<char*>(buf) + ambe::headSize + 1, end - ambe::headSize - 1);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {{text, ms}, {}};
  }
}

std::string Millis(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (std::optional<int> status = ParseOptions(argc, argv, o)) return *status;
  auto [fd, err] = Connect(o);
  if (err) {
    base::WriteAll(2, base::Sprintf("ambe-ping: %v\n", err));
    return 1;
  }
  std::vector<double> times;
  int64_t failed = 0;
  for (int64_t round = 0; round < o.count; round++) {
    for (const Request& req : kRequests) {
      auto [answer, aerr] = Ask(fd.Get(), req, o.timeoutMs);
      if (aerr) {
        base::WriteAll(2, base::Sprintf("ambe-ping: %v\n", aerr));
        failed++;
        continue;
      }
      times.push_back(answer.ms);
      base::Printf("%s: %q  time=%s ms\n", req.label, answer.text, Millis(answer.ms));
    }
  }
  if (o.count > 1 && !times.empty()) {
    std::sort(times.begin(), times.end());
    base::Printf("%d of %d answered, rtt min/median/max = %s/%s/%s ms\n", times.size(),
                 times.size() + static_cast<size_t>(failed), Millis(times.front()),
                 Millis(times[times.size() / 2]), Millis(times.back()));
  }
  return failed == 0 ? 0 : 1;
}

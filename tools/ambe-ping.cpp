// ambe-ping: asks a running ambe-bridge's device who it is, over UDP.
//
//   ambe-ping [-n COUNT] [-t MILLISECONDS] HOST [PORT]
//
// Sends the product-identification and version requests, prints each answer
// with its round-trip time, and exits 0 when every request was answered, 1
// when one was not (time-out or error), 2 on a bad command line.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/result.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host;
  std::string port = "2460";
  long count = 1;
  long timeoutMs = 1000;
};

struct Request {
  const char* label;
  uint8_t field;
};
constexpr Request kRequests[] = {{"product", 0x30}, {"version", 0x31}};

const char kUsage[] = "Usage: ambe-ping [-n COUNT] [-t MILLISECONDS] HOST [PORT]\n";

bool ParseOptions(int argc, char** argv, Options* o) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    long* target = a == "-n" ? &o->count : a == "-t" ? &o->timeoutMs : nullptr;
    if (target != nullptr) {
      char* end = nullptr;
      if (i + 1 >= argc || (*target = std::strtol(argv[i + 1], &end, 10)) < 1 || *end != '\0' ||
          *target > 1000000) {
        base::WriteAll(2, base::Sprintf("ambe-ping: %s needs a number from 1 to 1000000\n%s", a, kUsage));
        return false;
      }
      i++;
    } else if (a == "-h" || a == "--help") {
      base::WriteAll(1, kUsage);
      exit(0);
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty() || rest.size() > 2) {
    base::WriteAll(2, kUsage);
    return false;
  }
  o->host = rest[0];
  if (rest.size() == 2) o->port = rest[1];
  return true;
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

// Ask sends one request and waits for the answer with the same field.
base::Result<Answer> Ask(int fd, const Request& req, long timeoutMs) {
  const uint8_t packet[] = {0x61, 0x00, 0x01, 0x00, req.field};
  auto start = Clock::now();
  if (send(fd, packet, sizeof packet, 0) < 0) return {{}, base::Errorf("send: %v", base::SysError(errno))};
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
    // A late answer to an earlier request, or another packet, is not ours.
    if (n < 5 || buf[0] != 0x61 || buf[3] != 0x00 || buf[4] != req.field) continue;
    size_t len = std::min<size_t>(static_cast<size_t>(n), 4 + (size_t{buf[1]} << 8 | buf[2]));
    std::string text(reinterpret_cast<char*>(buf) + 5, len - 5);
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
  if (!ParseOptions(argc, argv, &o)) return 2;
  auto [fd, err] = Connect(o);
  if (err) {
    base::WriteAll(2, base::Sprintf("ambe-ping: %v\n", err));
    return 1;
  }
  std::vector<double> times;
  long failed = 0;
  for (long round = 0; round < o.count; round++) {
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

#include "echo_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ambe/parser.h"
#include "base/format.h"
#include "raw_terminal.h"
#include "stop.h"

namespace bench {
namespace {

using ambe::headSize;

// No packet the client sends is longer; a length field above it can only
// come from a start byte found in the middle of something else.
constexpr size_t kMaxPayload = 322;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t SequenceOf(std::span<const uint8_t> p) {
  const uint8_t* seq = p.data() + headSize;
  return uint32_t{seq[0]} << 24 | uint32_t{seq[1]} << 16 | uint32_t{seq[2]} << 8 | seq[3];
}

// BuildPayload writes the payload of the packet with sequence number seq
// into out.
void BuildPayload(uint32_t seq, Shape shape, std::vector<uint8_t>& out) {
  out.resize(shape.payload);
  for (size_t i = 0; i < shape.payload; i++) {
    // The sequence number first, then a filler that differs from packet to
    // packet and holds every byte value, the start byte included.
    out[i] = i < 4 ? static_cast<uint8_t>(seq >> (24 - 8 * i)) : static_cast<uint8_t>(seq * 131 + i * 29 + 7);
  }
}

}  // namespace

Tally& Tally::operator+=(const Tally& o) {
  sent += o.sent;
  datagrams += o.datagrams;
  whole += o.whole;
  echoes += o.echoes;
  lost += o.lost;
  late += o.late;
  duplicates += o.duplicates;
  garbled += o.garbled;
  strayBytes += o.strayBytes;
  refused += o.refused;
  return *this;
}

void BuildPacket(uint32_t seq, Shape shape, std::vector<uint8_t>& payload, std::vector<uint8_t>& out) {
  BuildPayload(seq, shape, payload);
  out.clear();
  ambe::EncodePacketInto(ambe::NewPacket(shape.type, payload), out);
}

base::Result<std::unique_ptr<EchoClient>> EchoClient::Open(uint16_t port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {nullptr, base::Wrap("socket: ", base::SysError(errno))};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connected: only the relay's replies arrive, and a port nobody listens
  // on shows as a refusal instead of silence.
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return {nullptr, base::Wrap("connect: ", base::SysError(errno))};
  }
  std::unique_ptr<EchoClient> c(new EchoClient(std::move(fd), false));
  c->inbox.resize(65536);
  return {std::move(c), {}};
}

base::Result<std::unique_ptr<EchoClient>> EchoClient::OpenTerminal(const std::string& path) {
  // Non-blocking, so that a full line is waited for in poll, where a stop
  // request is seen, and a read finds the line empty instead of waiting.
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {nullptr, base::PathError("open", path, errno)};
  if (base::Error err = tools::MakeRaw(fd.Get())) return {nullptr, err};
  std::unique_ptr<EchoClient> c(new EchoClient(std::move(fd), true));
  c->inbox.resize(65536);
  return {std::move(c), {}};
}

base::Result<uint32_t> EchoClient::send(Shape shape) {
  auto seq = static_cast<uint32_t>(sent.size());
  BuildPacket(seq, shape, payload, scratch);
  sent.push_back(Sent{NowNs(), 0, shape, State::InFlight});
  tally.sent++;
  if (terminal) return {seq, writeTerminal(scratch)};
  for (;;) {
    ssize_t n = ::send(fd.Get(), scratch.data(), scratch.size(), 0);
    if (n >= 0) return {seq, {}};
    if (errno == EINTR && !StopRequested()) continue;
    if (errno == EINTR) return {seq, ErrInterrupted()};
    // An earlier datagram found no listener; this one still went out.
    if (errno == ECONNREFUSED) {
      tally.refused++;
      continue;
    }
    return {seq, base::Wrap("send: ", base::SysError(errno))};
  }
}

// writeTerminal writes one packet to the device's terminal, all of it: a
// short count is followed by the rest, and a full line is waited for (or a
// stop).
base::Error EchoClient::writeTerminal(std::span<const uint8_t> p) {
  while (!p.empty()) {
    ssize_t n = ::write(fd.Get(), p.data(), p.size());
    if (n >= 0) {
      p = p.subspan(static_cast<size_t>(n));
      continue;
    }
    const int e = errno;
    if (StopRequested()) return ErrInterrupted();
    if (e == EINTR) continue;
    if (e != EAGAIN) return base::Wrap("write: ", base::SysError(e));
    pollfd out[2] = {{fd.Get(), POLLOUT, 0}, {SignalFd(), POLLIN, 0}};
    if (poll(out, 2, -1) < 0 && errno != EINTR) {
      return base::Wrap("poll: ", base::SysError(errno));
    }
  }
  return {};
}

// receive waits until a reply arrives, deadline (ns) passes or a stop
// comes, whichever is first, then takes every reply already queued.
base::Error EchoClient::receive(int64_t deadline) {
  if (StopRequested()) return ErrInterrupted();
  int64_t left = std::max<int64_t>(deadline - NowNs(), 0);
  pollfd p[2] = {{fd.Get(), POLLIN, 0}, {SignalFd(), POLLIN, 0}};
  // To the microsecond, since the paced run sends on a schedule.
  const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
  if (ppoll(p, 2, &wait, nullptr) < 0) {
    return errno == EINTR ? base::Error() : base::Wrap("poll: ", base::SysError(errno));
  }
  for (;;) {
    if (terminal) {
      ssize_t n = ::read(fd.Get(), inbox.data(), inbox.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {};
      if (n < 0) return base::Wrap("read: ", base::SysError(errno));
      if (n == 0) return base::Error::New("read: the line was hung up");
      onBytes({inbox.data(), static_cast<size_t>(n)}, NowNs());
      continue;
    }
    ssize_t n = recv(fd.Get(), inbox.data(), inbox.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
      if (errno == ECONNREFUSED) {
        tally.refused++;
        continue;
      }
      return base::Wrap("recv: ", base::SysError(errno));
    }
    onDatagram({inbox.data(), static_cast<size_t>(n)}, NowNs());
  }
}

bool EchoClient::isSent(std::span<const uint8_t> p) const {
  if (p.size() < headSize + 4 || ambe::PayloadLength(p) + headSize != p.size()) return false;
  uint32_t seq = SequenceOf(p);
  if (seq >= sent.size() || sent[seq].shape.payload != ambe::PayloadLength(p)) return false;
  BuildPacket(seq, sent[seq].shape, payload, expected);
  return std::equal(p.begin(), p.end(), expected.begin(), expected.end());
}

void EchoClient::onDatagram(std::span<const uint8_t> d, int64_t now) {
  tally.datagrams++;
  if (isSent(d)) tally.whole++;
  onBytes(d, now);
}

// onBytes adds reply bytes to the stream and takes every packet now whole.
void EchoClient::onBytes(std::span<const uint8_t> d, int64_t now) {
  stream.insert(stream.end(), d.begin(), d.end());
  size_t pos = 0;
  for (;;) {
    auto start = std::find(stream.begin() + static_cast<long>(pos), stream.end(), ambe::headerByte);
    tally.strayBytes += static_cast<uint64_t>(start - stream.begin()) - pos;
    pos = static_cast<size_t>(start - stream.begin());
    if (stream.size() - pos < headSize) break;
    size_t len = ambe::PayloadLength({stream.data() + pos, headSize});
    if (len < 4 || len > kMaxPayload) {
      // Not a packet of ours: this start byte is stray, look past it.
      tally.strayBytes++;
      pos++;
      continue;
    }
    if (stream.size() - pos < headSize + len) break;
    onPacket({stream.data() + pos, headSize + len}, now);
    pos += headSize + len;
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<long>(pos));
}

void EchoClient::onPacket(std::span<const uint8_t> p, int64_t now) {
  if (!isSent(p)) {
    tally.garbled++;
    return;
  }
  Sent& s = sent[SequenceOf(p)];
  switch (s.state) {
    case State::InFlight:
      s.state = State::Echoed;
      s.doneAt = now;
      tally.echoes++;
      break;
    case State::Lost:
      tally.late++;
      break;
    case State::Echoed:
      tally.duplicates++;
      break;
  }
}

// giveUp marks every packet still in flight from sequence number from on as
// lost and returns how many there were.
uint64_t EchoClient::giveUp(uint32_t from) {
  uint64_t n = 0;
  for (size_t i = from; i < sent.size(); i++) {
    if (sent[i].state != State::InFlight) continue;
    sent[i].state = State::Lost;
    n++;
  }
  tally.lost += n;
  return n;
}

base::Result<std::optional<int64_t>> EchoClient::RoundTrip(Shape shape, std::chrono::milliseconds timeout) {
  auto [seq, err] = send(shape);
  if (err) return {std::nullopt, err};
  const int64_t deadline = sent[seq].at + std::chrono::nanoseconds(timeout).count();
  while (sent[seq].state == State::InFlight) {
    if (NowNs() >= deadline) {
      giveUp(seq);
      return {std::nullopt, {}};
    }
    if (base::Error rerr = receive(deadline)) return {std::nullopt, rerr};
  }
  return {sent[seq].doneAt - sent[seq].at, {}};
}

base::Result<WindowRun> EchoClient::Windowed(Shape shape, int window, uint64_t count,
                                             std::chrono::milliseconds timeout) {
  const auto first = static_cast<uint32_t>(sent.size());
  const int64_t patience = std::chrono::nanoseconds(timeout).count();
  WindowRun run;
  uint64_t issued = 0;
  int stalls = 0;
  const int64_t start = NowNs();
  int64_t lastProgress = start;
  while (run.echoes + run.lost < count) {
    const uint64_t inFlight = issued - run.echoes - run.lost;
    for (uint64_t i = inFlight; i < static_cast<uint64_t>(window) && issued < count; i++, issued++) {
      if (auto [seq, err] = send(shape); err) return {run, err};
    }
    const uint64_t before = tally.echoes;
    if (base::Error err = receive(lastProgress + patience)) return {run, err};
    if (tally.echoes > before) {
      run.echoes += tally.echoes - before;
      lastProgress = NowNs();
      stalls = 0;
    } else if (NowNs() >= lastProgress + patience) {
      run.lost += giveUp(first);
      lastProgress = NowNs();
      if (++stalls == 3) return {run, base::Errorf("no echo for %d ms, three times in a row", timeout.count())};
    }
  }
  run.seconds = static_cast<double>(NowNs() - start) / 1e9;
  return {run, {}};
}

base::Result<WindowRun> EchoClient::Paced(const std::vector<Shape>& shapes, int rate, uint64_t count,
                                          std::chrono::milliseconds timeout) {
  const auto first = static_cast<uint32_t>(sent.size());
  const uint64_t before = tally.echoes;
  const int64_t step = 1'000'000'000 / rate;
  WindowRun run;
  const int64_t start = NowNs();
  for (uint64_t i = 0; i < count; i++) {
    const int64_t due = start + static_cast<int64_t>(i) * step;
    while (NowNs() < due) {
      if (base::Error err = receive(due)) return {run, err};
    }
    if (auto [seq, err] = send(shapes[i % shapes.size()]); err) return {run, err};
  }
  const int64_t deadline = NowNs() + std::chrono::nanoseconds(timeout).count();
  while (tally.echoes - before < count && NowNs() < deadline) {
    if (base::Error err = receive(deadline)) return {run, err};
  }
  run.echoes = tally.echoes - before;
  run.lost = giveUp(first);
  run.seconds = static_cast<double>(NowNs() - start) / 1e9;
  run.rtts.resize(shapes.size());
  for (size_t i = first; i < sent.size(); i++) {
    if (sent[i].state == State::Echoed) run.rtts[(i - first) % shapes.size()].push_back(sent[i].doneAt - sent[i].at);
  }
  return {run, {}};
}

}  // namespace bench

/*
 * Builds the soak's extra senders and the bytes they send. ConnectedSocket binds a non-blocking
 * UDP socket to a given loopback address and connects it to the bridge's port, and Sender wraps
 * that descriptor to send one datagram at a time and count what waits. Garbage draws the garbage
 * client's datagrams from its own seeded Rng, and no datagram it makes can begin a control packet.
 * StrangerDatagram alternates between a gain setting and a speech request with an id far above the
 * client's.
 */
#include "senders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "ambe/parser.h"
#include "base/error.h"
#include "base/format.h"
#include "ledger.h"
#include "sim_protocol.h"

namespace soak {

base::Result<base::UniqueFd> ConnectedSocket(const char* ip, uint16_t bridgePort) {
  // Non-blocking, so that neither Send nor Drain can hold up the run; a send the kernel cannot
  // take at once fails instead of waiting.
  base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {{}, base::Wrap("socket: ", base::SysError(errno))};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return {{}, base::Errorf("bad address %q", ip)};
  // sin_port is still 0 here, so the system picks the port; the address bound is the one the
  // bridge's allow list judges.
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return {{}, base::Wrap(std::string("bind ") + ip + ": ", base::SysError(errno))};
  }
  // The same sockaddr is reused for the peer: the family stays, and only the address and port
  // change.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(bridgePort);
  // Connecting lets send go out without an address each time, and recv then takes only datagrams
  // that come from the bridge's address and port.
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return {{}, base::Wrap("connect: ", base::SysError(errno))};
  }
  return {std::move(fd), {}};
}

base::Result<std::unique_ptr<Sender>> Sender::Open(const char* ip, uint16_t bridgePort) {
  auto [fd, err] = ConnectedSocket(ip, bridgePort);
  if (err) return {nullptr, err};
  std::unique_ptr<Sender> s(new Sender);
  s->fd = std::move(fd);
  return {std::move(s), {}};
}

bool Sender::Send(std::span<const uint8_t> datagram) {
  // True only when the whole datagram was taken; -1, as EAGAIN on this non-blocking socket gives,
  // means false.
  return send(fd.Get(), datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

uint64_t Sender::Drain() {
  uint64_t n = 0;
  // Datagrams are only counted, not kept; recv truncates one longer than 2048 bytes, and it still
  // counts once.
  uint8_t buf[2048];
  for (;;) {
    const ssize_t got = recv(fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (got >= 0) {
      n++;
      continue;
    }
    if (errno == EINTR) continue;
    return n;  // EAGAIN; or ECONNREFUSED, which only says the bridge's port was closed a moment ago
  }
}

void Garbage::random(std::vector<uint8_t>& out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Each byte is the low eight bits of one draw. A start byte becomes 0x00, so random bytes
    // never begin a packet.
    auto b = static_cast<uint8_t>(rng.Next());
    out.push_back(b == ambe::headerByte ? 0x00 : b);
  }
}

std::vector<uint8_t> Garbage::startRun() {
  // Each start byte's length begins with a start byte or 0xff: far over the
  // limit.
  std::vector<uint8_t> d(1 + rng.Next() % 40, ambe::headerByte);
  d.push_back(0xff);
  return d;
}

std::vector<uint8_t> Garbage::hugeHead() {
  // A start byte, then a length that is far over the limit, then 0 to 39 random bytes that hold no
  // start byte.
  std::vector<uint8_t> d = {ambe::headerByte, 0x7f, 0xff};
  random(d, rng.Next() % 40);
  return d;
}

// A fair draw between the two kinds; each gives at least one parse error.
std::vector<uint8_t> Garbage::OverLimit() { return rng.Next() % 2 == 0 ? startRun() : hugeHead(); }

std::vector<uint8_t> Garbage::Next() {
  std::vector<uint8_t> d;
  // Six cases drawn about evenly, so roughly one datagram in six is empty and one in six is longer
  // than the bridge's buffer.
  switch (rng.Next() % 6) {
    case 0:
      // From 1 to 300 bytes: always under kReceiveBufferSize, so the bridge never cuts these.
      random(d, 1 + rng.Next() % 300);
      break;
    case 1:
      d = startRun();
      break;
    case 2:
      d = hugeHead();
      break;
    case 3: {
      // A speech packet's head and part of its samples: the rest of the
      // packet is taken from whatever comes next.
      const std::vector<uint8_t> head = {ambe::headerByte, 0x01, 0x42, ambe::speechType, sim::kFieldSpeechData,
                                         sim::kSamplesPerFrame};
      // Its length and type bytes make this a speech header, so its start byte cannot begin a
      // control packet. From 0 to 99 random bytes follow.
      d = head;
      random(d, rng.Next() % 100);
      break;
    }
    case 4:
      // From 328 to 1027 bytes: always over kReceiveBufferSize, so the bridge cuts every one of
      // these.
      random(d, kReceiveBufferSize + 1 + rng.Next() % 700);
      break;
    default:
      break;  // empty
  }
  return d;
}

std::vector<uint8_t> StrangerDatagram(uint64_t n) {
  // Even n: a control packet that sets the gain to kGain + 0x11. The client never sets that gain,
  // so any answer made with it shows the stranger got in.
  if (n % 2 == 0) {
    const uint8_t payload[] = {sim::kFieldGain, static_cast<uint8_t>(kGain + 0x11)};
    return ambe::EncodePacket(ambe::NewPacket(ambe::controlType, payload));
  }
  // Ids far above any the client uses in a run.
  return RequestPacket(0xf0000000u + static_cast<uint32_t>(n));
}

}  // namespace soak

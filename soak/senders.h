// The soak run's other senders: a second client that the bridge's allow
// list admits and that sends garbage for a while, and a stranger that the
// list keeps out, on another loopback address. Each is a UDP socket
// connected to the bridge, bound to its own address on a port the system
// picks; what they send is made here, from the run's seed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "random.h"

namespace soak {

// The address the soak's clients send from, which the bridge allows, and
// the stranger's, which it does not.
inline constexpr char kClientAddress[] = "127.0.0.1";
inline constexpr char kStrangerAddress[] = "127.0.0.2";

// The bridge's receive buffer: a longer datagram is cut.
inline constexpr size_t kReceiveBufferSize = 327;

// ConnectedSocket makes a non-blocking UDP socket bound to ip, on a port
// the system picks, and connected to the bridge's port on 127.0.0.1: what
// every sender of a soak run sends from, the soak's own client included.
// Errors: the system's, with the step that failed.
base::Result<base::UniqueFd> ConnectedSocket(const char* ip, uint16_t bridgePort);

class Sender {
 public:
  // Open opens its ConnectedSocket. Errors: ConnectedSocket's.
  static base::Result<std::unique_ptr<Sender>> Open(const char* ip, uint16_t bridgePort);

  int Fd() const { return fd.Get(); }
  // Send sends one datagram; false when the system refused it.
  bool Send(std::span<const uint8_t> datagram);
  // Drain reads every datagram that waits and returns how many came.
  uint64_t Drain();

 private:
  base::UniqueFd fd;
};

// Garbage makes the garbage client's datagrams: random bytes, runs of the
// start byte, headers with impossible lengths, speech packets cut short,
// datagrams longer than the bridge takes, and empty ones. None holds a
// control packet, nor ends in a start byte whose length the next datagram
// could complete into one: a client's garbage may cost the answers around
// it, but it must not change the device's setting, which every later
// answer would show.
//
// Of these, only the headers with impossible lengths are sure to give the
// bridge a parse error: random bytes hold no start byte, an empty datagram
// adds nothing to the stream, and a speech packet cut short is completed
// by the bytes after it, into a broken packet.
class Garbage {
 public:
  explicit Garbage(uint64_t seed) : rng(seed) {}
  std::vector<uint8_t> Next();
  // OverLimit is one of the datagrams with impossible lengths: after a
  // whole packet, each gives one parse error or more.
  std::vector<uint8_t> OverLimit();

 private:
  // random appends n random bytes, none of them a start byte.
  void random(std::vector<uint8_t>& out, size_t n);
  // The two kinds of OverLimit.
  std::vector<uint8_t> startRun();
  std::vector<uint8_t> hugeHead();

  Rng rng;
};

// StrangerDatagram is the stranger's n-th datagram: by turns a setting of
// another gain than the client's and a speech request of its own. Were it
// let in, the answers would show its gain, or go to it.
std::vector<uint8_t> StrangerDatagram(uint64_t n);

}  // namespace soak

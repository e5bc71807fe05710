// EchoClient: the benchmark's client. It sends device packets to a relay on
// the loopback address (or straight to the device's terminal, to measure
// the device alone), finds the echoes in what comes back, and checks every
// reply datagram and every echoed byte against what it sent.
//
//   auto [client, err] = bench::EchoClient::Open(port);
//   auto [rtt, rerr] = client->RoundTrip(bench::kShortPacket, timeout);  // ns, or none when lost
//   auto [run, werr] = client->Windowed(bench::kShortPacket, 16, 20000, timeout);
//   auto [voice, verr] = client->Paced({bench::kSpeechPacket}, 500, 2500, timeout);
//
// Each packet carries its own sequence number in the first four payload
// bytes and a filler derived from it, so an echo names the packet it
// answers and any changed byte shows. Replies are read as one byte stream,
// so a relay that joins or splits packets across datagrams still has its
// echoes counted; each datagram is also judged on its own (one whole packet,
// exactly as sent, or not).
//
// Ownership: the client owns its socket. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace bench {

// The shape of the packets a measurement sends: type byte and payload size.
struct Shape {
  uint8_t type;
  uint16_t payload;
};
inline constexpr Shape kShortPacket{0x01, 13};   // 4+13 bytes: a channel frame
inline constexpr Shape kSpeechPacket{0x02, 322};  // 4+322 bytes: a speech frame

// Tally counts what a client saw. Every field only grows.
struct Tally {
  uint64_t sent = 0;        // packets sent
  uint64_t datagrams = 0;   // reply datagrams received
  uint64_t whole = 0;       // replies that were exactly one packet, byte for byte as sent
  uint64_t echoes = 0;      // packets whose echo came back within the time-out
  uint64_t lost = 0;        // packets given up on after the time-out
  uint64_t late = 0;        // echoes of packets already given up on
  uint64_t duplicates = 0;  // further echoes of a packet already echoed
  uint64_t garbled = 0;     // framed packets that match nothing sent
  uint64_t strayBytes = 0;  // reply bytes outside any packet
  uint64_t refused = 0;     // sends or receives refused: nothing listened on the port

  Tally& operator+=(const Tally& o);
};

// WindowRun is the outcome of one windowed or paced run.
struct WindowRun {
  uint64_t echoes = 0;  // packets echoed
  uint64_t lost = 0;    // packets given up on
  double seconds = 0;   // from the first send to the last echo or give-up
  // Paced only: the round trips of the packets echoed, ns, in the order
  // sent, one list for each shape given.
  std::vector<std::vector<int64_t>> rtts;
};

class EchoClient {
 public:
  // Open makes a UDP socket connected to 127.0.0.1:port. Errors: the
  // system's.
  static base::Result<std::unique_ptr<EchoClient>> Open(uint16_t port);

  // OpenTerminal opens the terminal at path, raw, to talk to the device with
  // no relay between. Its replies are a byte stream, so Counts().datagrams
  // and whole stay 0. Errors: the system's.
  static base::Result<std::unique_ptr<EchoClient>> OpenTerminal(const std::string& path);

  // RoundTrip sends one packet and waits up to timeout for its echo. It
  // returns the round-trip time in nanoseconds, or none when the packet was
  // given up on (counted as lost). Errors: the socket's, or ErrInterrupted.
  base::Result<std::optional<int64_t>> RoundTrip(Shape shape, std::chrono::milliseconds timeout);

  // Windowed keeps window packets in flight until count packets have been
  // echoed or given up on; a packet is given up on when nothing at all has
  // come back for timeout. Errors: the socket's, ErrInterrupted, or three
  // give-ups in a row with no echo between (the relay no longer answers).
  base::Result<WindowRun> Windowed(Shape shape, int window, uint64_t count, std::chrono::milliseconds timeout);

  // Paced sends count packets at rate packets a second on a fixed schedule
  // (a late send does not push back the ones after it), the shapes in
  // turn, taking echoes in between, then waits up to timeout for the echoes
  // still due; those that do not come are given up on. shapes must not be
  // empty. Errors: the socket's or ErrInterrupted.
  base::Result<WindowRun> Paced(const std::vector<Shape>& shapes, int rate, uint64_t count,
                                std::chrono::milliseconds timeout);

  const Tally& Counts() const { return tally; }

 private:
  enum class State : uint8_t { InFlight, Echoed, Lost };
  struct Sent {
    int64_t at;      // send time, ns
    int64_t doneAt;  // echo time, ns
    Shape shape;
    State state;
  };

  EchoClient(base::UniqueFd fd, bool terminal) : fd(std::move(fd)), terminal(terminal) {}
  base::Result<uint32_t> send(Shape shape);
  base::Error writeTerminal(std::span<const uint8_t> p);
  base::Error receive(int64_t deadline);
  void onDatagram(std::span<const uint8_t> d, int64_t now);
  void onBytes(std::span<const uint8_t> d, int64_t now);
  void onPacket(std::span<const uint8_t> p, int64_t now);
  bool isSent(std::span<const uint8_t> p) const;
  uint64_t giveUp(uint32_t from);

  base::UniqueFd fd;
  bool terminal;                  // fd is the device's terminal, not a socket
  std::vector<Sent> sent;         // indexed by sequence number
  std::vector<uint8_t> stream;    // reply bytes not yet framed
  std::vector<uint8_t> scratch;   // the packet being sent
  mutable std::vector<uint8_t> payload;   // the payload of the packet being built
  mutable std::vector<uint8_t> expected;  // a sent packet rebuilt for comparison
  std::vector<uint8_t> inbox;     // receive buffer
  Tally tally;
};

// BuildPacket writes the packet with sequence number seq into out, its
// payload by way of payload; both buffers keep their capacity.
void BuildPacket(uint32_t seq, Shape shape, std::vector<uint8_t>& payload, std::vector<uint8_t>& out);

}  // namespace bench

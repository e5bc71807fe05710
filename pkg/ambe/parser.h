// Device packets and the stream parser that cuts them out of a byte stream.
//
// Wire layout: the start byte 0x61 (headerByte), the payload length as an
// unsigned 16-bit big-endian number, a type byte, and the payload. There is
// no checksum and no escaping; 0x61 may occur anywhere after the start byte.
// The bridge never looks inside a packet: it finds where packets begin and
// end, passes them on whole and drops whatever lies between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bufio.h"
#include "base/io.h"
#include "base/result.h"

namespace ambe {

inline constexpr uint8_t headerByte = 0x61;

// The longest payload a packet may declare. No device of this family uses
// a packet near it (the longest, a speech frame, carries 322 bytes), so a
// longer length field means a stray start byte, and the parser refuses it
// rather than swallow up to 64 KiB of the packets behind it.
inline constexpr uint16_t maxPayloadLength = 1020;

// headSize is the size of a packet's head: the start byte, the two length
// bytes and the type byte. The payload follows it.
inline constexpr size_t headSize = 4;

// The packet types.
inline constexpr uint8_t controlType = 0x00;
inline constexpr uint8_t channelType = 0x01;
inline constexpr uint8_t speechType = 0x02;

// The control fields that ask the device who it is; the device answers
// each with a control packet of the same field and its text, NUL-terminated.
inline constexpr uint8_t productIdField = 0x30;
inline constexpr uint8_t versionField = 0x31;

// The two requests of the device probe, whole: a control packet with one
// payload byte, the field.
inline constexpr std::array<uint8_t, 5> productIdRequest = {headerByte, 0x00, 0x01, controlType, productIdField};
inline constexpr std::array<uint8_t, 5> versionRequest = {headerByte, 0x00, 0x01, controlType, versionField};

// PayloadLength reads the length field of a packet's head: its bytes 1 and
// 2, high byte first. head must hold at least those.
constexpr uint16_t PayloadLength(std::span<const uint8_t> head) {
  return static_cast<uint16_t>(head[1] << 8 | head[2]);
}

// Packet is one device packet. Copies and moves stay valid: Data points
// either into Owner, which copies share, or into a buffer that the caller
// keeps alive (packets from ParsePacket, or built by hand).
struct Packet {
  uint8_t Header = 0;
  uint16_t Length = 0;  // the payload length as it stood on the wire
  uint8_t Type = 0;
  std::span<const uint8_t> Data;  // the payload: Length bytes
  // Owner holds the payload of a packet from NextPacket; empty for views.
  std::shared_ptr<const uint8_t[]> Owner;
};

// ParsePacket recognises one whole packet at the very start of data and
// returns it, or nothing when data does not begin with a whole packet (it is
// empty, its first byte is not headerByte, or it is shorter than the length
// field says). Bytes after the packet are ignored; no later start byte is
// looked for. Data of the result is a view into data, not a copy: it is
// valid only while data is and changes with it. Stateless; any thread.
std::optional<Packet> ParsePacket(std::span<const uint8_t> data);

// EncodePacket returns the wire form of p: Header, Length (high byte
// first), Type, then every byte of Data, each written as stored. For a
// packet from ParsePacket or NextPacket this is exactly the input it came
// from. Stateless; any thread.
std::vector<uint8_t> EncodePacket(const Packet& p);

// EncodePacketInto appends the wire form of p, as EncodePacket gives it, to
// out; a buffer used again keeps its capacity, so a sender that encodes
// many packets allocates once.
void EncodePacketInto(const Packet& p, std::vector<uint8_t>& out);

// NewPacket returns a packet of the given type whose Data is a view of
// payload, which the caller keeps alive; Length is its size. A payload over
// 65,535 bytes, more than the length field holds, is cut there.
Packet NewPacket(uint8_t type, std::span<const uint8_t> payload);

// Parser cuts a byte stream into packets. Movable, not copyable.
//
// Thread safety: one thread uses a parser, and nothing else may read its
// source meanwhile: bytes fetched ahead wait in the parser's buffer.
class Parser {
 public:
  Parser(Parser&&) = default;
  Parser& operator=(Parser&&) = default;

  // NextPacket blocks until a whole packet has arrived and returns it with
  // its own copy of the payload. Bytes before a start byte are skipped. The
  // bridge reads with NextInto; NextPacket is kept for the tests and the
  // fuzzer, which check the scan that both share through it.
  // Errors:
  //  - while looking for a start byte, the error exactly as the reader gave
  //    it: base::ErrEOF(), base::ErrNoProgress() after 100 empty source reads
  //    in a row, or the source's own error;
  //  - when the stream ends inside a packet, the packet is dropped and the
  //    scan goes on (and so meets the end again);
  //  - a length over maxPayloadLength makes the start byte noise: the call
  //    returns "packet length N exceeds the limit of 1020 bytes", and the
  //    next one scans on from the byte after that start byte, so a packet
  //    right behind it is found;
  //  - any other error inside a packet comes wrapped: "failed to read packet
  //    length: ", "failed to read packet type: " (the no-progress rule holds
  //    here too) or "failed to read packet data: ", followed by its text.
  //    Length and payload bytes are waited for without limit.
  // After an error the parser stays usable; the next call scans afresh.
  [[nodiscard]] base::Result<Packet> NextPacket();

  // NextInto is NextPacket (the same waits, drops and errors) for a caller
  // that wants the wire form: it appends the packet's bytes to out, exactly
  // as they stood on the stream, and returns their count. out keeps its
  // capacity from one call to the next, so a loop over a reused buffer
  // allocates nothing per packet. On an error out is as it was.
  [[nodiscard]] base::Result<size_t> NextInto(std::vector<uint8_t>& out);

  // PayloadWait is told how many bytes of a payload are missing, once the
  // packet's head has been read and the parser is about to wait for them.
  using PayloadWait = std::function<void(size_t missing)>;

  // OnPayloadWait sets who is told, once per packet whose payload is not
  // whole in the buffer, before the parser reads on (the serial pump
  // sleeps there through the line's time for them: LinePace). Called on
  // the parser's thread; nothing is told by default.
  void OnPayloadWait(PayloadWait wait) { payloadWait = std::move(wait); }

  // Ready tells whether a whole packet is already buffered, first thing: the
  // next call would return it without reading the source, so without
  // waiting.
  bool Ready() const;

 private:
  friend Parser NewParser(base::Reader& reader);
  explicit Parser(base::Reader& source);

  struct Head {
    uint16_t length = 0;
    uint8_t type = 0;
  };
  // next finds the next packet: it reads the head, then the payload into
  // the bytes that payloadFor(head) gives; dropped() undoes that when the
  // stream ends inside the payload and the scan goes on. Defined in the
  // source file, which alone uses it.
  template <typename PayloadFor, typename Dropped>
  base::Result<Head> next(PayloadFor payloadFor, Dropped dropped);

  std::unique_ptr<base::BufferedReader> own;  // set unless the source already buffers
  base::BufferedReader* reader;               // every byte of the stream comes through it
  PayloadWait payloadWait;
};

// NewParser returns a parser over source, which the caller keeps alive for
// the parser's life. A base::BufferedReader with a buffer of at least
// base::BufferedReader::DefaultSize bytes is read directly; any other
// source gets a buffered reader of that size of the parser's own.
Parser NewParser(base::Reader& source);

}  // namespace ambe

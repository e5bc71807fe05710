/*
 * Frames and unframes device packets on a byte stream. Parser::next scans the reader for the start
 * byte, peeks at the two length bytes and checks them against maxPayloadLength, then reads the
 * type and the payload into space that a caller's function supplies. NextPacket supplies a shared
 * heap buffer that the returned Packet owns; NextInto appends the whole packet to the caller's
 * vector. The parser reads through a BufferedReader: the source itself when it is one of at least
 * DefaultSize, otherwise one it owns. ParsePacket, EncodePacket and NewPacket work on spans and
 * vectors without a reader.
 */
#include "parser.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace ambe {
namespace {

// A stream that ends inside a packet only loses that packet; the next scan
// then meets the end (or the bytes that follow) on its own.
bool EndsPacket(const base::Error& err) {
  return err == base::ErrEOF() || err == base::ErrUnexpectedEOF();
}

base::BufferedReader* AsLargeBufferedReader(base::Reader& source) {
  auto* br = dynamic_cast<base::BufferedReader*>(&source);
  // Any other reader, and a BufferedReader smaller than DefaultSize, gives nullptr; the Parser
  // then wraps the source in a BufferedReader of its own.
  if (br != nullptr && br->Size() >= base::BufferedReader::DefaultSize) return br;
  return nullptr;
}

// AppendHead appends a packet's head and room for payloadSize bytes of
// payload to out, and returns where the payload goes.
uint8_t* AppendHead(std::vector<uint8_t>& out, uint8_t header, uint16_t length, uint8_t type, size_t payloadSize) {
  const size_t at = out.size();
  // Resizing can move out's storage, so the head pointer is taken only after it. The payload bytes
  // are left for the caller to fill.
  out.resize(at + headSize + payloadSize);
  uint8_t* head = out.data() + at;
  head[0] = header;
  // The length is written big-endian: 1020 gives 03 fc.
  head[1] = static_cast<uint8_t>(length >> 8);
  head[2] = static_cast<uint8_t>(length & 0xff);
  head[3] = type;
  return head + headSize;
}

}  // namespace

std::optional<Packet> ParsePacket(std::span<const uint8_t> data) {
  // Emptiness is tested first, so data[0] is never read from an empty span. A packet that is not
  // whole yet gives none, not an error.
  if (data.empty() || data[0] != headerByte || data.size() < headSize) return std::nullopt;
  uint16_t length = PayloadLength(data);
  if (data.size() < headSize + length) return std::nullopt;
  // Data views the caller's buffer and there is no Owner, so the packet is valid only as long as
  // that buffer is.
  return Packet{data[0], length, data[3], data.subspan(headSize, length), nullptr};
}

std::vector<uint8_t> EncodePacket(const Packet& p) {
  std::vector<uint8_t> out;
  EncodePacketInto(p, out);
  return out;
}

void EncodePacketInto(const Packet& p, std::vector<uint8_t>& out) {
  uint8_t* payload = AppendHead(out, p.Header, p.Length, p.Type, p.Data.size());
  if (!p.Data.empty()) std::memcpy(payload, p.Data.data(), p.Data.size());
}

Packet NewPacket(uint8_t type, std::span<const uint8_t> payload) {
  // A payload over 65535 bytes is cut to that size, so Length always fits its 16-bit field and
  // matches Data.
  payload = payload.first(std::min<size_t>(payload.size(), UINT16_MAX));
  return Packet{headerByte, static_cast<uint16_t>(payload.size()), type, payload, nullptr};
}

Parser::Parser(base::Reader& source) : reader(AsLargeBufferedReader(source)) {
  if (reader == nullptr) {
    // The owned buffer reads from source, so source must outlive the Parser in both cases.
    own = std::make_unique<base::BufferedReader>(source);
    reader = own.get();
  }
}

Parser NewParser(base::Reader& source) { return Parser(source); }

template <typename PayloadFor, typename Dropped>
base::Result<Parser::Head> Parser::next(PayloadFor payloadFor, Dropped dropped) {
  for (;;) {
    auto [start, err] = reader->ReadByte();
    if (err) return {{}, err};
    // Any byte other than the start byte is skipped, which brings the scan back into step after
    // noise or a lost packet.
    if (start != headerByte) continue;

    // Looked at before it is taken: a length that is too long leaves both
    // bytes for the next scan.
    auto [lengthBytes, lenErr] = reader->Peek(2);
    if (lenErr) {
      // A short peek returns the bytes it did get; they are discarded so that the next ReadByte
      // goes past them.
      reader->Discard(lengthBytes.size());
      if (EndsPacket(lenErr)) continue;
      return {{}, base::Wrap("failed to read packet length: ", lenErr)};
    }
    const uint8_t head[3] = {start, lengthBytes[0], lengthBytes[1]};
    uint16_t length = PayloadLength(head);
    if (length > maxPayloadLength) {
      return {{}, base::Errorf("packet length %d exceeds the limit of %d bytes", length, maxPayloadLength)};
    }
    reader->Discard(2);

    auto [packetType, typeErr] = reader->ReadByte();
    if (typeErr) {
      if (EndsPacket(typeErr)) continue;
      return {{}, base::Wrap("failed to read packet type: ", typeErr)};
    }

    const Head h{length, packetType};
    std::span<uint8_t> payload = payloadFor(h);
    // payloadWait is told only the bytes not buffered yet: a 322-byte payload with 100 already
    // buffered reports 222. When the whole payload is buffered, it is not called.
    if (payloadWait && payload.size() > reader->Buffered()) payloadWait(payload.size() - reader->Buffered());
    if (auto [n, dataErr] = reader->ReadFull(payload); dataErr) {
      // The space is given back before the scan goes on: NextPacket drops its buffer, and NextInto
      // cuts out back to its old size.
      dropped();
      if (EndsPacket(dataErr)) continue;
      return {{}, base::Wrap("failed to read packet data: ", dataErr)};
    }
    return {h, {}};
  }
}

base::Result<Packet> Parser::NextPacket() {
  std::shared_ptr<uint8_t[]> payload;
  auto [h, err] = next(
      [&payload](Head head) {
        // An empty payload allocates nothing; the Packet then has empty Data and no Owner.
        if (head.length == 0) return std::span<uint8_t>();
        // One allocation per packet; the payload is overwritten whole.
        payload = std::make_shared_for_overwrite<uint8_t[]>(head.length);
        return std::span<uint8_t>(payload.get(), head.length);
      },
      [&payload] { payload.reset(); });
  if (err) return {{}, err};
  Packet p{headerByte, h.length, h.type, {}, nullptr};
  if (payload) {
    p.Data = {payload.get(), h.length};
    // Data is taken from the raw pointer before the shared pointer moves into Owner. Moving a
    // shared pointer leaves the buffer where it is, so Data stays valid.
    p.Owner = std::move(payload);
  }
  return {std::move(p), {}};
}

base::Result<size_t> Parser::NextInto(std::vector<uint8_t>& out) {
  const size_t at = out.size();
  auto [h, err] = next(
      [&out](Head head) {
        return std::span<uint8_t>(AppendHead(out, headerByte, head.length, head.type, head.length), head.length);
      },
      [&out, at] { out.resize(at); });
  if (err) {
    // On any error out keeps exactly the bytes it had before the call.
    out.resize(at);
    return {0, err};
  }
  // The count is of appended bytes, head included: 326 for a 322-byte payload.
  return {headSize + h.length, {}};
}

bool Parser::Ready() const {
  // Only bytes already buffered are looked at and nothing is read, so true means the next packet
  // can be parsed without blocking. Noise before the start byte makes it false even when a whole
  // packet follows.
  std::span<const uint8_t> b = reader->Unread();
  if (b.size() < headSize || b[0] != headerByte) return false;
  const uint16_t length = PayloadLength(b);
  return length <= maxPayloadLength && b.size() >= headSize + length;
}

}  // namespace ambe

/*
 * Drives parsers over scripted sources whose steps say what each source read gives, and checks
 * packets, errors and the count of source reads after each call. ExpectCalls runs one script
 * through NextPacket or NextInto against a list of Want values built by Pkt, Err and Wrapped.
 * Separate tests cover Ready, the payload-wait callback, sharing a caller's buffered reader,
 * payload ownership, ParsePacket and the encoders. A seeded random stream of packets among junk
 * checks that what comes out lies in the input in order, and matches it exactly when the junk
 * holds no start byte.
 */
#include "ambe/parser.h"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scriptreader.h"

namespace ambe {
namespace {

using base::Error;
using testsupport::ScriptReader;
using Bytes = std::vector<uint8_t>;
using Steps = std::vector<ScriptReader::Step>;

// What one NextPacket call must return, and how many source reads have been
// made once it has.
struct Want {
  bool packet = false;
  uint16_t length = 0;
  uint8_t type = 0;
  Bytes data;
  Error errIs;          // compared by identity when set
  std::string errText;  // compared in full for errors
  int readsAfter = -1;  // -1: not checked
};

// A packet want leaves both error fields empty; reads is the read count expected once the call has
// returned.
Want Pkt(uint16_t length, uint8_t type, Bytes data, int reads) {
  return {true, length, type, std::move(data), {}, "", reads};
}
// Err checks the very error and its text; Wrapped checks the text alone, since a wrapped error is
// a new value and cannot match by identity.
Want Err(const Error& e, int reads) { return {false, 0, 0, {}, e, e.Text(), reads}; }
Want Wrapped(std::string text, int reads) { return {false, 0, 0, {}, {}, std::move(text), reads}; }

// Cat joins script pieces in order, so long runs of empty reads can sit between byte steps.
Steps Cat(std::initializer_list<Steps> parts) {
  Steps all;
  for (const Steps& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// n default steps: reads that give no bytes and no error, as the no-progress cases need.
Steps Empty(int n) { return Steps(n); }
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ExpectCalls checks the calls of one parser over src: NextPacket's, or
// with wire set NextInto's, which must give the same packets in their wire
// form, appended to what the buffer held, and leave it as it was on errors.
void ExpectCalls(ScriptReader& src, const std::vector<Want>& wants, bool wire = false) {
  Parser parser = NewParser(src);
  // The buffer starts with two marker bytes so NextInto must append after them, and on an error
  // leave exactly these.
  const Bytes before = {0xEE, 0xEE};
  for (size_t i = 0; i < wants.size(); i++) {
    const Want& w = wants[i];
    SCOPED_TRACE("call " + std::to_string(i));
    Packet p;
    Error err;
    // A fresh buffer per call; p's Data views it, so it stays valid for the checks of this call.
    Bytes out = before;  // p is a view into it
    if (wire) {
      auto [n, werr] = parser.NextInto(out);
      err = werr;
      if (err) {
        EXPECT_EQ(out, before) << "the buffer changed on an error";
      } else {
        // The returned count must match the bytes actually appended.
        ASSERT_EQ(n, out.size() - before.size());
        // The appended bytes must begin with one whole packet; the next check makes sure nothing
        // follows it.
        std::optional<Packet> parsed = ParsePacket(std::span<const uint8_t>(out).subspan(before.size()));
        ASSERT_TRUE(parsed);
        p = *parsed;
        EXPECT_EQ(headSize + p.Length, n) << "bytes beyond the packet";
      }
    } else {
      auto [np, nerr] = parser.NextPacket();
      p = np;
      err = nerr;
    }
    if (w.packet) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(p.Header, headerByte);
      EXPECT_EQ(p.Length, w.length);
      EXPECT_EQ(p.Type, w.type);
      EXPECT_EQ(Bytes(p.Data.begin(), p.Data.end()), w.data);
    } else {
      // The text is compared in full for every error; Err also sets errText from the error, so
      // identity is checked on top.
      EXPECT_EQ(err.Text(), w.errText);
      if (w.errIs) {
        EXPECT_EQ(err, w.errIs) << "not the very error the source gave";
      }
    }
    // Read counts show the parser reads no more than it needs: for instance, a second packet
    // already buffered comes with no new read.
    if (w.readsAfter >= 0) {
      EXPECT_EQ(src.Reads(), w.readsAfter);
    }
  }
}

TEST(ParserTest, NextPacket) {
  const Error eof = base::ErrEOF();
  const Error noProgress = base::ErrNoProgress();
  const Error closed = Error::New("Port has been closed");
  const Error boom = Error::New("boom");
  // A pattern of i*7, wrapping at 256, makes a shifted or lost byte in the longest payload show.
  Bytes longest(maxPayloadLength);
  for (size_t i = 0; i < longest.size(); i++) longest[i] = static_cast<uint8_t>(i * 7);

  struct Case {
    std::string name;
    Steps steps;
    ScriptReader::Step final;
    std::vector<Want> wants;
  };
  // Worked lengths: 0x03 0xFC is 1020, exactly allowed; 0x03 0xFD is 1021, refused; 0x61 0x61
  // reads as 0x6100, 24832. final is what the source gives once the steps run out, so a dropped
  // packet's scan meets it again.
  const std::vector<Case> cases = {
      {"leading junk is skipped", {{{0x00, 0x61, 0x00, 0x02, 0x0A, 0x01, 0x02}}}, {{}, eof},
       {Pkt(2, 0x0A, {1, 2}, 1), Err(eof, 2)}},
      {"zero-length packet is complete after its type byte", {{{0x61, 0, 0}}, {{0x07}}}, {{}, boom},
       {Pkt(0, 7, {}, 2), Err(boom, 3)}},
      {"two packets in one read, the second without reading",
       {{{0x61, 0, 1, 5, 0xAA, 0x61, 0, 0, 6}}}, {{}, eof},
       {Pkt(1, 5, {0xAA}, 1), Pkt(0, 6, {}, 1), Err(eof, 2)}},
      {"stream ending after 61 00 drops the packet in the same call", {{{0x61, 0x00}}}, {{}, eof},
       {Err(eof, 3)}},
      {"dropped bytes are not searched again", {{{0x61, 0, 5, 1, 0x61, 0, 0, 2}}}, {{}, eof},
       {Err(eof, 3)}},
      {"the longest payload allowed", {{Join({0x61, 0x03, 0xFC, 0x01}, longest)}}, {{}, eof},
       {Pkt(maxPayloadLength, 0x01, longest, 1), Err(eof, 2)}},
      {"a longer one is noise: only its start byte goes, the packet behind it is found",
       {{{0x61, 0xFF, 0xFF, 0x00, 0x61, 0x00, 0x01, 0x00, 0x30}}}, {{}, eof},
       {Wrapped("packet length 65535 exceeds the limit of 1020 bytes", 1), Pkt(1, 0, {0x30}, 1), Err(eof, 2)}},
      {"a 0x61 right after the start byte makes such a length",
       {{{0x61, 0x61, 0x00, 0x01, 0x07, 0xAA}}}, {{}, eof},
       {Wrapped("packet length 24832 exceeds the limit of 1020 bytes", 1), Pkt(1, 7, {0xAA}, 1), Err(eof, 2)}},
      {"the length just over the limit, across reads",
       {{{0x61, 0x03}}, {{0xFD, 0x61, 0, 0}}, {{0x09}}}, {{}, eof},
       {Wrapped("packet length 1021 exceeds the limit of 1020 bytes", 2), Pkt(0, 9, {}, 3), Err(eof, 4)}},
      {"an error that came with the last payload byte waits", {{{0x61, 0, 2, 7, 0xAA, 0xBB}, eof}},
       {{}, boom}, {Pkt(2, 7, {0xAA, 0xBB}, 1), Err(eof, 1), Err(boom, 2)}},
      {"100 empty reads while scanning", Cat({Empty(100), {{{0x61, 0, 0, 5}}}}), {{}, eof},
       {Err(noProgress, 100), Pkt(0, 5, {}, 101)}},
      {"100 empty reads while reading the type",
       Cat({{{{0x61, 0, 1}}}, Empty(100), {{{0x07}}, {{0x61, 0, 0, 8}}}}), {{}, eof},
       {Wrapped("failed to read packet type: multiple Read calls return no data or error", 101),
        Pkt(0, 8, {}, 103)}},
      {"length and payload wait without limit",
       Cat({{{{0x61}}}, Empty(1000), {{{0x00}}}, Empty(1000), {{{0x01}}, {{0x07}}}, Empty(1000),
            {{{0x42}}}}),
       {{}, eof}, {Pkt(1, 7, {0x42}, 3005)}},
      {"a source error while scanning comes back unwrapped",
       {{{0x00, 0x01}}, {{}, closed}, {{0x61, 0, 0, 3}}}, {{}, eof},
       {Err(closed, 2), Pkt(0, 3, {}, 3)}},
      {"a source error in the length is wrapped", {{{0x61}}, {{}, closed}}, {{}, closed},
       {Wrapped("failed to read packet length: Port has been closed", 2), Err(closed, 3)}},
      {"a source error in the type is wrapped", {{{0x61, 0, 1}}, {{}, closed}}, {{}, closed},
       {Wrapped("failed to read packet type: Port has been closed", 2), Err(closed, 3)}},
      {"a source error in the payload is wrapped", {{{0x61, 0, 2, 7, 0xAA}}, {{}, closed}},
       {{}, closed}, {Wrapped("failed to read packet data: Port has been closed", 2), Err(closed, 3)}},
      {"only the end itself drops a packet, not an error that wraps it",
       {{{0x61, 0, 2, 7, 0xAA}}, {{}, base::Wrap("pipe: ", eof)}}, {{}, eof},
       {Wrapped("failed to read packet data: pipe: EOF", 2), Err(eof, 3)}},
      {"unexpected end from the source drops the packet too",
       {{{0x61, 0}}, {{}, base::ErrUnexpectedEOF()}, {{0x61, 0, 0, 4}}}, {{}, eof},
       {Pkt(0, 4, {}, 3)}},
  };
  // Every case runs through both calls, because NextInto must show the same waits, drops, errors
  // and read counts as NextPacket.
  for (bool wire : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (wire ? " (NextInto)" : ""));
      ScriptReader src({}, c.final);
      for (const auto& s : c.steps) src.Add(s);
      ExpectCalls(src, c.wants, wire);
    }
  }
}

// Ready says whether the next packet can come without reading the source.
TEST(ParserTest, ReadyOnlyWithAWholePacketFirstInTheBuffer) {
  // First read: two whole packets and 61 00 of a third. Second read: the third's rest, a stray
  // 0x00, a refused 61 FF FF, then 61 00 00 08.
  ScriptReader src({{{0x61, 0, 1, 5, 0xAA, 0x61, 0, 0, 6, 0x61, 0}}, {{0, 7, 0x00, 0x61, 0xff, 0xff, 0x61, 0, 0, 8}}});
  Parser parser = NewParser(src);
  EXPECT_FALSE(parser.Ready()) << "nothing read yet";
  Bytes out;
  ASSERT_FALSE(parser.NextInto(out).err);
  EXPECT_TRUE(parser.Ready());
  ASSERT_FALSE(parser.NextInto(out).err);
  // The second packet came from the first read's bytes, so still only one read has been made.
  EXPECT_FALSE(parser.Ready()) << "only the start of the third is there";
  EXPECT_EQ(src.Reads(), 1);
  ASSERT_FALSE(parser.NextInto(out).err);
  EXPECT_EQ(src.Reads(), 2);
  // A whole packet is buffered, but a byte to skip comes before it, so Ready is false.
  EXPECT_FALSE(parser.Ready()) << "a stray byte comes first";
  EXPECT_EQ(parser.NextInto(out).err.Text(), "packet length 65535 exceeds the limit of 1020 bytes");
  // The scan resumes after the refused start byte, so FF FF must be skipped first.
  EXPECT_FALSE(parser.Ready()) << "the refused length's bytes come first";
  ASSERT_FALSE(parser.NextInto(out).err);
  // out was never cleared: the four packets are appended in order, and the refused length added
  // nothing.
  EXPECT_EQ(out, Bytes({0x61, 0, 1, 5, 0xAA, 0x61, 0, 0, 6, 0x61, 0, 0, 7, 0x61, 0, 0, 8}));
  EXPECT_EQ(src.Reads(), 2);
}

// The payload wait is told, once per packet and before the parser reads
// on, how many payload bytes the buffer lacks; never for a packet that is
// whole in the buffer. It is told at the moment the source has given what
// the reads before it gave, and no more.
TEST(ParserTest, PayloadWaitIsToldWhatTheBufferLacks) {
  struct Case {
    std::string name;
    Steps steps;
    std::vector<size_t> told;  // missing counts, in order
    // The read count at each notice shows it came before the parser read on for the payload.
    std::vector<int> readsWhenTold;
  };
  // In "the head in pieces" the head is whole after the third read, with one payload byte
  // buffered, so 2 are missing and the notice comes at read 3; a refused length gives no notice,
  // only the real head after it.
  const std::vector<Case> cases = {
      {"a whole packet", {{{0x61, 0, 3, 1, 0xA, 0xB, 0xC}}}, {}, {}},
      {"an empty payload", {{{0x61, 0, 0, 1}}}, {}, {}},
      {"the head alone", {{{0x61, 0, 3, 1}}, {{0xA, 0xB, 0xC}}}, {3}, {1}},
      {"the head and part of the payload", {{{0x61, 0, 3, 1, 0xA}}, {{0xB}}, {{0xC}}}, {2}, {1}},
      {"the head in pieces", {{{0x61}}, {{0, 3}}, {{1, 0xA}}, {{0xB, 0xC}}}, {2}, {3}},
      {"two packets, the second cut", {{{0x61, 0, 1, 1, 0xA, 0x61, 0, 2, 1}}, {{0xB, 0xC}}}, {2}, {1}},
      {"one told for each packet", {{{0x61, 0, 2, 1, 0xA}}, {{0xB, 0x61, 0, 1, 1}}, {{0xC}}}, {1, 1}, {1, 2}},
      {"a refused length is not a head", {{{0x61, 0xFF, 0xFF, 0x61, 0, 1, 1}}, {{0xA}}}, {1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader src;
    for (const auto& s : c.steps) src.Add(s);
    Parser parser = NewParser(src);
    std::vector<size_t> told;
    std::vector<int> reads;
    parser.OnPayloadWait([&](size_t missing) {
      told.push_back(missing);
      reads.push_back(src.Reads());
    });
    Bytes out;
    // Runs until the script's end comes as base::ErrEOF(); other errors, such as a refused length,
    // are passed over.
    while (parser.NextInto(out).err != base::ErrEOF()) {
    }
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(reads, c.readsWhenTold);
  }
}

// After the caller takes the first 0x61, the reader holds 00 00 01 61 00 00 02 61 00 00 03; the
// parser skips 00 00 01 and returns type 2.
TEST(ParserTest, ReadsThroughALargeBufferedReader) {
  const Bytes three = {0x61, 0, 0, 1, 0x61, 0, 0, 2, 0x61, 0, 0, 3};
  struct {
    size_t size;
    size_t leftInReader;  // what the caller's reader still holds after one packet
  } cases[] = {
      {base::BufferedReader::DefaultSize, 4},  // shared: the parser reads through it
      {base::BufferedReader::DefaultSize - 1, 0},  // too small: drained into the parser's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ScriptReader src({{three}});
    base::BufferedReader br(src, c.size);
    ASSERT_FALSE(br.ReadByte().err);  // the caller took the first start byte
    Parser parser = NewParser(br);
    auto [p, err] = parser.NextPacket();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(p.Type, 2);
    EXPECT_EQ(br.Buffered(), c.leftInReader);
    EXPECT_EQ(src.Reads(), 1);
  }
}

// The parser is destroyed before the packets are checked, so their payload must live in Owner, not
// in the parser's buffer.
TEST(ParserTest, PacketsOwnTheirPayload) {
  ScriptReader src({{{0x61, 0, 3, 9, 1, 2, 3}}});
  std::vector<Packet> kept;
  {
    Parser parser = NewParser(src);
    auto [p, err] = parser.NextPacket();
    ASSERT_FALSE(err) << err.Text();
    Packet copy = p;
    kept.push_back(std::move(p));
    kept.push_back(copy);
  }
  // Growing the vector copies kept[0] 98 times and moves the elements; every copy must still
  // encode the same bytes.
  kept.resize(100, kept[0]);  // reallocates: the payload must not move
  for (const Packet& p : kept) EXPECT_EQ(EncodePacket(p), (Bytes{0x61, 0, 3, 9, 1, 2, 3}));
}

TEST(ParserTest, ParsePacket) {
  struct Case {
    std::string name;
    Bytes in;
    bool ok;
    uint16_t length;
    uint8_t type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"zero-length packet", {0x61, 0, 0, 7}, true, 0, 7, {}},
      {"first packet only", {0x61, 0, 2, 1, 0xAA, 0xBB, 0x61, 0, 0, 7}, true, 2, 1, {0xAA, 0xBB}},
      {"too short for its length", {0x61, 0, 5, 1, 0xAA}, false, 0, 0, {}},
      {"shorter than the head", {0x61, 0}, false, 0, 0, {}},
      {"empty", {}, false, 0, 0, {}},
      {"start byte not at offset 0", {0, 0x61, 0, 0, 7}, false, 0, 0, {}},
      {"big-endian length", Join({0x61, 1, 2, 3}, Bytes(0x102, 0x61)), true, 0x102, 3, Bytes(0x102, 0x61)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePacket(c.in);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->Header, headerByte);
    EXPECT_EQ(p->Length, c.length);
    EXPECT_EQ(p->Type, c.type);
    EXPECT_EQ(Bytes(p->Data.begin(), p->Data.end()), c.data);
    // Offset 4 is headSize: the payload view starts right after the head.
    EXPECT_EQ(p->Data.data(), c.in.data() + 4) << "Data is a view into the input";
    // Encoding gives back exactly the first 4 + length input bytes; anything after the packet is
    // left out.
    EXPECT_EQ(EncodePacket(*p), Bytes(c.in.begin(), c.in.begin() + 4 + c.length));
  }
}

TEST(ParserTest, BuildAndAppendPackets) {
  // EncodePacketInto appends to what the buffer holds; a buffer cleared
  // and used again keeps its storage.
  Bytes out = {0xEE};
  const Bytes payload = {0x30, 0x41, 0x00};
  EncodePacketInto(NewPacket(controlType, payload), out);
  EncodePacketInto(NewPacket(speechType, {}), out);
  // The 0xEE marker stays first; the control packet encodes as 61 00 03 00 and its three payload
  // bytes.
  EXPECT_EQ(out, (Bytes{0xEE, 0x61, 0, 3, 0x00, 0x30, 0x41, 0x00, 0x61, 0, 0, 0x02}));
  const uint8_t* storage = out.data();
  out.clear();
  EncodePacketInto(NewPacket(channelType, Bytes(5, 0x61)), out);
  EXPECT_EQ(out, (Bytes{0x61, 0, 5, 0x01, 0x61, 0x61, 0x61, 0x61, 0x61}));
  // After clear the vector keeps its capacity of at least 12 bytes, so the 9-byte packet fits
  // without a new allocation.
  EXPECT_EQ(out.data(), storage);

  // The packet is a view of the payload; one longer than the length field
  // holds is cut where the field ends.
  const Bytes big(70000, 0x07);
  Packet p = NewPacket(speechType, big);
  EXPECT_EQ(p.Header, headerByte);
  // 70000 is cut to 65535, 0xFFFF, the most the length field holds.
  EXPECT_EQ(p.Length, 65535);
  EXPECT_EQ(p.Data.data(), big.data());
  EXPECT_EQ(p.Data.size(), 65535u);
  const Bytes wire = EncodePacket(p);
  EXPECT_EQ(wire.size(), headSize + 65535);
  // ParsePacket applies no maxPayloadLength limit: the 65535-byte packet comes back whole.
  std::optional<Packet> back = ParsePacket(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Length, 65535);

  // The probe's two requests are whole control packets of one field byte.
  for (const auto& [request, field] :
       {std::pair{productIdRequest, productIdField}, std::pair{versionRequest, versionField}}) {
    std::optional<Packet> q = ParsePacket(request);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Type, controlType);
    EXPECT_EQ(Bytes(q->Data.begin(), q->Data.end()), Bytes{field});
    EXPECT_EQ(EncodePacket(*q).size(), request.size());
  }
}

// Random streams: packets of random sizes among random junk, delivered in
// random pieces with empty reads between them.
class RandomStream {
 public:
  RandomStream(uint32_t seed, bool junkHasStartBytes) : rng(seed), startInJunk(junkHasStartBytes) {}

  // Build returns the stream and the wire form of every packet put in it.
  Bytes Build(int packets, std::vector<Bytes>& encoded) {
    Bytes stream;
    for (int i = 0; i < packets; i++) {
      stream = Join(std::move(stream), Junk());
      Bytes head = {headerByte, 0, 0, Byte()};
      // One packet in ten, Pick(0, 9) == 0, may reach maxPayloadLength; the others stay at 300 or
      // less.
      size_t len = Pick(0, 9) == 0 ? Pick(0, maxPayloadLength) : Pick(0, 300);
      // The length goes in high byte first, as PayloadLength reads it.
      head[1] = static_cast<uint8_t>(len >> 8);
      head[2] = static_cast<uint8_t>(len);
      // head grows into the whole wire form, payload included, before it is recorded and appended.
      for (size_t j = 0; j < len; j++) head.push_back(Byte());
      encoded.push_back(head);
      stream = Join(std::move(stream), head);
    }
    return stream;
  }

  // Feed adds stream to src in pieces of 1 to 700 bytes, with up to five
  // empty reads before each.
  void Feed(const Bytes& stream, ScriptReader& src) {
    for (size_t at = 0; at < stream.size();) {
      src.AddEmpty(static_cast<int>(Pick(0, 5)));
      // Each piece is 1 to 700 bytes, capped by what is left of the stream.
      size_t n = std::min(stream.size() - at, Pick(1, 700));
      src.Add({Bytes(stream.begin() + at, stream.begin() + at + n)});
      at += n;
    }
  }

 private:
  size_t Pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); }
  uint8_t Byte() { return static_cast<uint8_t>(Pick(0, 255)); }
  Bytes Junk() {
    Bytes junk(Pick(0, 20));
    for (uint8_t& b : junk) {
      // Without start bytes in junk, every 0x61 is drawn again, so junk can never look like a
      // packet.
      do b = Byte();
      while (!startInJunk && b == headerByte);
    }
    return junk;
  }

  std::mt19937 rng;
  bool startInJunk;
};

TEST(ParserTest, RandomStreamsRoundTrip) {
  // Fixed seeds make every run build the same streams, so a failure repeats.
  for (uint32_t seed : {1u, 7u, 2024u, 65535u}) {
    for (bool startInJunk : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (startInJunk ? " with 0x61 in junk" : ""));
      RandomStream gen(seed, startInJunk);
      std::vector<Bytes> sent;
      Bytes stream = gen.Build(150, sent);
      ScriptReader src;
      gen.Feed(stream, src);
      Parser parser = NewParser(src);

      std::vector<Bytes> got;
      size_t at = 0;
      for (;;) {
        auto [p, err] = parser.NextPacket();
        if (err) {
          // A stray start byte in the junk may declare too long a packet.
          if (startInJunk && err.Text().find("exceeds the limit") != std::string::npos) continue;
          ASSERT_EQ(err, base::ErrEOF()) << err.Text();
          break;
        }
        ASSERT_EQ(p.Data.size(), p.Length);
        Bytes wire = EncodePacket(p);
        // Each result must appear in the stream after the previous one; a stray start byte can
        // yield a packet that is not one of those sent, but its bytes still lie in the input.
        auto it = std::search(stream.begin() + at, stream.end(), wire.begin(), wire.end());
        ASSERT_NE(it, stream.end()) << "packet " << got.size() << " is not in the input in order";
        at = static_cast<size_t>(it - stream.begin()) + wire.size();
        got.push_back(std::move(wire));
      }
      // Without stray start bytes every packet comes out exactly as sent.
      if (!startInJunk) {
        EXPECT_EQ(got, sent);
      }
      // Every scripted step must have been read: no packet was left unparsed at the end.
      EXPECT_EQ(src.Left(), 0u);
    }
  }
}

}  // namespace
}  // namespace ambe

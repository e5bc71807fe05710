// Fuzzes the stream parser over a byte source whose every read the input
// scripts: some bytes, bytes and an error, an error alone, a run of reads
// that yield nothing, or the end of the stream. Properties:
//   - every packet has Header 0x61, Length payload bytes and a Length of at
//     most 1020, and its wire form occurs in the delivered bytes as one
//     contiguous run, each packet after the one before it;
//   - an error is the end of the stream, the no-progress error, one of the
//     script's own errors as it was, one of those wrapped as "failed to
//     read packet length|type|data: " (end-of-stream errors drop a packet
//     and are never wrapped; only the type read gives up on empty reads),
//     or "packet length N exceeds the limit of 1020 bytes" for an N over
//     1020 that a start byte in the delivered bytes declares;
//   - the no-progress error comes only right after 100 empty reads in a row;
//   - every buffer the parser offers the source lies wholly in memory it
//     owns (none of it in ASan's red zones or freed memory);
//   - the parser stops reading once the stream has ended, and each call
//     ends;
//   - when the source never fails and never stays empty long enough to
//     give up, the packets and the refused lengths are exactly those a
//     plain walk over the bytes finds, where a length over the limit makes
//     only its start byte noise.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "ambe/parser.h"
#include "check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Caps that keep one input fast whatever it asks for: room for the largest
// packet across buffer refills, and for dozens of no-progress errors.
constexpr size_t kMaxStream = 96 * 1024;
constexpr size_t kMaxEmptyReads = 4096;
// The longest run of one byte: across a refill of the parser's buffer, with
// room for two of the largest packets; and the most bytes that runs may
// add to one input. Longer runs find nothing new, and a run of start bytes
// costs one refused length per byte.
constexpr size_t kMaxRun = base::BufferedReader::DefaultSize + 2 * (ambe::headSize + ambe::maxPayloadLength);
constexpr size_t kMaxRunBytes = 2 * kMaxRun;
// A run of start bytes costs a refused length for every byte, the dearest
// input there is. It need not cross a refill on its own (the bytes before
// it can bring it there), so it is held to what the longest packet spans,
// and such runs to twice that in one input.
constexpr size_t kMaxStartRun = ambe::headSize + ambe::maxPayloadLength + 1;
constexpr size_t kMaxStartRunBytes = 2 * kMaxStartRun;

// The errors a script may give its source. Each is one value, so the
// checks below can recognise it by identity.
const std::array<base::Error, 5>& ScriptErrors() {
  static const std::array<base::Error, 5> errs = {
      base::ErrEOF(),
      base::ErrUnexpectedEOF(),
      base::Error::New("Port has been closed"),
      base::Error::New("read /dev/ttyUSB0: input/output error"),
      base::Wrap("pipe: ", base::ErrEOF()),  // not the end itself: must not drop a packet
  };
  return errs;
}

bool IsScriptError(const base::Error& err) {
  for (const base::Error& e : ScriptErrors()) {
    if (err == e) return true;
  }
  return false;
}

// One scripted source read: stream bytes [begin, end), then err. A step
// with no bytes and no error is a run of `empty` reads that yield nothing.
struct Step {
  size_t begin = 0, end = 0;
  const base::Error* err = nullptr;
  int empty = 0;
};

struct Script {
  Bytes stream;  // every byte the source will deliver, in order
  std::vector<Step> steps;
  bool hasErrors = false;
  int longestEmptyRun = 0;  // consecutive empty reads, across steps
  size_t emptyReads = 0;
};

class InputReader {
 public:
  explicit InputReader(std::span<const uint8_t> in) : in(in) {}
  bool Done() const { return at == in.size(); }
  uint8_t Byte() { return Done() ? 0 : in[at++]; }
  uint16_t Word() {
    uint8_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, in.size() - at);
    auto out = in.subspan(at, n);
    at += n;
    return out;
  }

 private:
  std::span<const uint8_t> in;
  size_t at = 0;
};

// Decode turns the input into a script. Each step starts with one byte:
// its low three bits pick the kind, the rest is an argument.
Script Decode(std::span<const uint8_t> data) {
  Script s;
  InputReader in(data);
  int emptyRun = 0;
  size_t runBytes = 0;
  size_t startRunBytes = 0;
  while (!in.Done() && s.stream.size() < kMaxStream) {
    uint8_t op = in.Byte();
    uint8_t arg = op >> 3;
    Step st{s.stream.size(), s.stream.size()};
    std::span<const uint8_t> bytes;
    switch (op & 7) {
      case 0: case 1: case 2: bytes = in.Take(arg + 1u); break;  // a short read
      case 3: bytes = in.Take(in.Word()); break;                 // a long read
      case 4: {                                                 // a long run of one byte
        const size_t asked = in.Word() % kMaxRun + 1u;
        const uint8_t value = in.Byte();
        const bool start = value == ambe::headerByte;
        const size_t left = start ? kMaxStartRunBytes - startRunBytes : kMaxRunBytes - runBytes;
        const size_t count = std::min({asked, start ? kMaxStartRun : kMaxRun, left});
        (start ? startRunBytes : runBytes) += count;
        s.stream.insert(s.stream.end(), count, value);
        break;
      }
      case 5:                                                   // reads that yield nothing
        if (s.emptyReads < kMaxEmptyReads) st.empty = arg * 4 + 1;
        break;
      case 6: st.err = &ScriptErrors()[arg % 5]; break;         // an error alone
      case 7:                                                   // bytes and an error
        bytes = in.Take(in.Byte());
        st.err = &ScriptErrors()[arg % 5];
        break;
    }
    s.stream.insert(s.stream.end(), bytes.begin(), bytes.end());
    st.end = s.stream.size();
    if (st.empty == 0 && st.end == st.begin && st.err == nullptr) continue;
    s.hasErrors |= st.err != nullptr;
    emptyRun = st.empty > 0 ? emptyRun + st.empty : 0;
    s.emptyReads += st.empty;
    s.longestEmptyRun = std::max(s.longestEmptyRun, emptyRun);
    s.steps.push_back(st);
  }
  return s;
}

// ScriptedSource plays a script back; past its end every read is the end
// of the stream. Bytes that do not fit the offered buffer come with the
// next read, and so does the step's error.
class ScriptedSource : public base::Reader {
 public:
  explicit ScriptedSource(Script& s) : script(s) {}

  base::IoResult Read(std::span<uint8_t> buf) override {
    FUZZ_CHECK(__asan_region_is_poisoned(buf.data(), buf.size()) == nullptr,
               "the parser offered a buffer that reaches past its memory");
    if (next == script.steps.size()) {
      FUZZ_CHECK(++readsAfterEnd <= 8, "the parser keeps reading a stream that has ended");
      emptyInARow = 0;
      return {0, base::ErrEOF()};
    }
    Step& st = script.steps[next];
    if (st.empty > 0) {
      if (--st.empty == 0) next++;
      emptyInARow++;
      return {};
    }
    emptyInARow = 0;
    size_t n = std::min(buf.size(), st.end - delivered);
    if (n > 0) std::memcpy(buf.data(), script.stream.data() + delivered, n);
    delivered += n;
    if (delivered < st.end) return {n, {}};
    next++;
    return {n, st.err != nullptr ? *st.err : base::Error()};
  }

  // Delivered counts the stream bytes handed out so far.
  size_t Delivered() const { return delivered; }
  // EmptyInARow counts the latest reads that yielded neither bytes nor an error.
  int EmptyInARow() const { return emptyInARow; }
  bool Ended() const { return next == script.steps.size(); }

 private:
  Script& script;
  size_t next = 0;
  size_t delivered = 0;
  int readsAfterEnd = 0;
  int emptyInARow = 0;
};

// TooLong reads the length out of a refused-length error; none for any
// other error.
std::optional<size_t> TooLong(const base::Error& err) {
  unsigned length = 0, limit = 0;
  int end = 0;
  if (sscanf(err.Text().c_str(), "packet length %u exceeds the limit of %u bytes%n", &length, &limit, &end) != 2 ||
      static_cast<size_t>(end) != err.Text().size()) {
    return std::nullopt;
  }
  FUZZ_CHECK(limit == ambe::maxPayloadLength, "the wrong limit in: " + err.Text());
  FUZZ_CHECK(length > limit && length <= 0xFFFF, "refused a length that is allowed: " + err.Text());
  return length;
}

// CheckError checks an error other than a refused length.
void CheckError(const base::Error& err, const ScriptedSource& src) {
  if (err == base::ErrNoProgress() || err.Unwrap() == base::ErrNoProgress()) {
    FUZZ_CHECK(src.EmptyInARow() >= base::BufferedReader::MaxEmptyReads,
               "gave up before 100 empty reads in a row: " + err.Text());
  }
  if (err == base::ErrEOF() || err == base::ErrNoProgress() || IsScriptError(err)) return;
  const base::Error inner = err.Unwrap();
  FUZZ_CHECK(inner, "an error that is neither the source's nor a wrap of it: " + err.Text());
  FUZZ_CHECK(inner != base::ErrEOF() && inner != base::ErrUnexpectedEOF(),
             "the end of the stream inside a packet came back wrapped: " + err.Text());
  static const std::string kPrefixes[] = {"failed to read packet length: ",
                                          "failed to read packet type: ",
                                          "failed to read packet data: "};
  for (const std::string& prefix : kPrefixes) {
    if (err.Text() != prefix + inner.Text()) continue;
    bool typeGivesUp = prefix == kPrefixes[1] && inner == base::ErrNoProgress();
    FUZZ_CHECK(IsScriptError(inner) || typeGivesUp, "wrapped an error of its own: " + err.Text());
    return;
  }
  FUZZ_CHECK(false, "unexpected error text: " + err.Text());
}

// What a plain walk finds: packets (where they lie) and refused lengths
// (where their start byte lies, and the length), in stream order.
struct Found {
  size_t at = 0;
  size_t size = 0;     // a packet's whole size; 0 for a refused length
  size_t refused = 0;  // the refused length
  friend bool operator==(const Found&, const Found&) = default;
};

// Walk frames a stream that never fails the plain way: skip to a start
// byte; a length over the limit makes that byte noise; else take the head
// and the payload; a packet cut short by the end is dropped.
std::vector<Found> Walk(const Bytes& s) {
  std::vector<Found> out;
  for (size_t at = 0; at < s.size();) {
    if (s[at] != ambe::headerByte) {
      at++;
      continue;
    }
    if (s.size() - at < 3) break;
    size_t length = size_t{s[at + 1]} << 8 | s[at + 2];
    if (length > ambe::maxPayloadLength) {
      out.push_back({at, 0, length});
      at++;
      continue;
    }
    if (s.size() - at < 4 + length) break;
    out.push_back({at, 4 + length, 0});
    at += 4 + length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script = Decode({data, size});
  const bool plain = !script.hasErrors && script.longestEmptyRun < base::BufferedReader::MaxEmptyReads;
  ScriptedSource src(script);
  ambe::Parser parser = ambe::NewParser(src);

  std::vector<Found> got;
  size_t after = 0;  // where the previous packet ended in the stream
  // Every call uses up an error, 100 empty reads or some bytes of the
  // stream before it returns; the end is final.
  const size_t maxCalls = script.steps.size() + script.emptyReads + script.stream.size() + 2;
  for (size_t calls = 0;; calls++) {
    FUZZ_CHECK(calls <= maxCalls, "NextPacket keeps returning without consuming the stream");
    auto [p, err] = parser.NextPacket();
    if (err) {
      const std::optional<size_t> length = TooLong(err);
      if (!length) CheckError(err, src);
      if (length) {
        // Its start byte and length bytes were delivered after the last
        // packet; the next scan begins right behind that start byte.
        const uint8_t head[3] = {ambe::headerByte, uint8_t(*length >> 8), uint8_t(*length)};
        const uint8_t* stream = script.stream.data();
        auto* found = static_cast<const uint8_t*>(memmem(stream + after, src.Delivered() - after, head, 3));
        FUZZ_CHECK(found != nullptr, "a refused length that is not in the delivered bytes");
        got.push_back({static_cast<size_t>(found - stream), 0, *length});
        after = got.back().at + 1;
      }
      if (err == base::ErrEOF() && src.Ended()) break;
      continue;
    }
    FUZZ_CHECK(p.Header == ambe::headerByte, "a packet without the start byte");
    FUZZ_CHECK(p.Data.size() == p.Length, "payload size differs from Length");
    FUZZ_CHECK(p.Length <= ambe::maxPayloadLength, "a packet over the length limit");
    Bytes wire = ambe::EncodePacket(p);
    FUZZ_CHECK(wire.size() == 4 + size_t{p.Length}, "wire form of the wrong size");
    const uint8_t* stream = script.stream.data();
    auto* found = static_cast<const uint8_t*>(
        memmem(stream + after, src.Delivered() - after, wire.data(), wire.size()));
    FUZZ_CHECK(found != nullptr, "a packet that is not in the delivered bytes after the last one");
    got.push_back({static_cast<size_t>(found - stream), wire.size(), 0});
    after = got.back().at + wire.size();
  }
  // Without errors every start byte after a packet begins the next one, so
  // the first match of each packet is where it stood.
  if (plain) FUZZ_CHECK(got == Walk(script.stream), "packets differ from a plain walk of the stream");
  return 0;
}

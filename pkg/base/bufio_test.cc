/*
 * Runs BufferedReader against a ScriptReader fed with steps, each the bytes and error of one
 * source read, plus a final step for after them. Each case makes its calls in order on one reader.
 * Apply maps a Call to the matching method and gathers the bytes. The loop then checks the bytes,
 * the error by identity and the running count of source reads after every call, which shows
 * whether a call was served from the buffer alone. Two further tests check that a block read asks
 * for exactly the buffer's size, and that a source overclaiming its count stays inside the buffer.
 */
#include "base/bufio.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scriptreader.h"

namespace base {
namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ScriptReader;
using Step = ScriptReader::Step;

// Discard returns nothing, so it is checked only through the read count and the calls after it.
enum class Op { Byte, Read, Full, Peek, Discard };

// One call on the reader: what it returns and how many source reads have
// been made once it has returned.
struct Call {
  Op op;
  size_t n;  // destination length for Read and Full; the count to peek or discard
  Bytes want;
  Error wantErr;
  // readsAfter is counted from the reader's creation, not per call: a call served from the buffer
  // repeats the previous call's number.
  int readsAfter;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  // In "bytes come from one block read" this step answers both read 2 and read 3 with EOF, after
  // the one scripted step is used up.
  Step final;
  size_t size;
  std::vector<Call> calls;
};

std::string Describe(Op op) {
  switch (op) {
    case Op::Byte: return "ReadByte";
    case Op::Read: return "Read";
    case Op::Full: return "ReadFull";
    case Op::Peek: return "Peek";
    case Op::Discard: return "Discard";
  }
  return "?";
}

// got is fresh for each call, so a ReadByte yields at most one byte. Peek's view is copied at once
// because it is only valid until the next call that reads or consumes.
IoResult Apply(BufferedReader& br, const Call& c, Bytes& got) {
  if (c.op == Op::Byte) {
    auto [b, err] = br.ReadByte();
    if (!err) got.push_back(b);
    return {got.size(), err};
  }
  if (c.op == Op::Peek) {
    auto [view, err] = br.Peek(c.n);
    got.assign(view.begin(), view.end());
    return {got.size(), err};
  }
  if (c.op == Op::Discard) {
    br.Discard(c.n);
    return {};
  }
  // The destination is c.n zero bytes; trimming it to res.n afterwards leaves only what the reader
  // filled, so it compares directly with want.
  got.assign(c.n, 0);
  IoResult res = c.op == Op::Read ? br.Read(got) : br.ReadFull(got);
  got.resize(res.n);
  return res;
}

TEST(BufferedReaderTest, Calls) {
  const Error boom = Error::New("boom");
  const Error eof = ErrEOF();
  Bytes twenty(20);
  for (size_t i = 0; i < twenty.size(); i++) twenty[i] = static_cast<uint8_t>(i);
  // An empty Step is a source read with no bytes and no error. In join(empties(100), {{{7}}})
  // reads 1 to 100 are empty, so the first ReadByte uses up all of MaxEmptyReads and fails with
  // ErrNoProgress. The second ReadByte finds that error already taken, fills again and gets 7 on
  // read 101.
  auto empties = [](int n) { return std::vector<Step>(n); };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Trace of "peek at the end of the buffer": with size 16, Read(15) fills bytes 0 to 15 and
  // leaves r at 15. Peek(2) finds size - r = 1 < 2, so it moves byte 15 to the front (w = 1). It
  // then reads 16 and 17 into the free space on read 2 and returns {15, 16}. Read(8) then gets
  // {15, 16, 17} without a third read.
  const std::vector<Case> cases = {
      {"bytes come from one block read", {{{1, 2, 3}}}, {{}, eof}, 4096,
       {{Op::Byte, 0, {1}, {}, 1}, {Op::Byte, 0, {2}, {}, 1}, {Op::Byte, 0, {3}, {}, 1},
        {Op::Byte, 0, {}, eof, 2}, {Op::Byte, 0, {}, eof, 3}}},
      {"byte read gives up after 100 empty reads", join(empties(100), {{{7}}}), {{}, eof}, 4096,
       {{Op::Byte, 0, {}, ErrNoProgress(), 100}, {Op::Byte, 0, {7}, {}, 101}}},
      {"byte read accepts 99 empty reads", join(empties(99), {{{7}}}), {{}, eof}, 4096,
       {{Op::Byte, 0, {7}, {}, 100}}},
      {"byte read: an error with bytes comes after them, once", {{{1, 2}, boom}}, {{9}}, 4096,
       {{Op::Byte, 0, {1}, {}, 1}, {Op::Byte, 0, {2}, {}, 1}, {Op::Byte, 0, {}, boom, 1},
        {Op::Byte, 0, {9}, {}, 2}}},
      {"bulk read serves buffered bytes without the source", {{{1, 2, 3, 4}}}, {{}, eof}, 4096,
       {{Op::Byte, 0, {1}, {}, 1}, {Op::Read, 2, {2, 3}, {}, 1}, {Op::Read, 10, {4}, {}, 1},
        {Op::Read, 10, {}, eof, 2}}},
      {"bulk read makes one source read and passes an empty one on", {{}, {{5, 6}}}, {{}, eof},
       4096, {{Op::Read, 4, {}, {}, 1}, {Op::Read, 4, {5, 6}, {}, 2}}},
      {"bulk read keeps what does not fit", {{{1, 2, 3}}}, {{}, eof}, 4096,
       {{Op::Read, 2, {1, 2}, {}, 1}, {Op::Read, 2, {3}, {}, 1}}},
      {"bulk read: an error with bytes waits for the next call", {{{1, 2}, boom}}, {{3}}, 4096,
       {{Op::Read, 8, {1, 2}, {}, 1}, {Op::Read, 8, {}, boom, 1}, {Op::Read, 8, {3}, {}, 2}}},
      {"bulk read into a destination larger than the buffer", {{twenty, boom}}, {{}, eof}, 16,
       {{Op::Read, 32, twenty, {}, 1}, {Op::Read, 32, {}, boom, 1}}},
      {"bulk read of nothing never reads the source", {{{1, 2}, boom}}, {{}, eof}, 4096,
       {{Op::Read, 0, {}, {}, 0}, {Op::Byte, 0, {1}, {}, 1}, {Op::Read, 0, {}, {}, 1},
        {Op::Byte, 0, {2}, {}, 1}, {Op::Read, 0, {}, boom, 1}}},
      {"read-exactly waits through any number of empty reads", join(join({{{1}}}, empties(500)), {{{2, 3}}}),
       {{}, eof}, 4096, {{Op::Full, 3, {1, 2, 3}, {}, 502}}},
      {"read-exactly: end after some bytes is unexpected", {{{1}}}, {{}, eof}, 4096,
       {{Op::Full, 3, {1}, ErrUnexpectedEOF(), 2}}},
      {"read-exactly: end after some bytes that came with it", {{{1}, eof}}, {{}, boom}, 4096,
       {{Op::Full, 3, {1}, ErrUnexpectedEOF(), 1}}},
      {"read-exactly: end before any byte is the end itself", {}, {{}, eof}, 4096,
       {{Op::Full, 2, {}, eof, 1}}},
      {"read-exactly: other errors come as they are", {{{1}}, {{}, boom}}, {{}, eof}, 4096,
       {{Op::Full, 3, {1}, boom, 2}, {Op::Full, 1, {}, eof, 3}}},
      {"read-exactly: an error with the last bytes is left for the next read", {{{1, 2}, eof}},
       {{}, boom}, 4096, {{Op::Full, 2, {1, 2}, {}, 1}, {Op::Byte, 0, {}, eof, 1}}},
      {"read-exactly of nothing reads nothing", {}, {{}, boom}, 4096, {{Op::Full, 0, {}, {}, 0}}},
      {"peek looks without taking", {{{1, 2, 3}}}, {{}, eof}, 4096,
       {{Op::Peek, 2, {1, 2}, {}, 1}, {Op::Byte, 0, {1}, {}, 1}, {Op::Peek, 2, {2, 3}, {}, 1},
        {Op::Discard, 2, {}, {}, 1}, {Op::Byte, 0, {}, eof, 2}}},
      {"peek at the end of the buffer moves what is left to its front",
       {{Bytes(twenty.begin(), twenty.begin() + 16)}, {{16, 17}}}, {{}, eof}, 16,
       {{Op::Read, 15, Bytes(twenty.begin(), twenty.begin() + 15), {}, 1}, {Op::Peek, 2, {15, 16}, {}, 2},
        {Op::Read, 8, {15, 16, 17}, {}, 2}}},
      {"peek waits through any number of empty reads", join(join({{{1}}}, empties(300)), {{{2}}}), {{}, eof},
       4096, {{Op::Peek, 2, {1, 2}, {}, 302}}},
      {"peek: end after some bytes is unexpected, and they stay", {{{1}}}, {{}, eof}, 4096,
       {{Op::Peek, 2, {1}, ErrUnexpectedEOF(), 2}, {Op::Byte, 0, {1}, {}, 2}, {Op::Byte, 0, {}, eof, 3}}},
      {"peek: other errors come as they are", {{{}, boom}}, {{}, eof}, 4096, {{Op::Peek, 2, {}, boom, 1}}},
      {"peek: an error with the last bytes is left for a later read", {{{1, 2}, boom}}, {{}, eof}, 4096,
       {{Op::Peek, 2, {1, 2}, {}, 1}, {Op::Read, 8, {1, 2}, {}, 1}, {Op::Read, 8, {}, boom, 1}}},
  };
  // A new source and reader per case, so the read count starts at zero and no buffered bytes or
  // stored error carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader src({}, c.final);
    for (const Step& s : c.steps) src.Add(s);
    BufferedReader br(src, c.size);
    for (size_t i = 0; i < c.calls.size(); i++) {
      const Call& call = c.calls[i];
      SCOPED_TRACE("call " + std::to_string(i) + ": " + Describe(call.op));
      Bytes got;
      IoResult res = Apply(br, call, got);
      EXPECT_EQ(got, call.want);
      EXPECT_EQ(res.err, call.wantErr) << "got \"" << res.err.Text() << "\", want \""
                                       << call.wantErr.Text() << "\"";
      // Checked after every call, so a call that reaches the source when it should be served from
      // the buffer fails at that call.
      EXPECT_EQ(src.Reads(), call.readsAfter);
    }
  }
}

// A 5000-byte step is more than any buffer here, so the one source read asks for exactly Size()
// bytes. A size of 1 is raised to MinSize, so 16 are requested and 15 stay buffered once a byte is
// taken.
TEST(BufferedReaderTest, SourceReadsAreBoundedByTheBuffer) {
  struct {
    size_t size, want;
  } cases[] = {{BufferedReader::DefaultSize, 4096}, {100, 100}, {1, BufferedReader::MinSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ScriptReader src({{Bytes(5000, 0x61)}});
    BufferedReader br(src, c.size);
    EXPECT_EQ(br.Size(), c.want);
    ASSERT_FALSE(br.ReadByte().err);
    ASSERT_EQ(src.Requested().size(), 1u);
    EXPECT_EQ(src.Requested()[0], c.want);
    EXPECT_EQ(br.Buffered(), c.want - 1);
  }
}

// A source that claims to have read more than it was given must not push the
// reader past its buffer.
TEST(BufferedReaderTest, OverclaimingSourceStaysInBounds) {
  // Liar reports buf.size() + 100 bytes. readSource cuts n to 16, so sixteen ReadBytes drain the
  // buffer exactly and Buffered() ends at 0.
  class Liar : public Reader {
   public:
    IoResult Read(std::span<uint8_t> buf) override { return {buf.size() + 100, {}}; }
  } liar;
  BufferedReader br(liar, 16);
  for (int i = 0; i < 16; i++) ASSERT_FALSE(br.ReadByte().err);
  EXPECT_EQ(br.Buffered(), 0u);
}

}  // namespace
}  // namespace base

#include "framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {
namespace {

using Bytes = std::vector<uint8_t>;

// Where a packet stands in a case's stream.
struct At {
  size_t offset;
  size_t size;
};

// Feed gives the framer stream in reads that end at each of cuts (and at
// the stream's end) and returns the packets of each read.
std::vector<std::vector<Bytes>> Feed(const Bytes& stream, std::vector<size_t> cuts) {
  Framer framer;
  cuts.push_back(stream.size());
  std::vector<std::vector<Bytes>> reads;
  size_t from = 0;
  for (size_t cut : cuts) {
    std::span<uint8_t> space = framer.Space();
    EXPECT_LE(cut - from, space.size());
    std::copy(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(cut), space.begin());
    std::vector<Bytes> got;
    for (std::span<const uint8_t> p : framer.Add(cut - from)) got.emplace_back(p.begin(), p.end());
    reads.push_back(std::move(got));
    from = cut;
  }
  return reads;
}

// Every packet must come with the read that brought its last byte, whole
// and as it stood, and nothing else may: so each case is fed in one read,
// then split in two at every place, then byte by byte.
TEST(FramerTest, EachPacketComesWithTheReadThatCompletesIt) {
  Bytes longest = {0x61, 0x03, 0xFC, 0x02};
  for (int i = 0; i < 1020; i++) longest.push_back(static_cast<uint8_t>(i == 7 ? 0x61 : i * 13));
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<At> want;
  };
  const std::vector<Case> cases = {
      {"one packet", {0x61, 0x00, 0x02, 0x01, 0xAA, 0x61}, {{0, 6}}},
      {"bytes before a start byte are dropped", {0x00, 0xFF, 0x61, 0x00, 0x01, 0x05, 0xAA}, {{2, 5}}},
      {"a zero-length packet ends with its type byte", {0x61, 0x00, 0x00, 0x07, 0x61, 0x00, 0x00, 0x08}, {{0, 4}, {4, 4}}},
      {"back to back, junk between", {0x61, 0x00, 0x01, 0x01, 0x10, 0x33, 0x61, 0x00, 0x01, 0x02, 0x20},
       {{0, 5}, {6, 5}}},
      {"the longest payload allowed", longest, {{0, 1024}}},
      {"a length over the limit is noise: the packet right behind it is found",
       {0x61, 0x03, 0xFD, 0x61, 0x00, 0x00, 0x09}, {{3, 4}}},
      {"a start byte as the high length byte", {0x61, 0x61, 0x00, 0x01, 0x07, 0xAA}, {{1, 5}}},
      {"a packet whose rest has not come is not sent", {0x61, 0x00, 0x01, 0x01, 0x10, 0x61, 0x00, 0x05, 0x02, 0xAA},
       {{0, 5}}},
      {"nothing but junk", {0x00, 0x01, 0x62, 0xFF}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t k = 0; k <= c.stream.size(); k++) splits.push_back({k});
    std::vector<size_t> bytewise;
    for (size_t k = 1; k < c.stream.size(); k++) bytewise.push_back(k);
    splits.push_back(bytewise);
    for (const std::vector<size_t>& cuts : splits) {
      std::string where;
      for (size_t k : cuts) where += " " + std::to_string(k);
      SCOPED_TRACE("reads end at" + where);
      std::vector<std::vector<Bytes>> want(cuts.size() + 1);
      for (const At& at : c.want) {
        const size_t end = at.offset + at.size;
        const size_t read = static_cast<size_t>(std::lower_bound(cuts.begin(), cuts.end(), end) - cuts.begin());
        want[read].emplace_back(c.stream.begin() + static_cast<long>(at.offset),
                                c.stream.begin() + static_cast<long>(end));
      }
      EXPECT_EQ(Feed(c.stream, cuts), want);
    }
  }
}

// A read may fill all the room there is, with the start of a long packet
// held from the read before: every packet of a long stream still comes.
TEST(FramerTest, FullReadsAfterAHeldPacketLoseNothing) {
  Bytes stream;
  for (int i = 0; i < 300; i++) {
    stream.insert(stream.end(), {0x61, 0x03, 0xFC, static_cast<uint8_t>(i)});
    stream.resize(stream.size() + 1020, static_cast<uint8_t>(i));
  }
  Framer framer;
  size_t fed = 1023, packets = 0;
  std::span<uint8_t> space = framer.Space();
  std::copy(stream.begin(), stream.begin() + static_cast<long>(fed), space.begin());
  ASSERT_TRUE(framer.Add(fed).empty());
  while (fed < stream.size()) {
    space = framer.Space();
    ASSERT_GE(space.size(), Framer::kBufferSize - 1023);
    const size_t n = std::min(space.size(), stream.size() - fed);
    std::copy(stream.begin() + static_cast<long>(fed), stream.begin() + static_cast<long>(fed + n), space.begin());
    for (std::span<const uint8_t> p : framer.Add(n)) {
      ASSERT_EQ(p.size(), 1024u);
      EXPECT_EQ(p[3], static_cast<uint8_t>(packets)) << "packet " << packets;
      EXPECT_EQ(p[1023], static_cast<uint8_t>(packets)) << "packet " << packets;
      packets++;
    }
    fed += n;
  }
  EXPECT_EQ(packets, 300u);
}

}  // namespace
}  // namespace bench

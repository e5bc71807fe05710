#include "base/pipe.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// The lambdas below take the pipe's ends by init-capture ("w = w"): clang
// before 16 cannot capture a structured binding directly.

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(PipeTest, WriteReturnsOnlyWhenEveryByteIsTaken) {
  auto [r, w] = NewPipe();
  std::string msg = "hello, device";
  auto writer = std::async(std::launch::async, [&msg, w = w] { return w->Write(Bytes(msg)); });
  std::string got;
  uint8_t buf[4];
  while (got.size() < msg.size()) {
    // The writer cannot have returned while bytes remain untaken.
    EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
    auto [n, err] = r->Read(buf);
    ASSERT_FALSE(err);
    got.append(reinterpret_cast<char*>(buf), n);
  }
  IoResult res = writer.get();
  EXPECT_EQ(res.n, msg.size());
  EXPECT_FALSE(res.err);
  EXPECT_EQ(got, msg);
}

TEST(PipeTest, EmptyWriteReachesAWaitingRead) {
  auto [r, w] = NewPipe();
  auto reader = std::async(std::launch::async, [r = r] {
    uint8_t buf[8];
    return r->Read(buf);
  });
  IoResult wr = w->Write({});
  EXPECT_EQ(wr.n, 0u);
  EXPECT_FALSE(wr.err);
  IoResult rd = reader.get();
  EXPECT_EQ(rd.n, 0u);
  EXPECT_FALSE(rd.err);
}

TEST(PipeTest, CloseFailsWaitingAndLaterWritesAndEndsReads) {
  auto [r, w] = NewPipe();
  std::string msg(100, 'x');
  auto writer = std::async(std::launch::async, [&msg, w = w] { return w->Write(Bytes(msg)); });
  uint8_t buf[10];
  auto [n, err] = r->Read(buf);  // takes part of the write, which then waits for the rest
  ASSERT_EQ(n, 10u);
  ASSERT_FALSE(err);
  w->Close();
  IoResult res = writer.get();
  EXPECT_EQ(res.n, 10u);
  EXPECT_EQ(res.err, ErrClosedPipe());
  EXPECT_EQ(w->Write(Bytes(msg)).err, ErrClosedPipe());
  EXPECT_EQ(w->Write({}).err, ErrClosedPipe());
  EXPECT_EQ(r->Read(buf).err, ErrEOF());
  EXPECT_EQ(r->Read(buf).err, ErrEOF());
  w->Close();
}

TEST(PipeTest, CloseWakesAWaitingRead) {
  auto [r, w] = NewPipe();
  auto reader = std::async(std::launch::async, [r = r] {
    uint8_t buf[8];
    return r->Read(buf);
  });
  w->Close();
  EXPECT_EQ(reader.get().err, ErrEOF());
}

TEST(PipeTest, TryWriteHandsOverOnlyWithoutWaiting) {
  auto [r, w] = NewPipe();
  EXPECT_FALSE(w->TryWrite(Bytes("abc"))) << "no read waits";

  auto reader = std::async(std::launch::async, [r = r] {
    uint8_t buf[8];
    auto [n, err] = r->Read(buf);
    return std::string(reinterpret_cast<char*>(buf), n) + (err ? "!" : "");
  });
  // Too large for the waiting read's buffer: not handed over, nothing taken.
  std::optional<IoResult> res;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(res = w->TryWrite(Bytes("hello"))) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(w->TryWrite(Bytes("123456789")));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(res) << "the read never came to wait";
  EXPECT_EQ(res->n, 5u);
  EXPECT_FALSE(res->err);
  EXPECT_EQ(reader.get(), "hello");

  w->Close();
  res = w->TryWrite(Bytes("x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->err, ErrClosedPipe());
}

TEST(PipeTest, TryWriteNeverGetsIntoAWriteUnderWay) {
  auto [r, w] = NewPipe();
  auto writer = std::async(std::launch::async, [w = w] { return w->Write(Bytes("first")); });
  uint8_t buf[3];
  auto [n, err] = r->Read(buf);  // takes "fir"; the write now waits to hand over "st"
  ASSERT_FALSE(err);
  ASSERT_EQ(n, 3u);
  // The write cannot finish before "st" is read, so it is certainly still
  // under way here: it owns the pipe, and no try may jump ahead of its rest.
  EXPECT_FALSE(w->TryWrite(Bytes("XY")));
  uint8_t more[8];
  auto [m, rerr] = r->Read(more);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(more), m), "st");
  EXPECT_FALSE(writer.get().err);
}

TEST(PipeTest, ConcurrentWritesNeverInterleave) {
  constexpr int kWriters = 6, kBlocks = 200, kBlock = 327;
  auto [r, w] = NewPipe();
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kWriters; t++) {
    writers.emplace_back([&failures, t, w = w] {
      for (int i = 0; i < kBlocks; i++) {
        std::string block(kBlock, static_cast<char>('A' + t));
        block[0] = static_cast<char>(i);  // makes each block distinct in order
        if (w->Write(Bytes(block)).err) failures++;
      }
    });
  }
  std::string stream;
  uint8_t buf[61];  // not a divisor of the block size, so blocks cross reads
  while (stream.size() < size_t{kWriters} * kBlocks * kBlock) {
    auto [n, err] = r->Read(buf);
    ASSERT_FALSE(err);
    stream.append(reinterpret_cast<char*>(buf), n);
  }
  for (auto& th : writers) th.join();
  EXPECT_EQ(failures, 0);
  std::vector<int> next(kWriters, 0);
  for (size_t off = 0; off < stream.size(); off += kBlock) {
    char owner = stream[off + 1];
    int t = owner - 'A';
    ASSERT_TRUE(t >= 0 && t < kWriters) << "at " << off;
    EXPECT_EQ(stream.substr(off + 1, kBlock - 1), std::string(kBlock - 1, owner)) << "at " << off;
    EXPECT_EQ(static_cast<uint8_t>(stream[off]), static_cast<uint8_t>(next[t]++)) << "writer order";
  }
}

}  // namespace
}  // namespace base

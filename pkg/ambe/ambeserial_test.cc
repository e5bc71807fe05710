/*
 * Tests SerialManager against a pseudo-terminal: the manager opens the slave path, and the master
 * side reads back the line settings and the bytes sent. Each test builds a fresh manager and
 * closes it, often checking that no descriptor on the device is left. The cases cover the raw 8N1
 * setup, standard and non-standard speeds, repeated open and close, Send on a closed manager, open
 * errors on paths that are not terminals, whole packets under concurrent senders, and a Close that
 * must not wait for a blocked write.
 */
#include "ambe/ambeserial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambe/parser.h"
#include "ambe/termios2.h"
#include "support/device.h"
#include "support/procfs.h"
#include "support/wait.h"

namespace ambe {

using testsupport::Bytes;
using testsupport::FdsOn;
using testsupport::InSyscall;
using testsupport::OpenFlags;
using testsupport::Pty;
using testsupport::WaitUntil;
namespace {

using namespace std::chrono_literals;

class SerialManagerTest : public ::testing::Test {
 protected:
  // Every test needs the pseudo-terminal, so without one the test stops here.
  void SetUp() override { ASSERT_TRUE(pty.Ok()) << "no pseudo-terminal"; }

  // Settings reads the slave's terminal settings through the master.
  termios Settings() {
    termios t{};
    EXPECT_EQ(tcgetattr(pty.Master(), &t), 0);
    return t;
  }

  Pty pty;
};

TEST_F(SerialManagerTest, OpenMakesTheLineRaw8N1) {
  // Start from a cooked line with a bit that raw mode does not own.
  termios before = Settings();
  // These are cooked-mode bits that raw mode must clear, plus IMAXBEL, which it must leave alone.
  before.c_iflag |= ICRNL | IXON | IMAXBEL;
  before.c_oflag |= OPOST | ONLCR;
  before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  // Parity and a second stop bit are set so the checks below prove that Open clears them for 8N1.
  before.c_cflag |= PARENB | CSTOPB;
  ASSERT_EQ(tcsetattr(pty.Master(), TCSANOW, &before), 0);

  // Speed 0 opens the line at 9600.
  auto ser = NewSerialManager(pty.Path(), 0);
  ASSERT_FALSE(ser->Open());
  termios t = Settings();
  EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                         ICRNL | IUCLC | IXON | IXANY | IXOFF),
            0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT |
                         ECHOKE | IEXTEN),
            0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
  EXPECT_EQ(t.c_cflag & (CRTSCTS | PARENB | PARODD | CMSPAR | CSTOPB), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // With VMIN 1 and VTIME 0 the terminal itself never times a read out; the handle's own time-out
  // does that.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(t.c_iflag & IMAXBEL, static_cast<tcflag_t>(IMAXBEL)) << "other bits are kept";

  // The descriptor: close-on-exec, and non-blocking: reads and writes that
  // must wait do so in poll, where a close can reach them.
  std::vector<int> fds = FdsOn(pty.Path());
  // Exactly one descriptor means the one the manager opened, so its flags are the ones examined.
  ASSERT_EQ(fds.size(), 1u);
  long flags = OpenFlags(fds[0]);
  EXPECT_TRUE(flags & O_CLOEXEC);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_FALSE(ser->Close());
}

TEST_F(SerialManagerTest, Speeds) {
  struct {
    int speed;
    speed_t cbaud;  // when a standard rate
    bool other;
    uint32_t bitsPerSecond;
  } cases[] = {
      {0, B9600, false, 9600},
      {115200, B115200, false, 115200},
      {4000000, B4000000, false, 4000000},
      {250000, 0, true, 250000},
      {31250, 0, true, 31250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    auto ser = NewSerialManager(pty.Path(), c.speed);
    ASSERT_FALSE(ser->Open());
    auto [speed, err] = ReadLineSpeed(pty.Master());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(speed.Other, c.other);
    EXPECT_EQ(speed.Input, c.bitsPerSecond);
    EXPECT_EQ(speed.Output, c.bitsPerSecond);
    if (!c.other) {
      // CBAUD holds a speed code only for standard rates.
      EXPECT_EQ(Settings().c_cflag & CBAUD, c.cbaud);
    }
    EXPECT_FALSE(ser->Close());
  }
}

TEST_F(SerialManagerTest, OpenAndCloseAreIdempotent) {
  auto ser = NewSerialManager(pty.Path(), 115200);
  EXPECT_FALSE(ser->Handle());
  // Before the first Open both accessors are empty.
  EXPECT_EQ(ser->Port, nullptr);
  EXPECT_FALSE(ser->Close()) << "never opened";

  ASSERT_FALSE(ser->Open());
  std::shared_ptr<PortHandle> first = ser->Port;
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(ser->Open());
  EXPECT_EQ(ser->Port, first) << "an open manager keeps its handle";
  // The second Open returns before touching the device, so no second descriptor appears.
  EXPECT_EQ(FdsOn(pty.Path()).size(), 1u) << "the device is not opened again";
  EXPECT_TRUE(ser->Handle());

  EXPECT_FALSE(ser->Close());
  EXPECT_FALSE(ser->Handle());
  // After Close, Handle returns null while Port keeps naming the closed handle.
  EXPECT_EQ(ser->Port, first) << "Port still names the closed handle";
  EXPECT_TRUE(first->Closed());
  EXPECT_FALSE(ser->Close()) << "second close";
  EXPECT_TRUE(FdsOn(pty.Path()).empty());

  ASSERT_FALSE(ser->Open()) << "a closed manager opens anew";
  // Reopening makes a new handle instead of reusing the closed one.
  EXPECT_NE(ser->Port, first);
  EXPECT_FALSE(ser->Close());
}

TEST_F(SerialManagerTest, SendWhenNotOpen) {
  auto ser = NewSerialManager(pty.Path(), 0);
  const Bytes packet = {0x61, 0, 0, 1};
  auto [n, err] = ser->Send(packet);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, base::ErrClosedPipe());
  // The manager's refusal carries this fixed text, so callers can match it.
  EXPECT_EQ(err.Text(), "io: read/write on closed pipe");

  ASSERT_FALSE(ser->Open());
  auto [n2, err2] = ser->Send(packet);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(n2, packet.size());
  // The bytes reach the master unchanged.
  EXPECT_EQ(pty.Read(packet.size()), packet);

  ASSERT_FALSE(ser->Close());
  auto [n3, err3] = ser->Send(packet);
  EXPECT_EQ(n3, 0u);
  EXPECT_EQ(err3, base::ErrClosedPipe());
}

TEST_F(SerialManagerTest, OpenErrors) {
  // The directory and file give paths that exist but are not terminals.
  char dir[] = "/tmp/ambeserial_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/regular";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  struct {
    std::string path, want;
  } cases[] = {
      {std::string(dir) + "/missing", "no such file or directory"},
      {file, "Invalid serial port: error getting term settings: inappropriate ioctl for device"},
      {dir, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ser = NewSerialManager(c.path, 9600);
    base::Error err = ser->Open();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(ser->Handle());
    EXPECT_EQ(ser->Port, nullptr);
    // A failed Open leaves no descriptor behind on the path.
    EXPECT_TRUE(FdsOn(c.path).empty()) << "nothing left open";
  }
  unlink(file.c_str());
  rmdir(dir);
}

// Each sender writes packets whose payload bytes all say who sent them and
// in which order; the master must see every packet whole and in each
// sender's order.
TEST_F(SerialManagerTest, ConcurrentSendsArriveWhole) {
  auto ser = NewSerialManager(pty.Path(), 0);
  ASSERT_FALSE(ser->Open());
  constexpr int senders = 4, perSender = 40;
  // Payloads run from 1 to 3000 bytes. For example, sender 1, packet 2: 1 + (997 + 262) % 3000 =
  // 1260.
  auto payloadSize = [](int sender, int seq) { return 1 + (sender * 997 + seq * 131) % 3000; };
  size_t total = 0;
  for (int s = 0; s < senders; s++) {
    // Each wire packet is its payload plus 4 bytes, the same step the parse loop below advances
    // by.
    for (int q = 0; q < perSender; q++) total += 4 + payloadSize(s, q);
  }

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int s = 0; s < senders; s++) {
    threads.emplace_back([&, s] {
      for (int q = 0; q < perSender; q++) {
        // The type byte names the sender, and each payload byte holds the sequence number (below
        // 40, so it fits).
        Packet p{headerByte, static_cast<uint16_t>(payloadSize(s, q)), static_cast<uint8_t>(s), {}, {}};
        Bytes payload(p.Length, static_cast<uint8_t>(q));
        p.Data = payload;
        Bytes wire = EncodePacket(p);
        auto [n, err] = ser->Send(wire);
        if (err || n != wire.size()) failures++;
      }
    });
  }
  Bytes got = pty.Read(total);  // drains while the senders write
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(got.size(), total);

  std::vector<int> next(senders, 0);
  for (size_t at = 0; at < got.size();) {
    auto p = ParsePacket(std::span<const uint8_t>(got).subspan(at));
    // A packet interleaved with another would fail to parse here or fail the checks below.
    ASSERT_TRUE(p) << "no whole packet at offset " << at;
    ASSERT_LT(p->Type, senders);
    int seq = next[p->Type]++;
    // Lengths follow each sender's sequence, so a reordered packet shows up as a wrong length.
    ASSERT_EQ(p->Length, payloadSize(p->Type, seq)) << "sender " << int(p->Type) << " packet " << seq;
    for (uint8_t b : p->Data) ASSERT_EQ(b, seq) << "mixed bytes in sender " << int(p->Type) << " packet " << seq;
    at += 4 + p->Length;
  }
  // Every sender's packets all arrived, each exactly once.
  EXPECT_EQ(next, std::vector<int>(senders, perSender));
  EXPECT_FALSE(ser->Close());
}

// A device that never drains its input blocks a Send for good; Close must
// still return at once, wake that Send, and give the device back.
TEST_F(SerialManagerTest, BlockedSendDoesNotHoldUpClose) {
  auto ser = NewSerialManager(pty.Path(), 0);
  ASSERT_FALSE(ser->Open());
  // The thread id is atomic so the main thread can see when the sender has started and look it up
  // in the process table.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  base::IoResult sent;
  // 1 MiB is far more than the terminal takes while the master reads nothing, so the write must
  // block.
  const Bytes big(1 << 20, 0x55);
  std::thread sender([&] {
    tid = gettid();
    sent = ser->Send(big);
    done = true;
  });
  // A write the device cannot take waits in poll for room.
  ASSERT_TRUE(WaitUntil([&] { return tid != 0 && InSyscall(tid, SYS_ppoll); }))
      << "the send never blocked";

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ser->Close());
  // Close does not wait for the write stuck in poll.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(ser->Handle());
  EXPECT_EQ(ser->Send(big).err, base::ErrClosedPipe());
  // Exclusive use is given up before the blocked write ends.
  EXPECT_EQ(testsupport::Exclusive(pty.Path()), 0) << "the device is given back at once";
  {
    auto again = NewSerialManager(pty.Path(), 0);
    // A second manager can open the device, which shows the advisory lock was released along with
    // exclusive use.
    EXPECT_FALSE(again->Open()) << "the lock is given back with exclusive use";
    EXPECT_FALSE(again->Close());
  }

  // The close wakes the blocked write, which fails and lets go of the line.
  ASSERT_TRUE(WaitUntil([&] { return done.load(); })) << "the close did not wake the blocked send";
  sender.join();
  EXPECT_TRUE(sent.err);
  // The blocked write ends short of the whole buffer.
  EXPECT_LT(sent.n, big.size());
  // Once the sender has left, no descriptor remains on the device.
  EXPECT_TRUE(FdsOn(pty.Path()).empty()) << "released by the write that left last";
}

}  // namespace
}  // namespace ambe

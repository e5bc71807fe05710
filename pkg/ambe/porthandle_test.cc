#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambe/ambeserial.h"
#include "base/format.h"
#include "support/device.h"
#include "support/procfs.h"
#include "support/unprivileged.h"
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
using Clock = std::chrono::steady_clock;

const std::string closedText = "Port has been closed";

class PortHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.Ok()) << "no pseudo-terminal"; }
  void TearDown() override {
    if (port) {
      EXPECT_FALSE(port->Close());
    }
  }

  void OpenPort(std::chrono::nanoseconds timeout) {
    auto [h, err] = PortHandle::Open(pty.Path(), LineMode{});
    ASSERT_FALSE(err) << err.Text();
    port = h;
    ASSERT_FALSE(port->SetReadTimeout(timeout));
  }

  Pty pty;
  std::shared_ptr<PortHandle> port;
};

// CallThread makes one call on a thread of its own. It records its thread
// id first, so the test can watch it wait; Join returns the call's result.
class CallThread {
 public:
  explicit CallThread(std::function<base::IoResult()> call)
      : thread([this, call = std::move(call)] {
          tid = gettid();
          res = call();
          done = true;
        }) {}
  ~CallThread() {
    if (thread.joinable()) thread.join();
  }

  base::IoResult Join() {
    thread.join();
    return res;
  }
  bool In(long syscall) const { return tid != 0 && InSyscall(tid, syscall); }
  // Waiting: in its wait on the device, or in its wait for its turn.
  bool Waiting() const { return !done && (In(SYS_ppoll) || In(SYS_futex)); }
  // Polling: in its wait on the device (or, for a sleep, on nothing but a
  // close or a hang-up).
  bool Polling() const { return !done && In(SYS_ppoll); }

 private:
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  base::IoResult res;
  std::thread thread;
};

// ReadThread reads once; SleepThread sleeps once.
class ReadThread : public CallThread {
 public:
  explicit ReadThread(std::shared_ptr<PortHandle> port)
      : CallThread([port] {
          uint8_t buf[64];
          return port->Read(buf);
        }) {}
};
class SleepThread : public CallThread {
 public:
  SleepThread(std::shared_ptr<PortHandle> port, std::chrono::nanoseconds d)
      : CallThread([port, d] { return base::IoResult{0, port->Sleep(d)}; }) {}
};

TEST_F(PortHandleTest, ReadReturnsWhatArrived) {
  OpenPort(5s);
  ASSERT_TRUE(pty.Write({0x61, 0x00, 0x0A}));
  Bytes got;
  while (got.size() < 3) {
    uint8_t buf[16];
    auto [n, err] = port->Read(buf);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_GT(n, 0u) << "timed out with bytes waiting";
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, (Bytes{0x61, 0x00, 0x0A}));
}

TEST_F(PortHandleTest, SilentLineTimesOutEmpty) {
  OpenPort(50ms);
  uint8_t buf[16];
  auto start = Clock::now();
  auto [n, err] = port->Read(buf);
  auto took = Clock::now() - start;
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 0u);
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 5s);

  ASSERT_FALSE(port->SetReadTimeout(0ms));
  auto [n0, err0] = port->Read(buf);
  EXPECT_FALSE(err0) << err0.Text();
  EXPECT_EQ(n0, 0u) << "a zero time-out only looks";
  EXPECT_EQ(port->SetReadTimeout(-2ms).Text(), "Timeout value invalid or not supported");
}

// Close ends every waiting read at once: one in its wait on the device, the
// others waiting for their turn. The time-out is long, so nothing but Close
// can end them, and Close returns only once they have left.
TEST_F(PortHandleTest, CloseReleasesWaitingReads) {
  OpenPort(30s);
  std::vector<std::unique_ptr<ReadThread>> reads;
  for (int i = 0; i < 3; i++) reads.push_back(std::make_unique<ReadThread>(port));
  ASSERT_TRUE(WaitUntil([&] {
    int inPoll = 0;
    for (auto& r : reads) {
      if (!r->Waiting()) return false;
      inPoll += r->In(SYS_ppoll);
    }
    return inPoll == 1;
  })) << "the reads never settled into their waits";

  auto start = Clock::now();
  EXPECT_FALSE(port->Close());
  EXPECT_LT(Clock::now() - start, 5s) << "Close waited for a time-out";
  // The last read to leave the device releases the descriptor, so it is gone
  // only if no read is still inside.
  EXPECT_TRUE(FdsOn(pty.Path()).empty()) << "Close returned before the reads left";
  for (auto& r : reads) {
    auto [n, err] = r->Join();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.Text(), closedText);
  }
}

// A device that takes no bytes (nobody reads the master, and the line's
// output is full): a bounded write gives up after its limit, having written
// nothing, and an unbounded one waits until Close wakes it.
TEST_F(PortHandleTest, AWriteThatWaitsForRoomEndsAtItsLimitOrAtClose) {
  OpenPort(NoTimeout);
  {
    auto [filler, err] = testsupport::OpenRaw(pty.Path());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(fcntl(filler.Get(), F_SETFL, O_NONBLOCK), 0);
    // The terminal moves bytes on to the master's side in the background,
    // which makes room again for a while: full is when no room comes.
    const Bytes chunk(4096, 0x55);
    for (pollfd room{filler.Get(), POLLOUT, 0}; poll(&room, 1, 300) > 0;) {
      while (write(filler.Get(), chunk.data(), chunk.size()) > 0) {
      }
      ASSERT_EQ(errno, EAGAIN);
    }
  }
  const Bytes request = {0x61, 0x00, 0x01, 0x00, 0x30};
  auto start = Clock::now();
  auto [n, err] = port->WriteWithin(request, 200ms);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "the device took no bytes in time");
  EXPECT_GE(Clock::now() - start, 190ms);

  std::atomic<pid_t> tid{0};
  base::IoResult res;
  std::thread writer([&] {
    tid = gettid();
    res = port->Write(request);
  });
  EXPECT_TRUE(WaitUntil([&] { return tid != 0 && InSyscall(tid, SYS_ppoll); })) << "the write never waited";
  start = Clock::now();
  EXPECT_FALSE(port->Close());
  writer.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err.Text(), closedText);
}

TEST_F(PortHandleTest, EverythingFailsAtOnceAfterClose) {
  OpenPort(NoTimeout);
  ASSERT_FALSE(port->Close());
  EXPECT_FALSE(port->Gone()) << "a port closed on purpose has not gone";
  uint8_t buf[8];
  const Bytes data = {0x61, 0, 0, 1};
  EXPECT_EQ(port->Read(buf).err.Text(), closedText) << "a read with no time-out";
  EXPECT_EQ(port->Write(data).err.Text(), closedText);
  EXPECT_EQ(port->WriteAll(data).err.Text(), closedText);
  EXPECT_EQ(port->WriteWithin(data, 1s).err.Text(), closedText);
  EXPECT_FALSE(port->Close()) << "a second close";
  EXPECT_TRUE(pty.Read(1, 50ms).empty()) << "nothing was written";
}

// When the device goes away (here the master side hangs up), a waiting read
// and every later one fail with the closed text instead of blocking or
// returning empty, so a reading loop ends.
TEST_F(PortHandleTest, HangupIsAClosedPort) {
  OpenPort(NoTimeout);
  EXPECT_FALSE(port->Gone());
  ReadThread r(port);
  ASSERT_TRUE(WaitUntil([&] { return r.In(SYS_ppoll); }));
  pty.CloseMaster();
  EXPECT_EQ(r.Join().err.Text(), closedText);
  // Why, for the log: the hang-up itself, or the error of a read that met
  // the dead line first.
  const std::string why = port->Gone().Text();
  EXPECT_TRUE(why == "hang-up" || why == "input/output error") << why;
  for (int i = 0; i < 100; i++) {
    uint8_t buf[8];
    auto [n, err] = port->Read(buf);
    ASSERT_EQ(err.Text(), closedText) << "read " << i;
    ASSERT_EQ(n, 0u);
  }
  EXPECT_EQ(port->Write(Bytes{1}).err.Text(), "input/output error");
}

// A sleep lasts through the bytes that arrive meanwhile, and the read after
// it takes them all at once.
TEST_F(PortHandleTest, SleepLastsThroughArrivingBytes) {
  OpenPort(NoTimeout);
  SleepThread s(port, 300ms);
  ASSERT_TRUE(WaitUntil([&] { return s.Polling(); }));
  const auto start = Clock::now();
  ASSERT_TRUE(pty.Write({0x61, 0x00, 0x0A}));
  ASSERT_TRUE(pty.Write({0x01, 0x02}));
  EXPECT_FALSE(s.Join().err) << "a whole sleep";
  // Not a figure: a sleep that bytes ended would return well before.
  EXPECT_GE(Clock::now() - start, 200ms) << "the bytes ended the sleep";
  Bytes got;
  while (got.size() < 5) {
    uint8_t buf[16];
    auto [n, err] = port->Read(buf);
    ASSERT_FALSE(err) << err.Text();
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, (Bytes{0x61, 0x00, 0x0A, 0x01, 0x02}));
}

// A Close ends a sleep at once, and Close does not return before it has.
TEST_F(PortHandleTest, CloseEndsASleep) {
  OpenPort(NoTimeout);
  SleepThread s(port, 60s);
  ASSERT_TRUE(WaitUntil([&] { return s.Polling(); }));
  const auto start = Clock::now();
  EXPECT_FALSE(port->Close());
  EXPECT_TRUE(FdsOn(pty.Path()).empty()) << "Close returned before the sleep left";
  EXPECT_EQ(s.Join().err.Text(), closedText);
  EXPECT_LT(Clock::now() - start, 5s) << "Close waited for the sleep";
  EXPECT_EQ(port->Sleep(1h).Text(), closedText) << "a sleep after the close";
}

// A line that hangs up ends a sleep at once, whether its other side goes
// (here the master closes) or the line itself is hung up, as the kernel
// does for a USB-serial adapter that is unplugged (vhangup); the read after
// it finds the line gone.
void ExpectHangupEndsASleep(std::shared_ptr<PortHandle> port, const std::function<bool()>& hangUp) {
  SleepThread s(port, 60s);
  ASSERT_TRUE(WaitUntil([&] { return s.Polling(); }));
  const auto start = Clock::now();
  if (!hangUp()) {
    ASSERT_FALSE(port->Close());
    (void)s.Join();
    GTEST_SKIP() << "vhangup needs CAP_SYS_ADMIN";
  }
  EXPECT_FALSE(s.Join().err) << "a hang-up is for the read to report";
  EXPECT_LT(Clock::now() - start, 5s) << "the hang-up did not end the sleep";
  uint8_t buf[8];
  EXPECT_EQ(port->Read(buf).err.Text(), closedText);
  EXPECT_TRUE(port->Gone());
}

TEST_F(PortHandleTest, HangupEndsASleep) {
  OpenPort(NoTimeout);
  ExpectHangupEndsASleep(port, [this] {
    pty.CloseMaster();
    return true;
  });
}

TEST_F(PortHandleTest, VhangupEndsASleep) {
  OpenPort(NoTimeout);
  auto [holder, err] = testsupport::OpenRaw(pty.Path());
  ASSERT_FALSE(err) << err.Text();
  ExpectHangupEndsASleep(port, [fd = holder.Get()] { return ioctl(fd, TIOCVHANGUP) == 0; });
}

TEST_F(PortHandleTest, AvailableCountsWhatWaits) {
  OpenPort(NoTimeout);
  EXPECT_EQ(port->Available(), 0u);
  ASSERT_TRUE(pty.Write(Bytes(40, 0x55)));
  ASSERT_TRUE(WaitUntil([&] { return port->Available() == 40; }));
  uint8_t small[10];
  ASSERT_EQ(port->Read(small).n, 10u);
  EXPECT_EQ(port->Available(), SIZE_MAX) << "a full read says that more may wait than the terminal shows";
  uint8_t rest[64];
  ASSERT_EQ(port->Read(rest).n, 30u);
  EXPECT_EQ(port->Available(), 0u);
  ASSERT_FALSE(port->Close());
  EXPECT_EQ(port->Available(), 0u) << "after the close";
}

// Bytes that the device sent before the open (answers meant for an earlier
// run) never reach a reader; bytes sent afterwards do.
TEST_F(PortHandleTest, OpenDiscardsInputFromBefore) {
  ASSERT_TRUE(pty.Write({0x61, 0x00, 0x01, 0x00, 0x30}));
  OpenPort(100ms);
  uint8_t buf[16];
  auto [n, err] = port->Read(buf);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 0u) << "stale input reached the reader";
  ASSERT_TRUE(pty.Write({0x42}));
  ASSERT_FALSE(port->SetReadTimeout(5s));
  auto [m, err2] = port->Read(buf);
  ASSERT_EQ(m, 1u) << err2.Text();
  EXPECT_EQ(buf[0], 0x42);
}

// SerialDriverLog records the requests that reach a serial driver which
// answers as told: flags to start with, or an errno for either request.
struct SerialDriverLog {
  int flags = 0;
  int getErr = 0;
  int setErr = 0;
  std::vector<std::string> calls;

  SerialDriver Driver() {
    return {[this](int, int& f) {
              calls.push_back("get");
              if (getErr == 0) f = flags;
              return getErr;
            },
            [this](int, int f) {
              calls.push_back(base::Sprintf("set %x", f));
              if (setErr == 0) flags = f;
              return setErr;
            }};
  }
};

// Every open asks the driver for low-latency mode and every close puts back
// what it changed. No adapter is at hand, so the driver's side is recorded;
// the terminal is a real one all the same. A driver without the settings
// (a pseudo-terminal answers ENOTTY) or one that refuses them leaves the
// open working.
TEST_F(PortHandleTest, OpenAsksForLowLatencyAndCloseRestoresTheDriverFlags) {
  const int lowLatency = ASYNC_LOW_LATENCY;
  struct Case {
    std::string name;
    SerialDriverLog driver;
    std::vector<std::string> atOpen, atClose;
    int flagsAfter;
  };
  const std::string set = base::Sprintf("set %x", 0x10 | lowLatency);
  std::vector<Case> cases = {
      {"adapter", {0x10, 0, 0, {}}, {"get", set}, {"get", set, "set 10"}, 0x10},
      {"already low latency", {0x10 | lowLatency, 0, 0, {}}, {"get"}, {"get"}, 0x10 | lowLatency},
      {"no such driver", {0, ENOTTY, 0, {}}, {"get"}, {"get"}, 0},
      {"refused", {0x10, 0, EPERM, {}}, {"get", set}, {"get", set}, 0x10},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [h, err] = PortHandle::Open(pty.Path(), LineMode{}, c.driver.Driver());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(c.driver.calls, c.atOpen);
    ASSERT_FALSE(h->Close());
    EXPECT_EQ(c.driver.calls, c.atClose);
    EXPECT_EQ(c.driver.flags, c.flagsAfter);
  }
  // The system's own driver on a pseudo-terminal: no such settings.
  int flags = 0;
  EXPECT_EQ(SystemSerialDriver().GetFlags(pty.Master(), flags), ENOTTY);
}

// What of the mode reaches the device, and the open's errors. (A
// pseudo-terminal keeps 8 data bits without parity whatever it is told, so
// the bits it does keep are checked here; linemode_test has the rest.)
TEST_F(PortHandleTest, LineModes) {
  struct Case {
    std::string name;
    LineMode mode;
    tcflag_t cflag;  // under PARODD | CMSPAR | CSTOPB
    bool inpck;
    std::string wantErr;
  };
  auto mode = [](int bits, Parity p, StopBits s) { return LineMode{0, bits, p, s, std::nullopt}; };
  const std::string invalid = "Invalid serial port: error configuring port: ";
  const std::vector<Case> cases = {
      {"8N1", mode(8, Parity::None, StopBits::One), 0, false, ""},
      {"7E2", mode(7, Parity::Even, StopBits::Two), CSTOPB, true, ""},
      {"8O1", mode(8, Parity::Odd, StopBits::One), PARODD, true, ""},
      {"mark", mode(8, Parity::Mark, StopBits::One), PARODD | CMSPAR, true, ""},
      {"space", mode(6, Parity::Space, StopBits::Two), CMSPAR | CSTOPB, true, ""},
      {"9 bits", mode(9, Parity::None, StopBits::One), 0, false,
       invalid + "Port data bits invalid or not supported"},
      {"unknown parity", mode(8, static_cast<Parity>(9), StopBits::One), 0, false,
       invalid + "Port parity invalid or not supported"},
      {"one and a half stop bits", mode(8, Parity::None, StopBits::OnePointFive), 0, false,
       invalid + "Port stop bits invalid or not supported"},
      {"modem lines on a line without them",
       {9600, 8, Parity::None, StopBits::One, ModemLines{true, true}}, 0, false,
       "Invalid serial port: error getting modem bits status: inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [h, err] = PortHandle::Open(pty.Path(), c.mode);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err.Text(), c.wantErr);
      EXPECT_EQ(h, nullptr);
      EXPECT_TRUE(FdsOn(pty.Path()).empty()) << "the descriptor is closed again";
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    termios t{};
    ASSERT_EQ(tcgetattr(pty.Master(), &t), 0);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CSTOPB), c.cflag);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.inpck);
    EXPECT_FALSE(h->Close());
  }
}

// OpenUnprivileged opens path through PortHandle::Open as a user without
// special rights (dropping to nobody in a child process when running as
// root) and returns "ok" or the error's text; nothing when it cannot drop.
std::optional<std::string> OpenUnprivileged(const std::string& path) {
  return testsupport::AsUnprivileged([&path] {
    auto [h, err] = PortHandle::Open(path, LineMode{});
    if (err) return err.Text();
    (void)h->Close();
    return std::string("ok");
  });
}

TEST_F(PortHandleTest, ExclusiveUse) {
  ASSERT_EQ(chmod(pty.Path().c_str(), 0666), 0);
  OpenPort(NoTimeout);
  auto second = OpenUnprivileged(pty.Path());
  if (!second) GTEST_SKIP() << "cannot open as an unprivileged user";
  EXPECT_EQ(*second, "Serial port busy");
  ASSERT_FALSE(port->Close());
  EXPECT_EQ(OpenUnprivileged(pty.Path()), "ok") << "exclusive use ends with the handle";
}

// Exclusive use lets root through; the lock does not, and it is per open,
// so a second open in the same process is refused too. The refused open
// leaves nothing open and the line's settings alone.
TEST_F(PortHandleTest, SecondOpenFindsTheDeviceBusyWhoeverMakesIt) {
  OpenPort(NoTimeout);  // at 9600 baud
  LineMode fast;
  fast.Speed = 115200;
  auto [second, err] = PortHandle::Open(pty.Path(), fast);
  EXPECT_EQ(err.Text(), "Serial port busy");
  EXPECT_FALSE(second);
  EXPECT_EQ(FdsOn(pty.Path()).size(), 1u) << "the refused open left a descriptor";
  {
    // Root passes exclusive use; this open only looks.
    base::UniqueFd look(::open(pty.Path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct termios tio {};
    ASSERT_TRUE(look && tcgetattr(look.Get(), &tio) == 0) << "run as root to look at the line";
    EXPECT_EQ(cfgetospeed(&tio), speed_t{B9600}) << "the refused open changed the line";
  }

  ASSERT_FALSE(port->Close());
  auto [third, terr] = PortHandle::Open(pty.Path(), LineMode{});
  ASSERT_FALSE(terr) << "the lock ends with the handle: " << terr.Text();
  EXPECT_FALSE(third->Close());
}

// A line that hangs up while the port is open (here by vhangup, which
// leaves the path in place, as a device that resets behind a USB adapter
// does) is closed and opened again at the same path: the dead handle's lock
// must not keep the new open out.
TEST_F(PortHandleTest, HungUpPortCanBeOpenedAgainAfterClose) {
  OpenPort(NoTimeout);
  auto [holder, herr] = testsupport::OpenRaw(pty.Path());
  ASSERT_FALSE(herr) << herr.Text();
  if (ioctl(holder.Get(), TIOCVHANGUP) != 0) GTEST_SKIP() << "vhangup needs CAP_SYS_ADMIN";
  uint8_t buf[8];
  ASSERT_EQ(port->Read(buf).err.Text(), closedText);
  ASSERT_FALSE(port->Close());
  auto [again, err] = PortHandle::Open(pty.Path(), LineMode{});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(again->Close());
}

TEST_F(PortHandleTest, PermissionDenied) {
  ASSERT_EQ(chmod(pty.Path().c_str(), 0), 0);
  auto text = OpenUnprivileged(pty.Path());
  if (!text) GTEST_SKIP() << "cannot open as an unprivileged user";
  EXPECT_EQ(*text, "Permission denied");
}

}  // namespace
}  // namespace ambe

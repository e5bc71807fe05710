// The packet pumps over scripted byte sources, a real UDP server on
// loopback, and a real pseudo-terminal standing in for the device.
#include "ambe/ambe.h"

#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/liveness.h"
#include "base/pipe.h"
#include "support/scriptreader.h"
#include "support/device.h"
#include "support/logcapture.h"
#include "support/process.h"
#include "support/udpclient.h"
#include "support/wait.h"

namespace ambe {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptReader;
using testsupport::Bytes;
using testsupport::Hex;
using testsupport::kBound;
using testsupport::LogCapture;
using testsupport::UdpClient;

const base::Error kPortClosed = NewPortError(PortErrorKind::PortClosed);

// LogLines returns the captured log lines that the pumps wrote, without
// their time prefixes; the server's own listening line is left out.
std::vector<std::string> LogLines(const LogCapture& log) {
  std::vector<std::string> lines;
  std::string text = testsupport::MaskLogPrefixes(log.Text());
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.rfind("<log> UDP server listening", 0) == 0) continue;
    lines.push_back(line.substr(line.rfind("<log> ", 0) == 0 ? 6 : 0));
  }
  return lines;
}

// RunPump runs pump on a thread and fails the test unless it returns within
// the bound (a pump that never ends would hang the suite).
template <typename F>
void RunPump(F pump) {
  auto done = std::async(std::launch::async, pump);
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready) << "the pump did not return";
}

class SerialPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [s, err] = udpserver::NewServer("0");
    ASSERT_FALSE(err) << err.Text();
    server = s;
    loop = std::async(std::launch::async, [s = server] { return s->Start([](auto, const auto&) {}); });
  }
  void TearDown() override {
    EXPECT_FALSE(server->Stop());
    // A Stop that comes before the loop has begun changes nothing, and the
    // loop then runs on: stop again until it has ended.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      if (loop.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
      (void)server->Stop();
      return false;
    })) << "the receive loop did not end";
  }
  // Client returns a loopback client that the server has heard from.
  UdpClient Client(int family) {
    std::optional<UdpClient> c = UdpClient::Open(family);
    EXPECT_TRUE(c) << "no loopback for family " << family;
    c->SendTo(server->LocalPort(), "hello");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return server->LastClient() == c->Local(); }));
    return std::move(*c);
  }

  LogCapture log;
  std::shared_ptr<udpserver::Server> server;
  std::future<base::Error> loop;
};

TEST_F(SerialPumpTest, PacketsBeforeAnyClientAreDroppedSilently) {
  ScriptReader src({{Hex("61 00 01 00 30")}, {Hex("61 00 00 07")}});
  RunPump([&] { ProcessSerialData(src, *server); });
  EXPECT_EQ(src.Left(), 0u) << "the packets were read";
  EXPECT_TRUE(LogLines(log).empty());
}

TEST_F(SerialPumpTest, EachPacketIsOneDatagramToTheLatestClient) {
  UdpClient a = Client(AF_INET);
  ScriptReader src({
      {Hex("00 ff 61 00 02 00 30 41 61 00 00 07")},  // junk, then two packets in one read
      {Hex("61 00 03 02 01")},                       // a packet in two pieces
      {},
      {Hex("02 03")},
  });
  RunPump([&] { ProcessSerialData(src, *server); });
  EXPECT_EQ(a.Recv(), Hex("61 00 02 00 30 41"));
  EXPECT_EQ(a.Recv(), Hex("61 00 00 07"));
  EXPECT_EQ(a.Recv(), Hex("61 00 03 02 01 02 03"));

  std::optional<UdpClient> b = UdpClient::Open(AF_INET6);
  if (!b) GTEST_SKIP() << "no IPv6 loopback";
  b->SendTo(server->LocalPort(), "");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server->LastClient() == b->Local(); }));
  ScriptReader again({{Hex("61 00 00 09")}});
  RunPump([&] { ProcessSerialData(again, *server); });
  EXPECT_EQ(b->Recv(), Hex("61 00 00 09"));
  EXPECT_FALSE(a.Recv(200ms)) << "the earlier client gets nothing more";
  EXPECT_TRUE(LogLines(log).empty());
}

TEST_F(SerialPumpTest, ErrorsAndEndConditions) {
  UdpClient c = Client(AF_INET);
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    std::vector<ScriptReader::Step> script;
    ScriptReader::Step final;
    std::vector<std::string> wantLog;
    Bytes wantSent;
  } cases[] = {
      {"a silent device is not reported", std::vector<ScriptReader::Step>(250), {{}, base::ErrEOF()}, {}, {}},
      {"a closed port ends the pump silently", {{Hex("61 00 00 01")}}, {{}, kPortClosed}, {}, Hex("61 00 00 01")},
      {"silence after a packet's head is reported",
       [] {
         std::vector<ScriptReader::Step> s{{Hex("61 00 01")}};
         s.resize(101);
         s.push_back({Hex("61 00 00 02")});
         return s;
       }(),
       {{}, base::ErrEOF()},
       {"Error parsing serial data: failed to read packet type: multiple Read calls return no data or error"},
       Hex("61 00 00 02")},
      {"a port closed inside a packet is reported once, then ends the pump",
       {{Hex("61 00 05 00")}, {}, {}},
       {{}, kPortClosed},
       {"Error parsing serial data: failed to read packet data: Port has been closed"},
       {}},
      {"another source error is reported and the pump goes on",
       {{{}, boom}, {Hex("61 00 00 03")}},
       {{}, base::ErrEOF()},
       {"Error parsing serial data: boom"},
       Hex("61 00 00 03")},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture caseLog;
    ScriptReader src({}, tc.final);
    for (auto& step : tc.script) src.Add(step);
    RunPump([&] { ProcessSerialData(src, *server); });
    EXPECT_EQ(LogLines(caseLog), tc.wantLog);
    if (!tc.wantSent.empty()) {
      EXPECT_EQ(c.Recv(), tc.wantSent);
    }
    EXPECT_FALSE(c.Recv(50ms)) << "nothing else was sent";
  }
}

TEST_F(SerialPumpTest, AFailedSendIsLoggedAndThePumpGoesOn) {
  UdpClient c = Client(AF_INET);
  ASSERT_FALSE(server->Stop());  // its socket is closed: every send fails
  ScriptReader src({{Hex("61 00 00 04 61 00 00 05")}});
  RunPump([&] { ProcessSerialData(src, *server); });
  EXPECT_EQ(LogLines(log), std::vector<std::string>(2, "Failed to send serial data to UDP: UDP server is stopped"));
}

// A stray start byte from the device that declares a packet longer than any
// the device sends is noise: one line, and the packet right behind it
// arrives, instead of 64 KiB of what follows vanishing into a "packet".
TEST_F(SerialPumpTest, ATooLongLengthIsNoiseAndThePacketBehindItArrives) {
  UdpClient c = Client(AF_INET);
  ScriptReader src({{Hex("61 ff ff 00")}, {Hex("61 00 01 00 30")}, {Bytes(2000, 0x55)}, {Hex("61 00 00 04")}});
  RunPump([&] { ProcessSerialData(src, *server); });
  EXPECT_EQ(c.Recv(), Hex("61 00 01 00 30"));
  EXPECT_EQ(c.Recv(), Hex("61 00 00 04"));
  EXPECT_EQ(LogLines(log),
            std::vector<std::string>{"Error parsing serial data: packet length 65535 exceeds the limit of 1020 bytes"});
}

class UdpPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Ok());
    ser = NewSerialManager(pty.Path(), 460800);
    ASSERT_FALSE(ser->Open());
  }
  void TearDown() override { EXPECT_FALSE(ser->Close()); }

  LogCapture log;
  testsupport::Pty pty;
  std::shared_ptr<SerialManager> ser;
};

TEST_F(UdpPumpTest, PacketsReachTheDeviceWholeAndNothingElse) {
  ScriptReader src({
      {Hex("00 00 61 00 00 01")},                    // bytes before the start byte
      {Hex("61 00 01 00 30 61 00 01 00 31")},         // two packets in one read
      {Hex("61 00 04 02 aa")}, {}, {Hex("bb cc dd")},  // one packet in two pieces
      {Hex("61 00 02")},                              // cut short by the end of the stream
  });
  RunPump([&] { ProcessUDPData(src, *ser); });
  Bytes want = Hex("61 00 00 01 61 00 01 00 30 61 00 01 00 31 61 00 04 02 aa bb cc dd");
  EXPECT_EQ(pty.Read(want.size()), want);
  EXPECT_TRUE(pty.Read(1, 100ms).empty());
  EXPECT_TRUE(LogLines(log).empty());
}

TEST_F(UdpPumpTest, EmptyReadsCountOnlyWhileScanningOrReadingTheType) {
  auto empties = [](int n) { return std::vector<ScriptReader::Step>(static_cast<size_t>(n)); };
  struct Case {
    const char* name;
    std::vector<ScriptReader::Step> script;
    std::vector<std::string> wantLog;
    Bytes wantSent;
  } cases[] = {
      {"100 while scanning", empties(100), {"Error parsing UDP data: multiple Read calls return no data or error"}, {}},
      {"99 while scanning", empties(99), {}, {}},
      {"100 while waiting for the type",
       [&] {
         auto s = empties(100);
         s.insert(s.begin(), {Hex("61 00 01")});
         return s;
       }(),
       {"Error parsing UDP data: failed to read packet type: multiple Read calls return no data or error"},
       {}},
      {"any number while waiting for the payload",
       [&] {
         auto s = empties(300);
         s.insert(s.begin(), {Hex("61 00 01 05")});
         s.push_back({Hex("09")});
         return s;
       }(),
       {},
       Hex("61 00 01 05 09")},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture caseLog;
    ScriptReader src;
    for (auto& step : tc.script) src.Add(step);
    src.Add({Hex("61 00 00 0f")});  // the pump carries on afterwards
    RunPump([&] { ProcessUDPData(src, *ser); });
    EXPECT_EQ(LogLines(caseLog), tc.wantLog);
    Bytes want = tc.wantSent;
    want.insert(want.end(), {0x61, 0x00, 0x00, 0x0f});
    EXPECT_EQ(pty.Read(want.size()), want);
  }
}

TEST_F(UdpPumpTest, SendsAfterTheManagerClosedAreLoggedEach) {
  ASSERT_FALSE(ser->Close());
  ScriptReader src({{Hex("61 00 00 01 61 00 00 02")}});
  RunPump([&] { ProcessUDPData(src, *ser); });
  EXPECT_EQ(LogLines(log), (std::vector<std::string>{
                               "Failed to send raw data to serial: io: read/write on closed pipe",
                               "Failed to send raw data to serial: io: read/write on closed pipe",
                           }));
}

TEST_F(UdpPumpTest, ClosingThePipeEndsThePumpEvenInsideAPacket) {
  auto [reader, writer] = base::NewPipe();
  auto done = std::async(std::launch::async, [&, r = reader] { ProcessUDPData(*r, *ser); });
  Bytes first = Hex("61 00 02 00 30 41 61 00 09");  // a whole packet, then a head
  ASSERT_FALSE(writer->Write(first).err);
  EXPECT_EQ(pty.Read(6), Hex("61 00 02 00 30 41"));
  writer->Close();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(pty.Read(1, 100ms).empty());
  EXPECT_TRUE(LogLines(log).empty());
}

// The UDP pump's mark: waiting while the pipe has nothing for it, and
// working, without a new mark, while a write hangs on a device that takes
// nothing (here a terminal whose other end nobody reads).
TEST_F(UdpPumpTest, WaitsForInputHealthilyAndHangsVisiblyInAWrite) {
  PumpCounts counts;
  base::LivenessCheck check;
  check.Watch("the UDP pump", &counts.UDPLive);
  auto [reader, writer] = base::NewPipe();
  auto done = std::async(std::launch::async, [&, r = reader] { ProcessUDPData(*r, *ser, nullptr, &counts); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return counts.UDPLive.Mark() == 3; })) << "one wait begun";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(check.Stuck(), std::vector<std::string>{}) << "waiting for input is healthy";

  const Bytes packet = [] {
    Bytes p = Hex("61 01 42 02");
    p.resize(4 + 0x142, 0x55);
    return p;
  }();
  std::thread feeder([&, w = writer] {
    while (!w->Write(packet).err) {
    }
  });
  // The terminal's buffers fill, and the pump's write waits for room.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    std::this_thread::sleep_for(50ms);
    return check.Stuck() == std::vector<std::string>{"the UDP pump"};
  })) << "the hanging write went unseen";

  writer->Close();
  feeder.join();
  // Reading the terminal lets the write finish; the pump then ends.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    (void)pty.Read(1 << 16, 10ms);
    return done.wait_for(0ms) == std::future_status::ready;
  }));
  EXPECT_EQ(check.Stuck(), std::vector<std::string>{}) << "it moved again";
}

}  // namespace
}  // namespace ambe

// The Reconnector on real pseudo-terminals behind a symbolic link: unplug
// is the master's close, replug a new terminal that the link points at.
#include "ambe/reconnect.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambe/parser.h"
#include "support/bridge.h"
#include "support/device.h"
#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace ambe {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::FakeDevice;
using testsupport::Hex;
using testsupport::LogCapture;
using testsupport::Pty;
using testsupport::WaitUntil;

TEST(OpenFailuresTest, CausesAndWhichOfThemAreLogged) {
  const base::Error notTerminal = NewPortError(
      PortErrorKind::InvalidSerialPort, base::Wrap("error getting term settings: ", base::SysError(ENOTTY)));
  const base::Error badSpeed = NewPortError(PortErrorKind::InvalidSerialPort,
                                            base::Wrap("error configuring port: ", base::SysError(EINVAL)));
  struct Case {
    base::Error err;
    std::string cause;
    bool logged;  // after the case before it
  };
  const std::vector<Case> cases = {
      {base::SysError(ENOENT), "missing", true},
      {base::SysError(ENOENT), "missing", false},
      {base::SysError(ENXIO), "missing", false},  // the node is there, the device not yet
      {base::SysError(ENODEV), "missing", false},
      {NewPortError(PortErrorKind::PortBusy), "busy", true},
      {NewPortError(PortErrorKind::PortBusy), "busy", false},
      {NewPortError(PortErrorKind::PermissionDenied), "permission denied", true},
      {notTerminal, "not a terminal", true},
      {notTerminal, "not a terminal", false},
      {badSpeed, badSpeed.Text(), true},
      {base::SysError(EIO), "input/output error", true},
      {base::SysError(EIO), "input/output error", false},
      {base::SysError(ENOENT), "missing", true},
  };
  OpenFailures failures;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].err.Text());
    EXPECT_EQ(OpenFailureCause(cases[i].err), cases[i].cause);
    EXPECT_EQ(failures.Report(cases[i].err), cases[i].logged);
  }
  failures.Reset();
  EXPECT_TRUE(failures.Report(base::SysError(ENOENT))) << "a new absence after a return is news again";
}

// The fixture opens a manager on a link to a pseudo-terminal and runs a
// Reconnector on it, with a short retry so that the tests run quickly.
class ReconnectorTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    pty = std::make_unique<Pty>();
    ASSERT_TRUE(pty->Ok());
    link = dir.Join("device");
    ASSERT_EQ(symlink(pty->Path().c_str(), link.c_str()), 0);
    serial = NewSerialManager(link, 0);
    ASSERT_FALSE(serial->Open());
    reconnector = std::make_shared<Reconnector>(
        serial,
        [this](PortHandle& port) {
          returns++;
          // Nothing else may use the port yet.
          preparedWhileClosed = !serial->IsOpen() && serial->Send(Bytes{1}).err == base::ErrClosedPipe();
          if (onReturn) onReturn(port);
          return true;
        },
        20ms);
    runner = std::thread([r = reconnector] { r->Run(); });
  }
  void TearDown() override {
    reconnector->Stop();
    runner.join();
    EXPECT_FALSE(serial->Close());
  }

  // Replug makes a new terminal and points the link at it.
  void Replug() {
    pty = std::make_unique<Pty>();
    ASSERT_TRUE(pty->Ok());
    ASSERT_EQ(symlink(pty->Path().c_str(), link.c_str()), 0);
  }

  // Unplug hangs the line up and waits until a reader has seen it and told
  // the reconnector, as the serial pump does.
  void UnplugWhileReading() {
    std::shared_ptr<PortHandle> port = reconnector->WaitForPort();
    ASSERT_TRUE(port);
    std::thread reader([&] {
      uint8_t buf[64];
      while (!port->Read(buf).err) {
      }
      reconnector->PortFailed();
    });
    pty->CloseMaster();
    reader.join();
    // Gone from its path too: a terminal number that is free again may go
    // to another program's terminal at any moment.
    ASSERT_EQ(unlink(link.c_str()), 0);
  }

  std::string Log() const { return testsupport::MaskLogPrefixes(log.Text()); }

  // LogWithCause is Log with the cause of the loss line masked as "<cause>",
  // which it checks to be what a hung-up line gives: a reader meets either
  // the hang-up itself or the error of a read on the dead line, by timing.
  std::string LogWithCause() const {
    std::string text = Log();
    const std::string open = "went away (";
    size_t at = text.find(open);
    if (at == std::string::npos) return text;
    at += open.size();
    size_t end = text.find(')', at);
    const std::string cause = text.substr(at, end - at);
    EXPECT_TRUE(cause == "hang-up" || cause == "input/output error") << cause;
    return text.replace(at, end - at, "<cause>");
  }

  LogCapture log;
  std::unique_ptr<Pty> pty;
  std::string link;
  std::shared_ptr<SerialManager> serial;
  std::shared_ptr<Reconnector> reconnector;
  std::function<void(PortHandle&)> onReturn;
  std::atomic<int> returns{0};
  std::atomic<bool> preparedWhileClosed{false};
  std::thread runner;
};

TEST_F(ReconnectorTest, LossIsReportedOnceWaitedForAndTheReturnPreparedFirst) {
  std::shared_ptr<PortHandle> first = reconnector->WaitForPort();
  ASSERT_NO_FATAL_FAILURE(UnplugWhileReading());
  EXPECT_FALSE(serial->IsOpen()) << "the lost port is closed";
  EXPECT_TRUE(first->Closed());
  EXPECT_TRUE(reconnector->PortFailed()) << "a second report of the same loss";
  for (int i = 0; i < 3; i++) {
    auto [n, err] = serial->Send(Bytes{0x61, 0, 0, 1});
    EXPECT_TRUE(reconnector->SendFailed(err)) << "a packet for a device that is away is dropped";
  }
  ASSERT_TRUE(log.WaitFor("is not back yet"));

  ASSERT_NO_FATAL_FAILURE(Replug());
  std::shared_ptr<PortHandle> port = reconnector->WaitForPort();
  ASSERT_TRUE(port);
  EXPECT_NE(port, first);
  EXPECT_EQ(returns, 1);
  EXPECT_TRUE(preparedWhileClosed) << "the returned port was handed out before it was prepared";
  EXPECT_FALSE(serial->Send(Bytes{0x61, 0, 0, 2}).err) << "packets flow again";
  EXPECT_EQ(pty->Read(4, 5s), (Bytes{0x61, 0, 0, 2}));
  EXPECT_EQ(LogWithCause(), "<log> Serial port " + link + " went away (<cause>); reopening it once a second\n" +
                       "<log> Serial port " + link + " is not back yet: no such file or directory\n" +
                       "<log> Serial port " + link + " is back\n" +
                       "<log> Dropped 3 packets while the serial port was away\n");
  EXPECT_EQ(reconnector->Losses(), 1u);
  EXPECT_EQ(reconnector->Returns(), 1u);
  EXPECT_EQ(reconnector->Dropped(), 3u);
}

// The UDP side's write may be the first to meet the empty line: that write
// is the loss, and it counts among the packets dropped.
TEST_F(ReconnectorTest, AWriteThatFindsTheDeviceGoneIsTheLoss) {
  pty->CloseMaster();
  ASSERT_EQ(unlink(link.c_str()), 0);
  auto [n, err] = serial->Send(Bytes{0x61, 0, 0, 1});
  ASSERT_EQ(err.Text(), "input/output error");
  EXPECT_TRUE(reconnector->SendFailed(err));
  EXPECT_FALSE(serial->IsOpen());
  ASSERT_TRUE(log.WaitFor("is not back yet"));
  ASSERT_NO_FATAL_FAILURE(Replug());
  ASSERT_TRUE(log.WaitFor("Dropped 1 packets"));
  EXPECT_EQ(Log(), "<log> Serial port " + link + " went away (input/output error); reopening it once a second\n" +
                       "<log> Serial port " + link + " is not back yet: no such file or directory\n" +
                       "<log> Serial port " + link + " is back\n" +
                       "<log> Dropped 1 packets while the serial port was away\n");
}

// The listener hears each change once, in order, as the log tells it:
// a second report of the same loss and a stale handle's failure are none.
TEST_F(ReconnectorTest, StateChangesReachTheListenerOnceEachInOrder) {
  std::mutex mu;
  std::vector<DeviceState> heard;
  reconnector->OnStateChange([&](DeviceState s) {
    std::lock_guard lock(mu);
    heard.push_back(s);
  });
  auto Heard = [&] {
    std::lock_guard lock(mu);
    return heard;
  };
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    std::shared_ptr<PortHandle> old = reconnector->WaitForPort();
    ASSERT_NO_FATAL_FAILURE(UnplugWhileReading());
    EXPECT_TRUE(reconnector->PortFailed());
    ASSERT_NO_FATAL_FAILURE(Replug());
    ASSERT_TRUE(reconnector->WaitForPort());
    EXPECT_FALSE(reconnector->PortFailed()) << "the replaced handle's failure";
    EXPECT_TRUE(old->Closed());
  }
  std::vector<DeviceState> want = {DeviceState::Away, DeviceState::Open, DeviceState::Away, DeviceState::Open};
  EXPECT_EQ(Heard(), want);
}

// Failures that do not say the device has gone are the caller's to log, and
// a failure of a handle that has since been replaced changes nothing.
TEST_F(ReconnectorTest, OtherFailuresAndStaleHandlesChangeNothing) {
  EXPECT_FALSE(reconnector->SendFailed(base::Error::New("some other failure")));
  EXPECT_FALSE(reconnector->PortFailed()) << "the open port is fine";
  std::shared_ptr<PortHandle> old = reconnector->WaitForPort();
  ASSERT_NO_FATAL_FAILURE(UnplugWhileReading());
  ASSERT_NO_FATAL_FAILURE(Replug());
  ASSERT_TRUE(log.WaitFor("is back"));
  EXPECT_TRUE(old->Gone());
  EXPECT_FALSE(reconnector->PortFailed()) << "the old handle's failure is old news";
  EXPECT_TRUE(serial->IsOpen());
  EXPECT_EQ(log.Count("went away"), 1);
}

// A shutdown during a return lets the return finish (its probe's lines come
// whole), and nothing is reopened or waited for afterwards.
TEST_F(ReconnectorTest, StopLetsAReturnUnderWayFinishAndEndsEveryWait) {
  std::atomic<bool> inside{false}, finished{false};
  onReturn = [&](PortHandle&) {
    inside = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  };
  ASSERT_NO_FATAL_FAILURE(UnplugWhileReading());
  ASSERT_NO_FATAL_FAILURE(Replug());
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  reconnector->Stop();
  EXPECT_TRUE(finished) << "Stop returned while the return was under way";
  EXPECT_EQ(reconnector->WaitForPort(), nullptr);
  EXPECT_FALSE(reconnector->SendFailed(base::ErrClosedPipe())) << "at shutdown a closed port is logged";
}

TEST_F(ReconnectorTest, DropsStillUnreportedAtTheShutdownGetTheirLine) {
  ASSERT_NO_FATAL_FAILURE(UnplugWhileReading());
  EXPECT_TRUE(reconnector->SendFailed(base::ErrClosedPipe()));
  EXPECT_TRUE(reconnector->SendFailed(base::ErrClosedPipe()));
  reconnector->Stop();
  reconnector->ReportDrops();
  reconnector->ReportDrops();
  EXPECT_EQ(log.Count("Dropped 2 packets while the serial port was away"), 1);
  EXPECT_EQ(log.Count("Dropped"), 1);
}

// A device on a pseudo-terminal that may be silent: it then answers
// nothing but its cure, when it has one, after which it answers as
// AnswerProbeAndEcho does.
struct Mood {
  std::atomic<bool> silent{false};
  Bytes cure;  // the packet that makes it answer again; empty: none
};

FakeDevice::Answer MoodyAnswer(std::shared_ptr<Mood> mood) {
  return [mood](const Bytes& packet) -> Bytes {
    if (!mood->silent) return testsupport::AnswerProbeAndEcho(packet);
    if (mood->cure.empty() || packet != mood->cure) return {};
    mood->silent = false;
    return Hex("61 00 01 00 39");
  };
}

// AnswersProbe is a probe as the bridge's: the product identification
// request, and whether anything comes back soon.
bool AnswersProbe(PortHandle& port) {
  if (port.WriteAll(productIdRequest).err) return false;
  uint8_t buf[64];
  for (auto end = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < end;) {
    auto [n, err] = port.Read(buf);
    if (err) return false;
    if (n > 0) return true;
  }
  return false;
}

// The fixture runs a Reconnector that watches for silence on a link to a
// pseudo-terminal, with short times, a serial pump that reads through the
// watch and a fake USB tree and reset; the test plays the UDP pump.
class SilenceTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    link = dir.Join("device");
    ASSERT_NO_FATAL_FAILURE(Plug(false));
    options.AnswerTimeout = 200ms;
    options.PacketWait = 300ms;
    options.FirstPause = 50ms;
    options.LongestPause = 200ms;
    options.Usb = {dir.Join("sys"), "/dev/bus/usb"};
    options.ResetUsb = [this](const std::string& node) {
      std::lock_guard lock(mu);
      usbResets.push_back(node);
      return onUsbReset ? onUsbReset() : base::Error{};
    };
  }

  void Start() {
    serial = NewSerialManager(link, 0);
    ASSERT_FALSE(serial->Open());
    reconnector = std::make_shared<Reconnector>(
        serial,
        [this](PortHandle& port) {
          EXPECT_TRUE(WaitUntil([this] { return !holdProbe; }));
          return AnswersProbe(port);
        },
        20ms, options, [this](PortHandle&) { afterProbes++; });
    runner = std::thread([r = reconnector] { r->Run(); });
    pump = std::thread([r = reconnector] {
      while (std::shared_ptr<PortHandle> port = r->WaitForPort()) {
        WatchedPort watched(*port, *r);
        uint8_t buf[256];
        while (!watched.Read(buf).err) {
        }
        r->PortFailed();
      }
    });
  }

  void TearDown() override {
    if (!reconnector) return;
    reconnector->Stop();
    runner.join();
    EXPECT_FALSE(serial->Close());  // ends the pump's read
    pump.join();
  }

  // Plug makes a new terminal whose device is silent or not, and points
  // the link at it.
  void Plug(bool silent) {
    device.reset();
    pty = std::make_unique<testsupport::Pty>();
    ASSERT_TRUE(pty->Ok());
    mood = std::make_shared<Mood>();
    mood->silent = silent;
    mood->cure = cure;
    device = std::make_unique<FakeDevice>(pty->Master(), MoodyAnswer(mood));
    const std::string tmp = link + ".new";
    ASSERT_EQ(symlink(pty->Path().c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
  }

  // FakeUsb makes the USB tree in which the current terminal belongs to
  // the device 7 on bus 1.
  void FakeUsb() {
    struct stat st {};
    ASSERT_EQ(stat(pty->Path().c_str(), &st), 0);
    const std::string usbDev = dir.Join("sys/devices/usb1/1-2");
    std::filesystem::create_directories(usbDev + "/1-2:1.0/tty/ttyUSB0");
    std::filesystem::create_directories(dir.Join("sys/dev/char"));
    dir.WriteFile("sys/devices/usb1/1-2/busnum", "1\n");
    dir.WriteFile("sys/devices/usb1/1-2/devnum", "7\n");
    const std::string entry =
        dir.Join("sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    ASSERT_EQ(symlink((usbDev + "/1-2:1.0/tty/ttyUSB0").c_str(), entry.c_str()), 0);
  }

  // Send does what the UDP pump does with one packet.
  void Send(const Bytes& packet) {
    auto [n, err] = serial->Send(packet);
    if (!err) {
      reconnector->Wrote();
      return;
    }
    EXPECT_TRUE(reconnector->SendFailed(err)) << err.Text();
  }

  // Log is the log without time prefixes, and with the time in the line
  // about the silence as "<T>".
  std::string Log() const {
    std::string text = testsupport::MaskLogPrefixes(log.Text());
    const size_t at = text.find(" without an answer in ");
    if (at != std::string::npos) {
      const size_t from = at + 22, to = text.find(" ms;", from);
      text.replace(from, to - from, "<T>");
    }
    return text;
  }
  std::string Line(const std::string& what) const { return "<log> Device on " + link + " " + what + "\n"; }
  std::string Silent(int packets) const {
    return Line("stopped answering: " + std::to_string(packets) + " packets without an answer in <T> ms; resetting it");
  }

  size_t UsbResets() {
    std::lock_guard lock(mu);
    return usbResets.size();
  }

  LogCapture log;
  std::string link;
  Bytes cure;
  std::shared_ptr<Mood> mood;
  std::unique_ptr<testsupport::Pty> pty;
  std::unique_ptr<FakeDevice> device;
  SilenceOptions options;
  std::shared_ptr<SerialManager> serial;
  std::shared_ptr<Reconnector> reconnector;
  std::thread runner, pump;
  std::mutex mu;
  std::vector<std::string> usbResets;
  std::function<base::Error()> onUsbReset;
  std::atomic<bool> holdProbe{false};  // probes wait while it is set
  std::atomic<int> afterProbes{0};     // what follows the probe, for a device that answered
};

TEST_F(SilenceTest, TheResetPacketCuresAndWhatCameMeanwhileIsDropped) {
  cure = Hex("61 00 01 00 33");
  options.ResetPacket = cure;
  ASSERT_NO_FATAL_FAILURE(Plug(true));
  holdProbe = true;
  ASSERT_NO_FATAL_FAILURE(Start());
  for (uint8_t i = 1; i <= 3; i++) Send({0x61, 0, 2, 0, 0x40, i});
  ASSERT_TRUE(log.WaitFor("stopped answering"));
  EXPECT_TRUE(serial->IsOpen()) << "the port stays open for the reset packet";
  // Out of service until the probe has judged the device.
  Send(Hex("61 00 00 05"));
  Send(Hex("61 00 00 06"));
  holdProbe = false;
  ASSERT_TRUE(log.WaitFor("Dropped")) << Log();
  EXPECT_EQ(Log(), Silent(3) + Line("answers again after the reset packet") +
                       "<log> Dropped 2 packets while the serial port was away\n");
  EXPECT_EQ(device->Packets(), (std::vector<Bytes>{Hex("61 00 02 00 40 01"), Hex("61 00 02 00 40 02"),
                                                   Hex("61 00 02 00 40 03"), cure, Hex("61 00 01 00 30")}))
      << "the packets dropped never reached the device; the reset packet came before the probe";

  // In service again: packets reach the device, and the pump reads on.
  ASSERT_TRUE(reconnector->WaitForPort());
  Send(Hex("61 00 00 07"));
  ASSERT_TRUE(WaitUntil([&] { return device->Packets().size() == 6; }));
  EXPECT_EQ(reconnector->Silences(), 1u);
  EXPECT_EQ(reconnector->Dropped(), 2u);
  EXPECT_EQ(reconnector->Losses(), 0u);
}

// A device that ignores the reset packet comes back after the reopen: the
// link now leads to a device that answers.
TEST_F(SilenceTest, TheReopenCuresWhenTheResetPacketDoesNot) {
  options.ResetPacket = Hex("61 00 01 00 33");
  ASSERT_NO_FATAL_FAILURE(Plug(true));
  holdProbe = true;  // the reset packet's probe waits until the link has moved
  ASSERT_NO_FATAL_FAILURE(Start());
  Send(Hex("61 00 00 01"));
  ASSERT_TRUE(log.WaitFor("stopped answering"));
  testsupport::FakeDevice* silentOne = device.release();  // keeps its line until the reopen is done
  std::unique_ptr<testsupport::Pty> silentLine = std::move(pty);
  ASSERT_NO_FATAL_FAILURE(Plug(false));
  holdProbe = false;
  ASSERT_TRUE(log.WaitFor("answers again"));
  EXPECT_EQ(Log(), Silent(1) + Line("answers again after a reopen"));
  EXPECT_EQ(afterProbes, 1) << "only the device that answered goes on past the probe";
  EXPECT_EQ(silentOne->Packets(),
            (std::vector<Bytes>{Hex("61 00 00 01"), Hex("61 00 01 00 33"), Hex("61 00 01 00 30")}))
      << "the packet, the reset packet and its probe";
  delete silentOne;
  // Only its last packet is sure to be ours: a terminal number that was
  // free a moment ago may have been another program's just before.
  ASSERT_FALSE(device->Packets().empty());
  EXPECT_EQ(device->Packets().back(), Hex("61 00 01 00 30")) << "the probe after the reopen";
}

// A device that nothing cures: the pauses grow and each is told once, the
// USB reset that is not allowed is told once, and Stop ends a pause at
// once.
TEST_F(SilenceTest, NothingCuresPausesGrowLinesOnlyOnChange) {
  options.UsbReset = true;
  onUsbReset = [] { return base::Error::New("permission denied"); };
  ASSERT_NO_FATAL_FAILURE(Plug(true));
  ASSERT_NO_FATAL_FAILURE(FakeUsb());
  ASSERT_NO_FATAL_FAILURE(Start());
  Send(Hex("61 00 00 01"));
  Send(Hex("61 00 00 02"));
  ASSERT_TRUE(WaitUntil([&] { return UsbResets() >= 6; }));
  const auto stopping = std::chrono::steady_clock::now();
  reconnector->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_EQ(Log(), Silent(2) + "<log> cannot reset the USB device of " + link + ": permission denied\n" +
                       Line("still silent; next reset in 50 ms") + Line("still silent; next reset in 100 ms") +
                       Line("still silent; next reset in 200 ms"));
  std::lock_guard lock(mu);
  for (const std::string& node : usbResets) EXPECT_EQ(node, "/dev/bus/usb/001/007");
}

// A USB reset takes the terminal away as the adapter re-enumerates: the
// loss is handed to the reopening, and the answer after the return is the
// USB reset's.
TEST_F(SilenceTest, AUsbResetThatTakesTheTerminalAwayEndsThroughTheReturn) {
  options.UsbReset = true;
  ASSERT_NO_FATAL_FAILURE(Plug(true));
  ASSERT_NO_FATAL_FAILURE(FakeUsb());
  onUsbReset = [this] {
    device.reset();
    pty->CloseMaster();
    EXPECT_EQ(unlink(link.c_str()), 0);
    Plug(false);
    return base::Error{};
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  Send(Hex("61 00 00 01"));
  ASSERT_TRUE(log.WaitFor("answers again"));
  std::string text = Log();
  for (const char* cause : {"(hang-up)", "(input/output error)"}) {
    if (size_t at = text.find(cause); at != std::string::npos) text.replace(at, strlen(cause), "(<cause>)");
  }
  EXPECT_EQ(text, Silent(1) + "<log> Serial port " + link + " went away (<cause>); reopening it once a second\n" +
                      "<log> Serial port " + link + " is back\n" + Line("answers again after a USB reset"));
  EXPECT_EQ(UsbResets(), 1u);
  EXPECT_EQ(reconnector->Losses(), 1u);
  ASSERT_TRUE(reconnector->WaitForPort());
  Send(Hex("61 00 00 02"));
  ASSERT_TRUE(WaitUntil([&] { return device->Packets().size() == 2; })) << "packets flow to the new terminal";
}

// Stop while the reset packet's answer is awaited returns at once, and no
// step follows.
TEST_F(SilenceTest, StopDuringAStepIsPrompt) {
  options.ResetPacket = Hex("61 00 01 00 33");
  options.PacketWait = 10s;
  ASSERT_NO_FATAL_FAILURE(Plug(true));
  ASSERT_NO_FATAL_FAILURE(Start());
  Send(Hex("61 00 00 01"));
  ASSERT_TRUE(log.WaitFor("stopped answering"));
  ASSERT_TRUE(device->WaitForBytes(4 + 5)) << "the reset packet";
  const auto stopping = std::chrono::steady_clock::now();
  reconnector->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_EQ(device->Packets().size(), 2u) << "no probe, no reopen after Stop";
  EXPECT_EQ(Log(), Silent(1));
}

}  // namespace
}  // namespace ambe

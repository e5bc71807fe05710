// The Reconnector on real pseudo-terminals behind a symbolic link: unplug
// is the master's close, replug a new terminal that the link points at.
#include "ambe/reconnect.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/device.h"
#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace ambe {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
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

}  // namespace
}  // namespace ambe

// The walk from a terminal to its USB device, on fake sysfs trees in a
// scratch folder; the reset's own system calls where no adapter is needed.
#include "ambe/usbreset.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/device.h"
#include "support/tempdir.h"
#include "support/unprivileged.h"

namespace ambe {
namespace {

namespace fs = std::filesystem;

// The tree of a host with a USB-serial adapter (bus 1, device 7, behind
// its interface), a modem-class adapter (bus 2, device 12), an on-board
// UART, a link to an adapter that has gone, and a USB device whose numbers
// cannot be read.
class UsbTreeTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    paths = {dir.Join("sys"), "/dev/bus/usb"};
    const std::string hub = "devices/pci0000:00/0000:00:14.0/usb1";
    Attr(hub, "busnum", "1\n");
    Attr(hub, "devnum", "1\n");
    Attr(hub + "/1-2", "busnum", "1\n");
    Attr(hub + "/1-2", "devnum", "7\n");
    Attr(hub + "/1-2/1-2:1.0", "bInterfaceNumber", "00\n");
    Attr(hub + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", "dev", "188:0\n");
    Link("188:0", hub + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
    Link("188:1", hub + "/1-3/1-3:1.0/ttyUSB1/tty/ttyUSB1");  // unplugged: nothing there
    const std::string acm = "devices/pci0000:00/0000:00:14.0/usb2/2-1";
    Attr(acm, "busnum", "2\n");
    Attr(acm, "devnum", "12\n");
    Attr(acm + "/2-1:1.0/tty/ttyACM0", "dev", "166:0\n");
    Link("166:0", acm + "/2-1:1.0/tty/ttyACM0");
    Attr("devices/platform/serial8250/tty/ttyS0", "dev", "4:64\n");
    Link("4:64", "devices/platform/serial8250/tty/ttyS0");
    Attr("devices/pci0000:00/usb3/3-1", "busnum", "3\n");
    Attr("devices/pci0000:00/usb3/3-1", "devnum", "many\n");
    Attr("devices/pci0000:00/usb3/3-1/3-1:1.0/ttyUSB2/tty/ttyUSB2", "dev", "188:2\n");
    Link("188:2", "devices/pci0000:00/usb3/3-1/3-1:1.0/ttyUSB2/tty/ttyUSB2");
  }

  void Attr(const std::string& dirInSys, const std::string& name, const std::string& value) {
    fs::create_directories(paths.Sys + "/" + dirInSys);
    dir.WriteFile("sys/" + dirInSys + "/" + name, value);
  }
  // Link makes sysfs's dev/char entry for numbers, relative as sysfs's are.
  void Link(const std::string& numbers, const std::string& target) {
    fs::create_directories(paths.Sys + "/dev/char");
    ASSERT_EQ(symlink(("../../" + target).c_str(), (paths.Sys + "/dev/char/" + numbers).c_str()), 0);
  }

  UsbPaths paths;
};

TEST_F(UsbTreeTest, FindsTheAdapterAboveTheTerminal) {
  struct Case {
    std::string name;
    unsigned major, minor;
    std::string want, wantErr;
  } cases[] = {
      {"USB-serial adapter: the device, not its interface or hub", 188, 0, "/dev/bus/usb/001/007", ""},
      {"modem-class adapter", 166, 0, "/dev/bus/usb/002/012", ""},
      {"on-board UART: no USB parent", 4, 64, "", "not a USB device"},
      {"no entry at all, as a pseudo-terminal's", 136, 3, "", "not a USB device"},
      {"a link to an adapter that has gone", 188, 1, "",
       "broken sysfs entry for 188:1: no such file or directory"},
      {"numbers that cannot be read", 188, 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [node, err] = UsbDeviceNodeOf(c.major, c.minor, paths);
    if (c.want.empty() && c.wantErr.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind("unreadable busnum or devnum in ", 0), 0u) << err.Text();
      EXPECT_NE(err.Text().find("/usb3/3-1"), std::string::npos) << err.Text();
      continue;
    }
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(node, c.want);
  }
}

// From a path: the device node's numbers lead into the tree, through any
// symbolic link to the node.
TEST_F(UsbTreeTest, FromThePathOfTheDeviceNode) {
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  const std::string numbers = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  ASSERT_NO_FATAL_FAILURE(Link(numbers, "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0"));
  const std::string byId = dir.Join("usb-Maker_adapter-if00-port0");
  ASSERT_EQ(symlink("/dev/null", byId.c_str()), 0);
  auto [node, err] = UsbDeviceNode(byId, paths);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(node, "/dev/bus/usb/001/007");

  testsupport::Pty pty;
  ASSERT_TRUE(pty.Ok());
  EXPECT_EQ(UsbDeviceNode(pty.Path(), paths).err.Text(), "not a USB device");
  EXPECT_EQ(UsbDeviceNode(dir.WriteFile("plain", ""), paths).err.Text(), "not a device");
  EXPECT_EQ(UsbDeviceNode(dir.Join("missing"), paths).err.Text(), "no such file or directory");
}

// The reset itself needs an adapter; its failures do not.
TEST(ResetUsbDeviceTest, FailuresSayWhy) {
  testsupport::TempDir dir;
  EXPECT_EQ(ResetUsbDevice(dir.Join("001/007")).Text(), "no such file or directory");
  EXPECT_EQ(ResetUsbDevice(dir.WriteFile("not-a-usb-node", "")).Text(), "inappropriate ioctl for device");
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string locked = dir.WriteFile("locked", "");
  ASSERT_EQ(chmod(locked.c_str(), 0644), 0);
  auto text = testsupport::AsUnprivileged([&locked] { return ResetUsbDevice(locked).Text(); });
  if (!text) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(*text, "permission denied");
}

}  // namespace
}  // namespace ambe

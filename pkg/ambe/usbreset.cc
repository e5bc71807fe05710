/*
 * Given a character device, this code finds the USB device behind it in sysfs and resets that
 * device. The device numbers lead to the /dev/char entry. The walk then climbs from the resolved
 * path to the first directory that has both busnum and devnum, and it turns them into a node path
 * under paths.Nodes. ResetUsbDevice then opens that node and issues the USB reset request.
 */
#include "ambe/usbreset.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fd.h"
#include "base/format.h"
#include "base/strconv.h"

namespace ambe {
namespace {

// ReadNumber reads a sysfs attribute that holds one decimal number.
bool ReadNumber(const std::string& path, int64_t& value) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[32];
  ssize_t n = read(fd.Get(), buf, sizeof buf);
  // An empty or failed read counts as unreadable, the same as a missing file.
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // The parse is given 0 and 999, and the three-digit node names built below need exactly that
  // range.
  auto [v, err] = base::ParseInt(text, 0, 999);
  if (err) return false;
  value = v;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string Parent(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  // For example, "/sys/a/b" gives "/sys/a", while "/a" and a path with no slash both give "/".
  return slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
}

}  // namespace

base::Result<std::string> UsbDeviceNode(const std::string& path, const UsbPaths& paths) {
  struct stat st {};
  if (stat(path.c_str(), &st) < 0) return {{}, base::SysError(errno)};
  if (!S_ISCHR(st.st_mode)) return {{}, base::Error::New("not a device")};
  return UsbDeviceNodeOf(major(st.st_rdev), minor(st.st_rdev), paths);
}

base::Result<std::string> UsbDeviceNodeOf(unsigned maj, unsigned min, const UsbPaths& paths) {
  // For example, major 188 and minor 0 give "188:0", which names the entry under dev/char.
  const std::string numbers = base::Sprintf("%d:%d", maj, min);
  const std::string link = paths.Sys + "/dev/char/" + numbers;
  struct stat st {};
  // Devices without an entry (a pseudo-terminal) sit on no bus at all.
  if (lstat(link.c_str(), &st) < 0) {
    if (errno == ENOENT) return {{}, base::Error::New("not a USB device")};
    return {{}, base::SysError(errno)};
  }
  char resolved[PATH_MAX];
  // The entry is a symbolic link; resolving it gives the device's real sysfs directory to climb
  // from.
  if (realpath(link.c_str(), resolved) == nullptr) {
    return {{}, base::Wrap(base::Sprintf("broken sysfs entry for %s: ", numbers), base::SysError(errno))};
  }
  // The walk stays inside sysfs: above its root nothing is a device.
  char root[PATH_MAX];
  // When the root itself cannot be resolved, it is compared as given.
  const std::string top = realpath(paths.Sys.c_str(), root) != nullptr ? root : paths.Sys;
  // The climb goes one directory up each pass and stops when it reaches the root or leaves it.
  for (std::string dir = resolved; dir.size() > top.size() && dir.compare(0, top.size(), top) == 0;
       dir = Parent(dir)) {
    // Directories without both attributes, such as a USB interface or the tty itself, are skipped
    // in favour of an ancestor.
    if (!Exists(dir + "/busnum") || !Exists(dir + "/devnum")) continue;
    int64_t bus = 0, dev = 0;
    if (!ReadNumber(dir + "/busnum", bus) || !ReadNumber(dir + "/devnum", dev)) {
      return {{}, base::Errorf("unreadable busnum or devnum in %s", dir)};
    }
    const char digits[] = "0123456789";
    // For example, bus 1 and device 5 become "001" and "005", which gives Nodes + "/001/005".
    auto three = [&digits](int64_t v) {
      return std::string{digits[v / 100], digits[v / 10 % 10], digits[v % 10]};
    };
    return {paths.Nodes + "/" + three(bus) + "/" + three(dev), {}};
  }
  // A climb that reaches the root without finding busnum and devnum means the device hangs off no
  // USB bus.
  return {{}, base::Error::New("not a USB device")};
}

base::Error ResetUsbDevice(const std::string& node) {
  base::UniqueFd fd(open(node.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    // A service's device policy refuses with EPERM, the node's mode with
    // EACCES: the operator's remedy is the same.
    if (errno == EACCES || errno == EPERM) return base::Error::New("permission denied");
    return base::SysError(errno);
  }
  // The reset request is made on the node opened for writing, and its refusal is mapped to the
  // same message as a refused open.
  if (ioctl(fd.Get(), USBDEVFS_RESET, 0) < 0) {
    if (errno == EACCES || errno == EPERM) return base::Error::New("permission denied");
    return base::SysError(errno);
  }
  return {};
}

}  // namespace ambe

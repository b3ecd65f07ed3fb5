#include "frame/same_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/sys_calls.h"

namespace frame {
namespace {

// What a descriptor's data lies on: a block device by its number, which
// every name of it shares; anything else by its device and inode.
struct Link {
  bool block;
  dev_t device;
  ino_t inode;
  bool regular;  // a regular file, the only kind whose data a view shows
  bool operator==(const Link&) const = default;
};

Link LinkOf(const struct stat& info) {
  if (S_ISBLK(info.st_mode)) return {true, info.st_rdev, 0, false};
  return {false, info.st_dev, info.st_ino, S_ISREG(info.st_mode)};
}

bool IsLoopDevice(const Link& link) { return link.block && major(link.device) == LOOP_MAJOR; }

// A descriptor's own link, then for a loop device its backing file, that
// file's backing when it is a loop device too, and so on.
struct Chain {
  int handle = -1;  // the descriptor, whose own link comes first
  Link links[kLoopChainLimit + 1];
  int count = 0;
  bool whole = true;  // followed to its end
};

enum class Backing { kFound, kNone, kUnknown };

Backing BackingOf(int loop_device, Link& backing) {
  loop_info64 status = {};
  if (SysIoctl(loop_device, LOOP_GET_STATUS64, &status) != 0) {
    // A loop device with nothing bound to it lies over nothing.
    return errno == ENXIO ? Backing::kNone : Backing::kUnknown;
  }
  // Only a device file has a device number of its own; a loop device lies
  // over a block device or a regular file.
  backing = status.lo_rdevice != 0 ? Link{true, static_cast<dev_t>(status.lo_rdevice), 0, false}
                                   : Link{false, static_cast<dev_t>(status.lo_device),
                                          static_cast<ino_t>(status.lo_inode), true};
  return Backing::kFound;
}

// What the small sysfs file `file` of the block device `device` holds, or
// an empty text.
std::string SysfsText(dev_t device, const char* file) {
  std::string path = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                     std::to_string(minor(device)) + "/" + file;
  int fd = SysOpen(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return {};
  char text[PATH_MAX + 1];
  ssize_t count = SysRead(fd, text, sizeof text);
  SysClose(fd);
  return std::string(text, count > 0 ? static_cast<size_t>(count) : 0);
}

// The name that sysfs gives the block device `device` under /dev, or an
// empty one.
std::string DeviceName(dev_t device) {
  std::string text = SysfsText(device, "uevent");
  std::string_view lines = text;
  constexpr std::string_view kKey = "DEVNAME=";
  for (size_t start = 0; start < lines.size();) {
    size_t end = std::min(lines.find('\n', start), lines.size());
    std::string_view line = lines.substr(start, end - start);
    if (line.starts_with(kKey) && line.size() > kKey.size()) {
      return "/dev/" + std::string(line.substr(kKey.size()));
    }
    start = end + 1;
  }
  return {};
}

// The block device `device` opened read-only, -1 when it cannot be. The
// name is only a way to it: the opened descriptor is what is checked.
int OpenBlockDevice(dev_t device) {
  std::string name = DeviceName(device);
  if (name.empty()) return -1;
  int handle = SysOpen(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (handle < 0) return -1;
  struct stat info;
  if (SysFstatFresh(handle, &info) != 0 || !S_ISBLK(info.st_mode) || info.st_rdev != device) {
    SysClose(handle);
    return -1;
  }
  return handle;
}

Chain ChainOf(int handle, const struct stat& info) {
  Chain chain;
  chain.handle = handle;
  chain.links[chain.count++] = LinkOf(info);
  // The descriptor itself is asked first; each loop device below it is
  // opened by its number.
  int device = handle;
  while (IsLoopDevice(chain.links[chain.count - 1])) {
    if (chain.count > kLoopChainLimit) {
      chain.whole = false;
      break;
    }
    if (device < 0) device = OpenBlockDevice(chain.links[chain.count - 1].device);
    Backing backing = device < 0 ? Backing::kUnknown : BackingOf(device, chain.links[chain.count]);
    if (device >= 0 && device != handle) SysClose(device);
    device = -1;
    if (backing == Backing::kNone) break;
    if (backing == Backing::kUnknown) {
      chain.whole = false;
      break;
    }
    ++chain.count;
  }
  return chain;
}

enum class View { kNo, kYes, kUnknown };

// An overlay shows its own device for the files of its layers, and a FUSE
// view such as bindfs its own device for the files it passes through, both
// with the file's own inode number.
View ViewOfDescriptor(int handle) {
  struct statfs info;
  if (SysFstatfs(handle, &info) != 0) return View::kUnknown;
  return info.f_type == OVERLAYFS_SUPER_MAGIC || info.f_type == FUSE_SUPER_MAGIC ? View::kYes
                                                                                 : View::kNo;
}

// Whether the file `backing` that the loop device `loop` lies over is on a
// view. The loop device gives only the file's name: what that name opens
// counts only when it is that very file.
View ViewOfBacking(dev_t loop, const Link& backing) {
  std::string name = SysfsText(loop, "loop/backing_file");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return View::kUnknown;
  int handle = SysOpen(name.c_str(), O_PATH | O_CLOEXEC, 0);
  if (handle < 0) return View::kUnknown;
  struct stat info;
  View view = SysFstatFresh(handle, &info) == 0 && !S_ISBLK(info.st_mode) &&
                      info.st_dev == backing.device && info.st_ino == backing.inode
                  ? ViewOfDescriptor(handle)
                  : View::kUnknown;
  SysClose(handle);
  return view;
}

// Link `index` of the chain on a view: the descriptor's own file, or the
// file that the loop device of the link before lies over.
View ViewOf(const Chain& chain, int index) {
  return index == 0 ? ViewOfDescriptor(chain.handle)
                    : ViewOfBacking(chain.links[index - 1].device, chain.links[index]);
}

// Whether a view may show the file of inode number `b` as `a`: the same
// number, but for the top bits, where an overlay over layers on several file
// systems (xino) puts the index of the lower layer, at most 500 of them.
bool SameInodeNumberThroughView(ino_t a, ino_t b) {
  constexpr int kLayerIndexBits = 16;
  return static_cast<uint64_t>(a ^ b) << kLayerIndexBits == 0;
}

// Two chains meet at one link, or at one inode number of two regular files
// on two devices of which one is a view. There the inode number alone
// decides: the size and time that a view shows may be older than the
// file's, and a refusal costs far less than an emptied input. A link whose
// file system cannot be told may be a view. A terminal, pipe or socket
// numbers its inodes as it likes, and a view passes their data nowhere.
SameData ChainsMeet(const Chain& first, const Chain& second) {
  bool unsure = !first.whole || !second.whole;
  for (int i = 0; i < first.count; ++i) {
    for (int j = 0; j < second.count; ++j) {
      const Link& a = first.links[i];
      const Link& b = second.links[j];
      if (a == b) return SameData::kYes;
      if (!a.regular || !b.regular || a.device == b.device ||
          !SameInodeNumberThroughView(a.inode, b.inode)) {
        continue;
      }
      View view_a = ViewOf(first, i);
      View view_b = ViewOf(second, j);
      if (view_a == View::kYes || view_b == View::kYes) return SameData::kYes;
      unsure = unsure || view_a == View::kUnknown || view_b == View::kUnknown;
    }
  }
  return unsure ? SameData::kMaybe : SameData::kNo;
}

// CompareData of two descriptors whose status is asked already.
SameData CompareStatus(int first, const struct stat& a, int second, const struct stat& b) {
  return ChainsMeet(ChainOf(first, a), ChainOf(second, b));
}

}  // namespace

SameData CompareData(int first, int second) {
  struct stat a;
  struct stat b;
  if (SysFstatFresh(first, &a) != 0 || SysFstatFresh(second, &b) != 0) return SameData::kNo;
  return CompareStatus(first, a, second, b);
}

bool WritesInto(int output, int input) {
  struct stat out;
  struct stat in;
  return SysFstatFresh(output, &out) == 0 && !S_ISCHR(out.st_mode) && !S_ISSOCK(out.st_mode) &&
         SysFstatFresh(input, &in) == 0 && CompareStatus(input, in, output, out) != SameData::kNo;
}

}  // namespace frame

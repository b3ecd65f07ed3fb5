#include "frame/same_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/sys_calls.h"

namespace frame {
namespace {

// A file, device or socket of the fake platform below, opened as /dev/NAME
// or /files/NAME.
struct Node {
  struct stat info = {};
  // What a FUSE view's cache of attributes still shows, which fstat and a
  // statx that forces no fresh answer give.
  std::optional<struct stat> cached;
  long file_system = EXT4_SUPER_MAGIC;
  bool openable = true;
  std::string backing;   // a loop device's backing node; empty: nothing bound
  std::string shown;     // the backing node that its name leads to now; empty: backing
  int status_error = 0;  // what LOOP_GET_STATUS64 fails with, 0: it works
};

const dev_t kDisk = makedev(8, 1);
const dev_t kDevices = makedev(0, 5);  // where the device nodes lie
const dev_t kView = makedev(0, 41);

std::map<std::string, Node> g_nodes;
std::map<int, std::string> g_open;  // descriptor: node or sysfs path
int g_next_fd = 100;

Node File(dev_t device, ino_t inode) {
  Node node;
  node.info.st_mode = S_IFREG | 0644;
  node.info.st_dev = device;
  node.info.st_ino = inode;
  node.info.st_size = 1000;
  node.info.st_mtim = {1700000000, 5};
  return node;
}

// A file of a FUSE view such as bindfs, which passes inode numbers through.
Node FuseFile(ino_t inode) {
  Node node = File(kView, inode);
  node.file_system = FUSE_SUPER_MAGIC;
  return node;
}

// Loop device N, its node /dev/loopN, over `backing`.
void AddLoop(int number, const std::string& backing) {
  Node node = File(kDevices, 500 + number);
  node.info.st_mode = S_IFBLK | 0660;
  node.info.st_rdev = makedev(7, number);
  node.backing = backing;
  g_nodes["loop" + std::to_string(number)] = node;
}

std::string SysfsPath(dev_t device, const std::string& file) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
         "/" + file;
}

// What the sysfs file `path` holds, if there is one.
std::optional<std::string> SysfsText(const std::string& path) {
  for (const auto& [name, node] : g_nodes) {
    if (!S_ISBLK(node.info.st_mode)) continue;
    if (SysfsPath(node.info.st_rdev, "uevent") == path) {
      return "MAJOR=7\nMINOR=" + std::to_string(minor(node.info.st_rdev)) + "\nDEVNAME=" + name +
             "\nDEVTYPE=disk\n";
    }
    if (!node.backing.empty() && SysfsPath(node.info.st_rdev, "loop/backing_file") == path) {
      return "/files/" + (node.shown.empty() ? node.backing : node.shown) + "\n";
    }
  }
  return std::nullopt;
}

int FakeOpen(const char* path, int, mode_t) {
  std::string name = path;
  if (SysfsText(name)) {
    g_open[g_next_fd] = name;
    return g_next_fd++;
  }
  size_t folder = name.starts_with("/dev/") ? 5 : name.starts_with("/files/") ? 7 : 0;
  auto node = folder == 0 ? g_nodes.end() : g_nodes.find(name.substr(folder));
  if (node == g_nodes.end()) return errno = ENOENT, -1;
  if (!node->second.openable) return errno = EACCES, -1;
  g_open[g_next_fd] = node->first;
  return g_next_fd++;
}

ssize_t FakeRead(int fd, void* buffer, size_t count) {
  std::optional<std::string> text = SysfsText(g_open.at(fd));
  if (!text) return errno = EIO, -1;
  size_t taken = std::min(count, text->size());
  std::memcpy(buffer, text->data(), taken);
  return static_cast<ssize_t>(taken);
}

int FakeClose(int fd) { return g_open.erase(fd) == 1 ? 0 : (errno = EBADF, -1); }

const Node* NodeOf(int fd) {
  auto open = g_open.find(fd);
  if (open == g_open.end()) return nullptr;
  auto node = g_nodes.find(open->second);
  return node == g_nodes.end() ? nullptr : &node->second;
}

const struct stat& CachedStatus(const Node& node) { return node.cached ? *node.cached : node.info; }

int FakeFstat(int fd, struct stat* info) {
  const Node* node = NodeOf(fd);
  if (node == nullptr) return errno = EBADF, -1;
  *info = CachedStatus(*node);
  return 0;
}

int FakeStatx(int fd, const char* path, int flags, unsigned int, struct statx* info) {
  const Node* node = NodeOf(fd);
  if (node == nullptr) return errno = EBADF, -1;
  if (*path != '\0' || (flags & AT_EMPTY_PATH) == 0) return errno = EINVAL, -1;
  const struct stat& status = (flags & AT_STATX_FORCE_SYNC) != 0 ? node->info : CachedStatus(*node);
  *info = {};
  info->stx_mode = static_cast<uint16_t>(status.st_mode);
  info->stx_ino = status.st_ino;
  info->stx_size = static_cast<uint64_t>(status.st_size);
  info->stx_mtime = {status.st_mtim.tv_sec, static_cast<uint32_t>(status.st_mtim.tv_nsec), 0};
  info->stx_dev_major = major(status.st_dev);
  info->stx_dev_minor = minor(status.st_dev);
  info->stx_rdev_major = major(status.st_rdev);
  info->stx_rdev_minor = minor(status.st_rdev);
  return 0;
}

int FakeFstatfs(int fd, struct statfs* info) {
  const Node* node = NodeOf(fd);
  if (node == nullptr) return errno = EBADF, -1;
  *info = {};
  info->f_type = node->file_system;
  return 0;
}

int FakeIoctl(int fd, unsigned long request, void* argument) {
  const Node* node = NodeOf(fd);
  if (node == nullptr) return errno = EBADF, -1;
  if (request != LOOP_GET_STATUS64 || !S_ISBLK(node->info.st_mode)) return errno = ENOTTY, -1;
  if (node->status_error != 0) return errno = node->status_error, -1;
  if (node->backing.empty()) return errno = ENXIO, -1;
  // The loop device asks its file as a plain fstat does.
  const struct stat& backing = CachedStatus(g_nodes.at(node->backing));
  auto* status = static_cast<loop_info64*>(argument);
  *status = {};
  status->lo_device = backing.st_dev;
  status->lo_inode = backing.st_ino;
  status->lo_rdevice = S_ISBLK(backing.st_mode) ? backing.st_rdev : 0;
  return 0;
}

class SameDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nodes.clear();
    g_open.clear();
    g_system_calls.open = FakeOpen;
    g_system_calls.read = FakeRead;
    g_system_calls.close = FakeClose;
    g_system_calls.fstat = FakeFstat;
    g_system_calls.statx = FakeStatx;
    g_system_calls.fstatfs = FakeFstatfs;
    g_system_calls.ioctl = FakeIoctl;
  }
  void TearDown() override { g_system_calls = RealSystemCalls(); }

  // A descriptor of the node, as the tool would hold it.
  static int KeptOpen(const std::string& name) {
    g_open[g_next_fd] = name;
    return g_next_fd++;
  }
};

TEST_F(SameDataTest, FilesViewsAndLoopChains) {
  g_nodes["img"] = File(kDisk, 12);
  g_nodes["other"] = File(kDisk, 13);
  g_nodes["elsewhere"] = File(makedev(8, 2), 12);  // same inode number, another disk
  g_nodes["overlay"] = File(makedev(0, 40), 12);
  g_nodes["overlay"].file_system = OVERLAYFS_SUPER_MAGIC;
  g_nodes["fuse"] = FuseFile(12);
  // An overlay over layers on two file systems, which numbers a lower
  // file's inode with its layer's index in the top bits.
  g_nodes["overlay_layered"] = g_nodes["overlay"];
  g_nodes["overlay_layered"].info.st_ino = ino_t{1} << 63 | 12;
  g_nodes["overlay_layered_other"] = g_nodes["overlay"];
  g_nodes["overlay_layered_other"].info.st_ino = ino_t{1} << 63 | 13;
  // A file of another lower layer of that overlay, whose own number is 12 too.
  g_nodes["overlay_layered_second"] = g_nodes["overlay"];
  g_nodes["overlay_layered_second"].info.st_ino = ino_t{1} << 62 | 12;
  // A view that asks its file anew only when told to: the file was changed
  // (its cache shows it shorter and older) or replaced by another (its cache
  // shows the one before) since the view last asked it.
  g_nodes["fuse_changed"] = g_nodes["fuse"];
  g_nodes["fuse_changed"].cached = g_nodes["fuse"].info;
  g_nodes["fuse_changed"].cached->st_size = 999;
  g_nodes["fuse_changed"].cached->st_mtim.tv_nsec = 4;
  // A view whose own file system answers with what it keeps, or a file
  // changed between the two asks.
  g_nodes["fuse_behind"] = g_nodes["fuse"];
  g_nodes["fuse_behind"].info.st_size = 999;
  g_nodes["fuse_replaced"] = g_nodes["fuse"];
  g_nodes["fuse_replaced"].cached = FuseFile(77).info;
  g_nodes["fuse_replaced_by_other"] = FuseFile(13);
  g_nodes["fuse_replaced_by_other"].cached = g_nodes["fuse"].info;
  g_nodes["other_fuse"] = File(makedev(0, 42), 12);  // a second view of the same file
  g_nodes["other_fuse"].file_system = FUSE_SUPER_MAGIC;
  g_nodes["fuse_unreachable"] = g_nodes["fuse"];
  g_nodes["fuse_unreachable"].openable = false;
  // What numbers its inodes as it likes, as FUSE views may do too.
  g_nodes["terminal"] = File(makedev(0, 25), 12);
  g_nodes["terminal"].info.st_mode = S_IFCHR | 0620;
  g_nodes["pipe"] = File(makedev(0, 13), 12);
  g_nodes["pipe"].info.st_mode = S_IFIFO | 0600;
  AddLoop(0, "img");
  AddLoop(1, "loop0");
  AddLoop(2, "loop0");
  AddLoop(3, "");  // nothing bound
  AddLoop(4, "loop5");
  AddLoop(5, "other");
  g_nodes["loop1_again"] = g_nodes["loop1"];  // another node of loop device 1
  g_nodes["loop1_again"].info.st_ino = 999;
  // Loop device 10's node cannot be opened, and 11's status cannot be asked.
  AddLoop(10, "img");
  g_nodes["loop10"].openable = false;
  AddLoop(9, "loop10");
  AddLoop(11, "img");
  AddLoop(12, "loop11");
  g_nodes["loop11"].status_error = EACCES;
  // Loop devices over views: every link of a chain meets the view rule.
  AddLoop(20, "fuse");
  AddLoop(21, "overlay");
  AddLoop(22, "loop20");
  AddLoop(23, "elsewhere");
  // A view's file whose name cannot be opened, or leads to another file now,
  // cannot be told from a view.
  AddLoop(25, "fuse_unreachable");
  AddLoop(26, "fuse");
  g_nodes["loop26"].shown = "fuse_replaced_by_other";

  struct Case {
    const char* first;
    const char* second;
    SameData same;
  };
  constexpr SameData kNo = SameData::kNo;
  constexpr SameData kYes = SameData::kYes;
  const Case kCases[] = {
      {"img", "img", kYes},
      {"img", "other", kNo},
      {"img", "elsewhere", kNo},
      {"img", "overlay", kYes},
      {"overlay", "img", kYes},
      {"overlay_layered", "img", kYes},
      {"img", "overlay_layered", kYes},
      {"overlay_layered_other", "img", kNo},
      {"overlay_layered", "elsewhere", kYes},
      {"overlay_layered", "overlay_layered_second", kNo},
      {"img", "fuse", kYes},
      {"fuse", "img", kYes},
      {"fuse", "other", kNo},
      {"fuse", "other_fuse", kYes},
      // What a view shows is asked anew, and its inode number alone decides.
      {"img", "fuse_changed", kYes},
      {"fuse_changed", "img", kYes},
      {"fuse_behind", "img", kYes},
      {"fuse_replaced", "img", kYes},
      {"img", "fuse_replaced", kYes},
      {"fuse_replaced_by_other", "img", kNo},
      {"fuse", "terminal", kNo},
      {"fuse", "pipe", kNo},
      {"pipe", "fuse", kNo},
      {"loop0", "img", kYes},
      {"img", "loop0", kYes},
      {"loop1", "img", kYes},
      {"img", "loop1", kYes},
      {"loop1", "loop0", kYes},
      {"loop1", "loop2", kYes},
      {"loop1", "loop1_again", kYes},
      {"loop1", "other", kNo},
      {"loop4", "img", kNo},
      {"loop4", "other", kYes},
      {"loop3", "img", kNo},
      {"loop3", "loop3", kYes},
      // A chain that cannot be followed to its end may reach anything.
      {"loop9", "other", SameData::kMaybe},
      {"loop12", "other", SameData::kMaybe},
      {"loop9", "loop10", kYes},
      {"loop20", "img", kYes},
      {"img", "loop20", kYes},
      {"loop21", "img", kYes},
      {"loop22", "img", kYes},
      {"img", "loop22", kYes},
      {"loop20", "loop0", kYes},
      {"loop20", "other", kNo},
      {"loop23", "img", kNo},
      {"loop25", "img", SameData::kMaybe},
      {"loop25", "other", kNo},
      {"loop26", "img", SameData::kMaybe},
  };
  for (const Case& c : kCases) {
    int first = KeptOpen(c.first);
    int second = KeptOpen(c.second);
    EXPECT_EQ(CompareData(first, second), c.same) << c.first << " and " << c.second;
    EXPECT_EQ(WritesInto(second, first), c.same != kNo) << c.second << " into " << c.first;
    FakeClose(first);
    FakeClose(second);
    EXPECT_TRUE(g_open.empty()) << "every device opened on the way is closed again";
  }
}

TEST_F(SameDataTest, AChainIsFollowedOnlyUpToItsLimit) {
  g_nodes["img"] = File(kDisk, 12);
  g_nodes["other"] = File(kDisk, 13);
  std::string below = "img";
  for (int number = 0; number < kLoopChainLimit; ++number) {
    AddLoop(number, below);
    below = "loop" + std::to_string(number);
  }
  int top = KeptOpen(below);
  int image = KeptOpen("img");
  int other = KeptOpen("other");
  EXPECT_EQ(CompareData(top, image), SameData::kYes) << "a chain at the limit is followed";
  EXPECT_EQ(CompareData(top, other), SameData::kNo);
  AddLoop(kLoopChainLimit, below);
  int over_limit = KeptOpen("loop" + std::to_string(kLoopChainLimit));
  EXPECT_EQ(CompareData(over_limit, other), SameData::kMaybe) << "past the limit: anything";
}

TEST_F(SameDataTest, OutputsThatGiveNothingBackOfWhatIsWritten) {
  g_nodes["terminal"] = File(kDevices, 30);
  g_nodes["terminal"].info.st_mode = S_IFCHR | 0620;
  g_nodes["socket"] = File(makedev(0, 8), 31);
  g_nodes["socket"].info.st_mode = S_IFSOCK | 0777;
  g_nodes["fifo"] = File(kDisk, 32);
  g_nodes["fifo"].info.st_mode = S_IFIFO | 0644;
  struct Case {
    const char* node;
    bool writes_into_itself;
  };
  const Case kCases[] = {
      {"terminal", false},
      {"socket", false},
      {"fifo", true},
  };
  for (const Case& c : kCases) {
    int input = KeptOpen(c.node);
    int output = KeptOpen(c.node);
    EXPECT_EQ(CompareData(input, output), SameData::kYes) << c.node;
    EXPECT_EQ(WritesInto(output, input), c.writes_into_itself) << c.node;
  }
  EXPECT_EQ(CompareData(KeptOpen("fifo"), 7), SameData::kNo) << "a descriptor that cannot be asked";
}

int g_statx_error = 0;

int RefusedStatx(int, const char*, int, unsigned int, struct statx*) {
  errno = g_statx_error;
  return -1;
}

// A sandbox may refuse statx with any error (a seccomp filter gives EPERM);
// the file is still the file.
TEST_F(SameDataTest, OneFileIsOneFileWhereStatxIsRefused) {
  g_nodes["img"] = File(kDisk, 12);
  g_nodes["other"] = File(kDisk, 13);
  g_system_calls.statx = RefusedStatx;
  for (int error : {ENOSYS, EPERM, EACCES}) {
    g_statx_error = error;
    EXPECT_EQ(CompareData(KeptOpen("img"), KeptOpen("img")), SameData::kYes) << strerror(error);
    EXPECT_TRUE(WritesInto(KeptOpen("img"), KeptOpen("img"))) << strerror(error);
    EXPECT_EQ(CompareData(KeptOpen("img"), KeptOpen("other")), SameData::kNo) << strerror(error);
  }
}

}  // namespace
}  // namespace frame

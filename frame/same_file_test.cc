#include "frame/same_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frame/sys_calls.h"

namespace frame {
namespace {

// A file, device or socket of the fake platform below.
struct Node {
  struct stat info = {};
  long file_system = EXT4_SUPER_MAGIC;
  bool openable = true;
  std::string backing;   // a loop device's backing node; empty: nothing bound
  int status_error = 0;  // what LOOP_GET_STATUS64 fails with, 0: it works
};

const dev_t kDisk = makedev(8, 1);
const dev_t kDevices = makedev(0, 5);  // where the device nodes lie
const dev_t kView = makedev(0, 41);

std::map<std::string, Node> g_nodes;
std::map<int, std::string> g_open;  // descriptor: node or uevent path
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

// Loop device N, its node /dev/loopN, over `backing`.
void AddLoop(int number, const std::string& backing) {
  Node node = File(kDevices, 500 + number);
  node.info.st_mode = S_IFBLK | 0660;
  node.info.st_rdev = makedev(7, number);
  node.backing = backing;
  g_nodes["loop" + std::to_string(number)] = node;
}

std::string UeventPath(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
         "/uevent";
}

int FakeOpen(const char* path, int, mode_t) {
  std::string name = path;
  bool known = false;
  for (const auto& [node_name, node] : g_nodes) {
    if (!node.openable && "/dev/" + node_name == name) return errno = EACCES, -1;
    known = known || "/dev/" + node_name == name ||
            (S_ISBLK(node.info.st_mode) && UeventPath(node.info.st_rdev) == name);
  }
  if (!known) return errno = ENOENT, -1;
  g_open[g_next_fd] = name.rfind("/dev/", 0) == 0 ? name.substr(5) : name;
  return g_next_fd++;
}

ssize_t FakeRead(int fd, void* buffer, size_t count) {
  for (const auto& [name, node] : g_nodes) {
    if (S_ISBLK(node.info.st_mode) && UeventPath(node.info.st_rdev) == g_open.at(fd)) {
      std::string text = "MAJOR=7\nMINOR=" + std::to_string(minor(node.info.st_rdev)) +
                         "\nDEVNAME=" + name + "\nDEVTYPE=disk\n";
      size_t taken = std::min(count, text.size());
      std::memcpy(buffer, text.data(), taken);
      return static_cast<ssize_t>(taken);
    }
  }
  errno = EIO;
  return -1;
}

int FakeClose(int fd) { return g_open.erase(fd) == 1 ? 0 : (errno = EBADF, -1); }

const Node* NodeOf(int fd) {
  auto open = g_open.find(fd);
  if (open == g_open.end()) return nullptr;
  auto node = g_nodes.find(open->second);
  return node == g_nodes.end() ? nullptr : &node->second;
}

int FakeFstat(int fd, struct stat* info) {
  const Node* node = NodeOf(fd);
  if (node == nullptr) return errno = EBADF, -1;
  *info = node->info;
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
  const struct stat& backing = g_nodes.at(node->backing).info;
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
    g_system_calls.fstatfs = FakeFstatfs;
    g_system_calls.ioctl = FakeIoctl;
  }
  void TearDown() override { g_system_calls = RealSystemCalls(); }

  // A descriptor of the node, as the tool would hold it.
  static int Held(const std::string& name) {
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
  g_nodes["fuse"] = File(kView, 12);
  g_nodes["fuse"].file_system = FUSE_SUPER_MAGIC;
  g_nodes["fuse_newer"] = g_nodes["fuse"];
  g_nodes["fuse_newer"].info.st_mtim.tv_nsec = 6;
  g_nodes["fuse_longer"] = g_nodes["fuse"];
  g_nodes["fuse_longer"].info.st_size = 1001;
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
      {"img", "fuse", kYes},
      {"fuse", "img", kYes},
      {"img", "fuse_newer", kNo},
      {"img", "fuse_longer", kNo},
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
  };
  for (const Case& c : kCases) {
    int first = Held(c.first);
    int second = Held(c.second);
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
  int top = Held(below);
  int image = Held("img");
  int other = Held("other");
  EXPECT_EQ(CompareData(top, image), SameData::kYes) << "a chain at the limit is followed";
  EXPECT_EQ(CompareData(top, other), SameData::kNo);
  AddLoop(kLoopChainLimit, below);
  int over_limit = Held("loop" + std::to_string(kLoopChainLimit));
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
    int input = Held(c.node);
    int output = Held(c.node);
    EXPECT_EQ(CompareData(input, output), SameData::kYes) << c.node;
    EXPECT_EQ(WritesInto(output, input), c.writes_into_itself) << c.node;
  }
  EXPECT_EQ(CompareData(Held("fifo"), 7), SameData::kNo) << "a descriptor that cannot be asked";
}

}  // namespace
}  // namespace frame

// The tools where Unix users put them: closed standard handles, a writer
// stopped and resumed, stop signals at every wait, the output name swapped
// while the tool runs, other names of the standard output, overlay and FUSE
// views, loop chains, sockets, listings written into an input, character
// devices, terminals and jobs of an interactive shell.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/aligned_block.h"
#include "tests/plain_models.h"
#include "tests/pty_driver.h"
#include "tests/test_support.h"

namespace {

using testing_support::BytesReadBy;
using testing_support::Command;
using testing_support::Finish;
using testing_support::IsTextThenReport;
using testing_support::PtySession;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::SameMode;
using testing_support::ScopedTempDir;
using testing_support::Start;
using testing_support::Started;
using testing_support::WaitUntil;
using testing_support::WriteFile;

const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;
const std::string kPairscan = PAIRSCAN_PATH;

std::string MessageLine(const std::string& input, const std::string& output) {
  return "adding CRs to " + input + " and outputting to " + output + ".\r\n";
}

std::string Text(size_t bytes) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) text += "line " + std::to_string(line) + "\n";
  return text;
}

off_t SizeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Whether a thread of the process (the tool's own, or the writer of its
// output) sleeps in a write to a full pipe, or the tool waits for room in its
// output.
bool BlockedWritingAPipe(pid_t pid) {
  if (testing_support::WaitsForRoom(pid)) return true;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return false;
  bool blocked = false;
  while (dirent* task = readdir(folder)) {
    if (task->d_name[0] == '.') continue;
    std::string wchan = ReadFile(tasks + "/" + task->d_name + "/wchan");
    blocked = blocked || wchan.find("pipe_write") != std::string::npos;
  }
  closedir(folder);
  return blocked;
}

// Whether the child has ended, left unreaped for Finish.
bool HasEnded(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Waits at most ten seconds for the tool to end by itself; a tool that
// hangs is killed and reported as such (exit_status -1, signal SIGKILL).
RunResult FinishWithin10s(const Started& started) {
  bool ended = WaitUntil([&] { return HasEnded(started.pid); });
  if (!ended) kill(started.pid, SIGKILL);
  return Finish(started);
}

// The output of `command` run by the shell, its last line end cut.
std::string OutputOf(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  pclose(pipe);
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

TEST(SameFileTest, AnOutputNameSwappedForALinkToTheInputNeverEmptiesIt) {
  ScopedTempDir dir;
  const std::string kInput = Text(64 << 10);
  WriteFile(dir.File("in"), kInput);
  std::atomic<bool> running = true;
  // Makes "out" a link to the input and a plain file in turn, as fast as it
  // can, so that the name changes between any look at it and its use.
  std::thread renamer([&] {
    while (running) {
      if (symlink(dir.File("in").c_str(), dir.File("link").c_str()) == 0) {
        rename(dir.File("link").c_str(), dir.File("out").c_str());
      }
      close(open(dir.File("plain").c_str(), O_WRONLY | O_CREAT, 0644));
      rename(dir.File("plain").c_str(), dir.File("out").c_str());
    }
  });
  int refused = 0;
  int run = 0;
  for (; run < 300; ++run) {
    RunResult result = RunTool(dir, kEolfix, {dir.File("in"), dir.File("out")});
    EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 5) << result.exit_status;
    refused += result.exit_status == 5;
    if (ReadFile(dir.File("in")) != kInput) break;
  }
  running = false;
  renamer.join();
  EXPECT_EQ(run, 300) << "the input was changed in run " << run;
  EXPECT_GT(refused, 0) << "the link was met at least once";
}

// Unmounts a folder at the end of a test, before the folder goes, so that
// removing the folder never reaches through the mount. Made before the
// mount: a folder where nothing is mounted is left as it is.
struct Mounted {
  std::string path;
  ~Mounted() { umount2(path.c_str(), MNT_DETACH); }
};

// Detaches the loop devices set up by a test, the last first.
struct LoopDevices {
  std::vector<std::string> names;
  ~LoopDevices() {
    for (auto name = names.rbegin(); name != names.rend(); ++name) OutputOf("losetup -d " + *name);
  }
  // Sets up a loop device over `file` with losetup's `options`; its name,
  // or an empty one when none can be set up.
  std::string Add(const std::string& file, const std::string& options = "") {
    std::string device = OutputOf("losetup -f --show " + options + " " + file + " 2>/dev/null");
    if (device.rfind("/dev/loop", 0) != 0) return "";
    names.push_back(device);
    return device;
  }
};

// Mounts the overlay of the folders "lower" and "upper" of `dir` at its
// folder "merged" (for Mounted to unmount); gives why it cannot, or nothing.
std::string MountOverlay(const ScopedTempDir& dir) {
  if (geteuid() != 0) return "mounting an overlay needs root";
  std::string options = "lowerdir=" + dir.File("lower") + ",upperdir=" + dir.File("upper") +
                        ",workdir=" + dir.File("work");
  if (mount("overlay", dir.File("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    return std::string("this machine cannot mount an overlay: ") + strerror(errno);
  }
  return "";
}

// Mounts a bindfs view of the folder `real` at `view` (for Mounted to
// unmount); gives why it cannot, or nothing. The view keeps what it has
// asked of a file for a day instead of FUSE's one second, so that a file
// changed behind it shows its old status there in every run, however slow.
std::string MountFuseView(const std::string& real, const std::string& view) {
  if (geteuid() != 0) return "mounting a FUSE view needs root";
  if (system("command -v bindfs >/dev/null") != 0) return "bindfs is not installed";
  int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("/dev/fuse cannot be used here: ") + strerror(errno);
  close(fuse);
  std::string said =
      OutputOf("bindfs -o attr_timeout=86400,entry_timeout=86400 " + real + " " + view + " 2>&1");
  struct statfs info;
  if (statfs(view.c_str(), &info) != 0 || info.f_type != FUSE_SUPER_MAGIC) {
    return "bindfs cannot mount a view here: " + said;
  }
  return "";
}

const std::string kRefusal = "Output file is the input file; nothing written.\r\n";

// Eolfix from `input` to `output` is refused with status 5, and `file`
// still holds `content`.
void ExpectEolfixRefused(const ScopedTempDir& dir, const std::string& input,
                         const std::string& output, const std::string& file,
                         const std::string& content) {
  RunResult result = RunTool(dir, kEolfix, {input, output});
  EXPECT_EQ(result.exit_status, 5) << input << " to " << output;
  EXPECT_EQ(result.out, MessageLine(input, output) + kRefusal) << input << " to " << output;
  EXPECT_TRUE(ReadFile(file) == content) << input << " to " << output;
}

const std::string kViewed = "one\ntwo\n";

// Converting between the file `in` (holding kViewed) and a view of it under
// another device, either way round, is refused and leaves it as it was;
// another file beside it is written.
void ExpectTheViewIsTheFile(const ScopedTempDir& dir, const std::string& view,
                            const std::string& real) {
  ExpectEolfixRefused(dir, view + "/in", real + "/in", real + "/in", kViewed);
  ExpectEolfixRefused(dir, real + "/in", view + "/in", real + "/in", kViewed);
  RunResult apart = RunTool(dir, kEolfix, {view + "/in", real + "/copy"});
  EXPECT_EQ(apart.exit_status, 0) << "another file on the same data is written";
  EXPECT_EQ(ReadFile(real + "/copy"), "one\r\ntwo\r\n");
}

TEST(SameFileTest, TheInputSeenThroughAnOverlayMountIsRefused) {
  ScopedTempDir dir;
  for (const char* part : {"lower", "upper", "work", "merged"}) {
    ASSERT_EQ(mkdir(dir.File(part).c_str(), 0755), 0);
  }
  WriteFile(dir.File("upper/in"), kViewed);
  Mounted merged{dir.File("merged")};
  std::string unusable = MountOverlay(dir);
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  ExpectTheViewIsTheFile(dir, dir.File("merged"), dir.File("upper"));
}

// An overlay whose layers lie on two file systems numbers a lower file's
// inode with the layer's index in the high bits (xino), under its own
// device: still the lower file itself, for Eolfix and for a listing.
TEST(SameFileTest, AnOverlayOverTwoFileSystemsShowsTheLowerFileItself) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
  ScopedTempDir dir;
  for (const char* part : {"lower", "layers", "merged"}) {
    ASSERT_EQ(mkdir(dir.File(part).c_str(), 0755), 0);
  }
  WriteFile(dir.File("lower/in"), kViewed);
  Mounted layers{dir.File("layers")};
  if (mount("tmpfs", dir.File("layers").c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
  }
  for (const char* part : {"layers/upper", "layers/work"}) {
    ASSERT_EQ(mkdir(dir.File(part).c_str(), 0755), 0);
  }
  std::string options = "lowerdir=" + dir.File("lower") + ",upperdir=" + dir.File("layers/upper") +
                        ",workdir=" + dir.File("layers/work") + ",xino=on";
  Mounted merged{dir.File("merged")};
  if (mount("overlay", dir.File("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "this machine cannot mount an overlay with xino: " << strerror(errno);
  }
  struct stat shown;
  struct stat real;
  ASSERT_EQ(stat(dir.File("merged/in").c_str(), &shown), 0);
  ASSERT_EQ(stat(dir.File("lower/in").c_str(), &real), 0);
  if (shown.st_ino == real.st_ino) GTEST_SKIP() << "the overlay shows the inode number unchanged";
  ExpectEolfixRefused(dir, dir.File("merged/in"), dir.File("lower/in"), dir.File("lower/in"),
                      kViewed);
  RunOptions listing_into_lower;
  listing_into_lower.in_child = [&] {
    // A tool that reads its own listing stops at a full file, not a full disk.
    rlimit size = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &size);
    testing_support::RedirectInChild(dir.File("lower/in"), 1, O_WRONLY | O_APPEND);
  };
  RunResult numscan =
      RunTool(dir, kNumscan, {dir.File("merged/in"), "32", "1"}, listing_into_lower);
  EXPECT_EQ(numscan.exit_status, 5);
  EXPECT_EQ(numscan.err, "Numscan: input file is also the output\n");
  EXPECT_TRUE(ReadFile(dir.File("lower/in")) == kViewed);
}

TEST(SameFileTest, TheInputSeenThroughAFuseViewIsRefused) {
  ScopedTempDir dir;
  for (const char* part : {"real", "view"}) ASSERT_EQ(mkdir(dir.File(part).c_str(), 0755), 0);
  WriteFile(dir.File("real/in"), kViewed);
  Mounted mounted{dir.File("view")};
  std::string unusable = MountFuseView(dir.File("real"), dir.File("view"));
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  ExpectTheViewIsTheFile(dir, dir.File("view"), dir.File("real"));
}

// After the view has shown a file, the file is changed in place or replaced
// by another under its name, behind the view: what the view still shows of
// it (its size and time, and for a replaced file its inode number) is old,
// yet the view and the file are one. Each way round, a conversion between
// them and a listing written into the input are refused, and the file stays
// as it was changed.
TEST(SameFileTest, AFuseViewOfAFileChangedBehindItIsTheFileBothWaysRound) {
  ScopedTempDir dir;
  for (const char* part : {"real", "view"}) ASSERT_EQ(mkdir(dir.File(part).c_str(), 0755), 0);
  Mounted mounted{dir.File("view")};
  std::string unusable = MountFuseView(dir.File("real"), dir.File("view"));
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  const std::string kChanged = "one two three\nfour\n";
  const std::string kRefused = ": input file is also the output\n";
  struct Case {
    std::string program;
    bool input_in_view;  // else the output (or listing) is the view's
    int listing;         // the descriptor appended to the output file, -1: none
    std::string error_text;
  };
  const Case kCases[] = {
      {kEolfix, true, -1, ""},
      {kEolfix, false, -1, ""},
      {kNumscan, true, 1, "Numscan" + kRefused},
      {kNumscan, false, 1, "Numscan" + kRefused},
      // Without a terminal the screen is the standard error itself.
      {kPairscan, true, 2, ""},
      {kPairscan, false, 2, ""},
  };
  int file_number = 0;
  for (bool replaced : {false, true}) {
    for (const Case& c : kCases) {
      // A file of its own for each run, which the view has not asked anew.
      std::string name = "in" + std::to_string(file_number++);
      std::string real = dir.File("real/" + name);
      std::string view = dir.File("view/" + name);
      WriteFile(real, kViewed);
      struct stat shown;
      ASSERT_EQ(stat(view.c_str(), &shown), 0);
      if (replaced) {
        WriteFile(real + ".new", kChanged);
        ASSERT_EQ(rename((real + ".new").c_str(), real.c_str()), 0);
      } else {
        WriteFile(real, kChanged);
      }
      std::string input = c.input_in_view ? view : real;
      std::string output = c.input_in_view ? real : view;
      std::string row = c.program.substr(c.program.rfind('/') + 1) +
                        (c.input_in_view ? " from the view" : " into the view") +
                        (replaced ? ", replaced" : ", changed");
      if (c.listing < 0) {
        ExpectEolfixRefused(dir, input, output, real, kChanged);
        continue;
      }
      RunOptions options;
      options.in_child = [&] {
        // A tool that reads its own listing stops at a full file, not a full disk.
        rlimit size = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &size);
        testing_support::RedirectInChild(output, c.listing, O_WRONLY | O_APPEND);
      };
      std::vector<std::string> args = {input, "32", "1"};
      if (c.program == kPairscan) args = {input, "/dev/zero"};
      RunResult result = RunTool(dir, c.program, args, options);
      EXPECT_EQ(result.exit_status, 5) << row;
      EXPECT_EQ(result.out, "") << row;
      EXPECT_EQ(result.err, c.error_text) << row;
      EXPECT_TRUE(ReadFile(real) == kChanged) << row;
    }
  }
}

TEST(SameFileTest, ALoopDeviceOverTheInputIsTheInput) {
  if (geteuid() != 0) GTEST_SKIP() << "setting up a loop device needs root";
  ScopedTempDir dir;
  const std::string kImage = Text(1 << 20);
  WriteFile(dir.File("img"), kImage);
  LoopDevices loops;
  std::string device = loops.Add(dir.File("img"));
  if (device.empty()) GTEST_SKIP() << "no loop device can be set up here";
  for (const auto& [input, output] :
       {std::pair{dir.File("img"), device}, std::pair{device, dir.File("img")}}) {
    RunResult result = RunTool(dir, kEolfix, {input, output});
    EXPECT_EQ(result.exit_status, 5) << input << " to " << output;
    EXPECT_TRUE(ReadFile(dir.File("img")) == kImage) << input << " to " << output;
  }
}

TEST(SameFileTest, ALoopChainOverTheInputIsTheInputBothWaysRound) {
  if (geteuid() != 0) GTEST_SKIP() << "setting up a loop device needs root";
  ScopedTempDir dir;
  const std::string kImage = Text(1 << 20);
  WriteFile(dir.File("img"), kImage);
  LoopDevices loops;
  for (std::string below = dir.File("img"); loops.names.size() < 2; below = loops.names.back()) {
    if (loops.Add(below).empty()) GTEST_SKIP() << "no loop device can be set up here";
  }
  const std::string& lower = loops.names[0];
  const std::string& upper = loops.names[1];
  const std::pair<std::string, std::string> kCases[] = {
      {dir.File("img"), upper},
      {upper, dir.File("img")},
      {lower, upper},
      {upper, lower},
  };
  for (const auto& [input, output] : kCases) {
    RunResult result = RunTool(dir, kEolfix, {input, output});
    EXPECT_EQ(result.exit_status, 5) << input << " to " << output;
    EXPECT_TRUE(ReadFile(dir.File("img")) == kImage) << input << " to " << output;
  }
}

// A whole number of sectors, which a loop device shows whole.
const std::string kSectors = Text(64 << 10).substr(0, 64 << 10);

TEST(SameFileTest, ALoopDeviceOverAFuseViewIsTheFileBelowBothWaysRound) {
  ScopedTempDir dir;
  for (const char* part : {"real", "view"}) ASSERT_EQ(mkdir(dir.File(part).c_str(), 0755), 0);
  WriteFile(dir.File("real/img"), kSectors);
  Mounted mounted{dir.File("view")};
  std::string unusable = MountFuseView(dir.File("real"), dir.File("view"));
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  LoopDevices loops;  // detached before the view goes
  std::string device = loops.Add(dir.File("view/img"));
  if (device.empty()) GTEST_SKIP() << "no loop device can be set up over a FUSE view here";
  ExpectEolfixRefused(dir, dir.File("real/img"), device, dir.File("real/img"), kSectors);
  ExpectEolfixRefused(dir, device, dir.File("real/img"), dir.File("real/img"), kSectors);
}

// A read-only loop device over a file that the overlay shows from its lower
// folder, and a writable one over a file of its upper folder.
TEST(SameFileTest, ALoopDeviceOverAnOverlayFileIsTheFileBelowBothWaysRound) {
  ScopedTempDir dir;
  for (const char* part : {"lower", "upper", "work", "merged"}) {
    ASSERT_EQ(mkdir(dir.File(part).c_str(), 0755), 0);
  }
  WriteFile(dir.File("lower/img"), kSectors);
  WriteFile(dir.File("upper/img2"), kSectors);
  Mounted merged{dir.File("merged")};
  std::string unusable = MountOverlay(dir);
  if (!unusable.empty()) GTEST_SKIP() << unusable;
  LoopDevices loops;  // detached before the overlay goes
  std::string read_only = loops.Add(dir.File("merged/img"), "-r");
  std::string writable = loops.Add(dir.File("merged/img2"));
  if (read_only.empty() || writable.empty()) {
    GTEST_SKIP() << "no loop device can be set up over an overlay here";
  }
  ExpectEolfixRefused(dir, read_only, dir.File("lower/img"), dir.File("lower/img"), kSectors);
  ExpectEolfixRefused(dir, dir.File("upper/img2"), writable, dir.File("upper/img2"), kSectors);
  ExpectEolfixRefused(dir, writable, dir.File("upper/img2"), dir.File("upper/img2"), kSectors);
}

TEST(SocketTest, ASocketThatIsBothStandardInputAndOutputIsConverted) {
  ScopedTempDir dir;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // A tool that hangs fails the test instead of holding it.
  timeval patience = {10, 0};
  setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  RunOptions service;  // as inetd starts a service
  service.in_child = [&] {
    dup2(ends[1], 0);
    dup2(ends[1], 1);
  };
  Started started = Start(dir, kEolfix, {"", ""}, service);
  close(ends[1]);
  const std::string kInput = "one\ntwo\n";
  send(ends[0], kInput.data(), kInput.size(), MSG_NOSIGNAL);
  shutdown(ends[0], SHUT_WR);
  std::string answer = testing_support::ReadToEnd(ends[0]);
  close(ends[0]);
  RunResult result = Finish(started);
  EXPECT_EQ(result.exit_status, 100) << "the end of a socket cannot be told, as a pipe's cannot";
  EXPECT_TRUE(IsTextThenReport(answer, "one\r\ntwo\r\n" + MessageLine("", ""), 100)) << answer;
}

TEST(ListingIntoAnInputTest, AListingThatLandsInAnInputReadsAndWritesNothing) {
  ScopedTempDir dir;
  const std::string kInput = "ab cd";
  const std::string kPath = dir.File("in");
  const std::string kRefused = ": input file is also the output\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool from_standard_input;  // the input is also the standard input
    int listing;               // the descriptor appended to the input
    bool errors_too;           // the standard error appended to it as well
    std::string error_text;
  };
  const Case kCases[] = {
      {kNumscan, {"in", "32", "1"}, false, 1, false, "Numscan" + kRefused},
      {kNumscan, {"", "32", "1"}, true, 1, false, "Numscan" + kRefused},
      {kNumscan, {"in", "32", "1"}, false, 1, true, ""},
      // Without a terminal the screen is the standard error itself.
      {kPairscan, {"in", "/dev/zero"}, false, 2, true, ""},
      {kPairscan, {"/dev/zero", "in"}, false, 2, true, ""},
  };
  for (const Case& c : kCases) {
    WriteFile(kPath, kInput);
    RunOptions options;
    options.working_dir = dir.path();
    if (c.from_standard_input) options.stdin_path = kPath;
    options.in_child = [&] {
      // A tool that reads its own listing stops at a full file, not a full disk.
      rlimit size = {1 << 20, 1 << 20};
      setrlimit(RLIMIT_FSIZE, &size);
      testing_support::RedirectInChild(kPath, c.listing, O_WRONLY | O_APPEND);
      if (c.errors_too) testing_support::RedirectInChild(kPath, 2, O_WRONLY | O_APPEND);
    };
    RunResult result = RunTool(dir, c.program, c.args, options);
    std::string row = c.program + " " + c.args[0] + " " + c.args[1];
    EXPECT_EQ(result.exit_status, 5) << row;
    EXPECT_EQ(ReadFile(kPath), kInput) << row;
    EXPECT_EQ(result.out, "") << row;
    EXPECT_EQ(result.err, c.error_text) << row;
  }

  // A listing that goes elsewhere is written as ever.
  RunOptions in_folder;
  in_folder.working_dir = dir.path();
  RunResult numscan = RunTool(dir, kNumscan, {"in", "32", "1"}, in_folder);
  EXPECT_EQ(numscan.exit_status, 0);
  EXPECT_EQ(numscan.out,
            "Searching in for number 32 of length 1.\r\nBinary form: 32; "
            "Positions of this sequence follow:\r\n" +
                plain_models::PositionList(kInput, " "));
  RunResult pairscan = RunTool(dir, kPairscan, {"in", "/dev/zero"}, in_folder);
  EXPECT_EQ(pairscan.exit_status, 0);
  EXPECT_EQ(pairscan.err,
            "Comparing in with /dev/zero.\r\n" +
                plain_models::Listing(kInput, std::string(kInput.size() + 1, '\0'), "\u25BA"));
  EXPECT_EQ(ReadFile(kPath), kInput);
}

// Eolfix writes its message line before it opens any file, Numscan its
// heading: neither may land in an input that the standard output leads to,
// however long the names, nor may Eolfix create or empty its output then.
TEST(ListingIntoAnInputTest, NothingLandsInAnInputThatIsTheStandardOutput) {
  ScopedTempDir dir;
  const std::string kInput = "ab\ncd\n";
  const std::string kLong = std::string(200, 'n');  // the first lines fill the console buffer
  const std::string kRefused = ": input file is also the output\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string input;         // the file in the folder that the standard output is
    bool from_standard_input;  // the input is also the standard input
    bool truncated;            // opened by `>`, which empties the input first
    bool errors_too;           // the standard error leads to the input as well
    std::string input_after;
    std::string error_text;
  };
  const Case kCases[] = {
      {kEolfix, {"in", "out"}, "in", false, false, false, kInput, "Eolfix" + kRefused},
      {kEolfix, {"in", "new"}, "in", false, false, false, kInput, "Eolfix" + kRefused},
      {kEolfix, {"in", ""}, "in", false, false, false, kInput, "Eolfix" + kRefused},
      {kEolfix, {"", "out"}, "in", true, false, false, kInput, "Eolfix" + kRefused},
      {kEolfix, {"in", "out"}, "in", false, false, true, kInput, ""},
      {kEolfix, {kLong, "out"}, kLong, false, false, false, kInput, "Eolfix" + kRefused},
      {kEolfix, {"in", kLong}, "in", false, false, false, kInput, "Eolfix" + kRefused},
      // The shell empties the input before the tool starts.
      {kEolfix, {"in"}, "in", false, true, false, "", "Eolfix" + kRefused},
      {kNumscan, {kLong, "32", "1"}, kLong, false, false, false, kInput, "Numscan" + kRefused},
  };
  for (const Case& c : kCases) {
    const std::string kPath = dir.File(c.input);
    unlink(dir.File("new").c_str());
    unlink(dir.File("in.CRS").c_str());
    WriteFile(dir.File("in"), "");
    WriteFile(dir.File("out"), "kept");
    WriteFile(kPath, kInput);
    RunOptions options;
    options.working_dir = dir.path();
    if (c.from_standard_input) options.stdin_path = kPath;
    options.in_child = [&] {
      int flags = O_WRONLY | (c.truncated ? O_TRUNC : O_APPEND);
      testing_support::RedirectInChild(kPath, 1, flags);
      if (c.errors_too) testing_support::RedirectInChild(kPath, 2, O_WRONLY | O_APPEND);
    };
    RunResult result = RunTool(dir, c.program, c.args, options);
    std::string row = c.program + " '" + c.args[0].substr(0, 8) + "' '" +
                      (c.args.size() > 1 ? c.args[1].substr(0, 8) : "") + "'" +
                      (c.truncated ? " >" : " >>") + c.input.substr(0, 8);
    EXPECT_EQ(result.exit_status, 5) << row;
    EXPECT_EQ(ReadFile(kPath), c.input_after) << row;
    EXPECT_EQ(result.err, c.error_text) << row;
    EXPECT_EQ(ReadFile(dir.File("out")), "kept") << row << ": the output is not emptied";
    EXPECT_FALSE(testing_support::Exists(dir.File("new"))) << row << ": no output is made";
    EXPECT_FALSE(testing_support::Exists(dir.File("in.CRS"))) << row << ": no output is made";
  }

  // An output that goes elsewhere is written as ever, the long line whole.
  RunOptions in_folder;
  in_folder.working_dir = dir.path();
  WriteFile(dir.File(kLong), kInput);
  RunResult eolfix = RunTool(dir, kEolfix, {kLong, "out"}, in_folder);
  EXPECT_EQ(eolfix.exit_status, 0);
  EXPECT_EQ(eolfix.out, MessageLine(kLong, "out"));
  EXPECT_EQ(ReadFile(dir.File("out")), plain_models::Converted(kInput));
  EXPECT_EQ(ReadFile(dir.File(kLong)), kInput);
}

TEST(ClosedHandlesTest, NoFileTheToolOpensTakesAStandardNumber) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "a\nb\n");
  RunOptions closed_in_and_out;
  closed_in_and_out.in_child = [] {
    close(0);
    close(1);
  };
  RunResult both = RunTool(dir, kEolfix, {dir.File("in"), dir.File("out")}, closed_in_and_out);
  EXPECT_EQ(both.exit_status, 0);
  EXPECT_EQ(ReadFile(dir.File("out")), "a\r\nb\r\n") << "the message line stays out of it";

  RunOptions closed_in;
  closed_in.in_child = [] { close(0); };
  RunResult from_closed = RunTool(dir, kEolfix, {"", dir.File("out2")}, closed_in);
  EXPECT_EQ(from_closed.exit_status, 6) << "reading the closed standard input is a bad handle";
  EXPECT_TRUE(IsTextThenReport(from_closed.out, MessageLine("", dir.File("out2")), 6))
      << from_closed.out;
  EXPECT_EQ(ReadFile(dir.File("out2")), "");
}

TEST(ClosedHandlesTest, WritingTheClosedStandardOutputIsABadHandle) {
  ScopedTempDir dir;
  WriteFile(dir.File("zeros"), std::string(1000, '\0'));
  RunOptions closed_out;
  closed_out.in_child = [] { close(1); };
  RunResult listing = RunTool(dir, kNumscan, {dir.File("zeros"), "0", "1"}, closed_out);
  EXPECT_EQ(listing.exit_status, 6) << "the first full hand-over fails";
  RunResult converted = RunTool(dir, kEolfix, {dir.File("zeros"), ""}, closed_out);
  EXPECT_EQ(converted.exit_status, 6);
}

TEST(StoppedWriterTest, AWriteCutShortByStopAndResumeCarriesOn) {
  ScopedTempDir dir;
  const std::string kInput = Text(4 << 20);
  WriteFile(dir.File("in"), kInput);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  Started started = Start(dir, kEolfix, {dir.File("in"), dir.File("fifo")});
  int reader = open(dir.File("fifo").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string received;
  // Less than the pipe holds, so that the next write fits only in part and
  // then waits.
  char chunk[10000];
  for (int round = 0; round < 40; ++round) {
    // The tool fills the pipe and waits in its write; stop and resume it there.
    ASSERT_TRUE(WaitUntil([&] { return BlockedWritingAPipe(started.pid); }));
    kill(started.pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(started.pid, &status, WUNTRACED), started.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    kill(started.pid, SIGCONT);
    ssize_t count = read(reader, chunk, sizeof chunk);
    ASSERT_GT(count, 0);
    received.append(chunk, static_cast<size_t>(count));
  }
  received += testing_support::ReadToEnd(reader);
  close(reader);
  RunResult result = Finish(started);
  EXPECT_EQ(result.exit_status, 0) << "a short write is no full medium";
  EXPECT_EQ(result.out, MessageLine(dir.File("in"), dir.File("fifo")));
  EXPECT_TRUE(received == plain_models::Converted(kInput)) << received.size() << " bytes";
}

// Starts `program` with its standard output (or error) on a pipe that
// nobody reads, and waits until it is blocked writing there.
// With `alarm_blocked`, it starts with SIGALRM blocked, as a parent may hand
// on (a job runner that keeps the alarm for itself, say).
Started StartStalled(const ScopedTempDir& dir, const std::string& program,
                     const std::vector<std::string>& args, int stalled_fd, int& keep_open,
                     bool alarm_blocked = false) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  RunOptions options;
  options.in_child = [&] {
    dup2(pipe_fds[1], stalled_fd);
    if (!alarm_blocked) return;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
  };
  Started started = Start(dir, program, args, options);
  close(pipe_fds[1]);
  keep_open = pipe_fds[0];
  EXPECT_TRUE(WaitUntil([&] { return BlockedWritingAPipe(started.pid); }));
  return started;
}

// A tool stalled on a pipe that nobody reads, sent SIGTERM once or twice.
struct StalledCase {
  const char* what;  // the case's name
  const std::string* program;
  std::vector<std::string> inputs;  // files of the test's folder, given by their paths
  std::vector<std::string> rest;    // the arguments after them
  int stalled_fd;
  int signals;
  bool alarm_blocked = false;  // the timer bounding the last writes must still fire
};

// A failed case is reported by its name, not by its bytes.
void PrintTo(const StalledCase& c, std::ostream* out) { *out << c.what; }

// The inputs the cases name: text for Eolfix and Numscan, two files that
// differ at every tenth byte for Pairscan.
void WriteStalledInput(const ScopedTempDir& dir, const std::string& name) {
  if (name == "in") return WriteFile(dir.File("in"), Text(8 << 20));
  std::string bytes(4 << 20, 'a');
  if (name == "b") {
    for (size_t i = 0; i < bytes.size(); i += 10) bytes[i] = 'b';
  }
  WriteFile(dir.File(name), bytes);
}

class StopSignalTest : public ::testing::TestWithParam<StalledCase> {};

// Each case waits out the tool's deadline for its last writes, so the cases
// run as tests of their own, side by side.
TEST_P(StopSignalTest, EndsTheToolAlthoughNobodyReads) {
  const StalledCase& c = GetParam();
  ScopedTempDir dir;
  std::vector<std::string> args;
  for (const std::string& input : c.inputs) {
    WriteStalledInput(dir, input);
    args.push_back(dir.File(input));
  }
  args.insert(args.end(), c.rest.begin(), c.rest.end());
  int reader = -1;
  Started started = StartStalled(dir, *c.program, args, c.stalled_fd, reader, c.alarm_blocked);
  for (int i = 0; i < c.signals; ++i) kill(started.pid, SIGTERM);
  RunResult result = FinishWithin10s(started);
  close(reader);
  EXPECT_EQ(result.signal, 0) << c.what << ": hung, or died of a signal";
  EXPECT_EQ(result.exit_status, 255) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    StalledOutput, StopSignalTest,
    ::testing::Values(
        StalledCase{"EolfixToDevStdout", &kEolfix, {"in"}, {"/dev/stdout"}, 1, 1},
        StalledCase{"EolfixTwoSignals", &kEolfix, {"in"}, {"/dev/stdout"}, 1, 2},
        StalledCase{"EolfixToTheStandardOutput", &kEolfix, {"in"}, {""}, 1, 1},
        StalledCase{"Numscan", &kNumscan, {"in"}, {"10", "1"}, 1, 1},
        StalledCase{"PairscanWithoutATerminal", &kPairscan, {"a", "b"}, {}, 2, 1},
        StalledCase{"PairscanTwoSignals", &kPairscan, {"a", "b"}, {}, 2, 2},
        StalledCase{"EolfixToDevStdoutAlarmBlocked", &kEolfix, {"in"}, {"/dev/stdout"}, 1, 1, true},
        StalledCase{"EolfixToTheStandardOutputAlarmBlocked", &kEolfix, {"in"}, {""}, 1, 1, true},
        StalledCase{
            "PairscanWithoutATerminalAlarmBlocked", &kPairscan, {"a", "b"}, {}, 2, 1, true}),
    [](const ::testing::TestParamInfo<StalledCase>& info) { return info.param.what; });

TEST(StalledOutputTest, AStopWhileAWriteWaitsStillWritesAllThatWasHeld) {
  ScopedTempDir dir;
  const std::string kInput = Text(8 << 20);
  const std::string kConverted = plain_models::Converted(kInput);
  WriteFile(dir.File("in"), kInput);
  int reader = -1;
  Started started = StartStalled(dir, kEolfix, {dir.File("in"), ""}, 1, reader);
  // Every block it made is handed over: the tool itself waits for the pipe,
  // in its write, for room in it or for its writer thread.
  ASSERT_TRUE(WaitUntil([&] {
    return testing_support::SleepsInCall(started.pid, SYS_write) ||
           testing_support::WaitsForRoom(started.pid) ||
           testing_support::WaitsForAThread(started.pid);
  }));
  kill(started.pid, SIGTERM);
  std::string received = testing_support::ReadToEnd(reader);
  close(reader);
  RunResult result = Finish(started);
  EXPECT_EQ(result.exit_status, 255);
  // The block that waited arrives whole, after the two that the pipe of
  // 1 MiB holds, then the message line that was buffered too. A writer
  // thread, which the tool has where it may run on two processors or more,
  // takes only whole blocks; the tool's own write is followed by the bytes
  // it made up to its next check.
  const std::string kMessage = MessageLine(dir.File("in"), "");
  ASSERT_GE(received.size(), kMessage.size());
  size_t data = received.size() - kMessage.size();
  EXPECT_EQ(received.substr(data), kMessage);
  const size_t kBlock = 512 << 10;
  EXPECT_GE(data, 3 * kBlock);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 2) {
    EXPECT_EQ(data % kBlock, 0u) << data << " bytes: a block cut short";
  }
  EXPECT_TRUE(received.compare(0, data, kConverted, 0, data) == 0) << "a prefix of the output";
}

TEST(PipeTest, PipesOfTheEmptyNamesAreGrownToAMegabyte) {
  ScopedTempDir dir;
  int in[2];
  int out[2];
  // The test's ends are not handed to the tool, whose input must end.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  RunOptions options;
  options.in_child = [&] {
    dup2(in[0], 0);
    dup2(out[1], 1);
  };
  Started started = Start(dir, kEolfix, {"", ""}, options);
  close(in[0]);
  close(out[1]);
  // Opened both ends once it waits for the first bytes.
  ASSERT_TRUE(WaitUntil([&] { return testing_support::BlockedInRead(started.pid); }));
  EXPECT_GE(fcntl(in[1], F_GETPIPE_SZ), 1 << 20) << "the input pipe";
  EXPECT_GE(fcntl(out[0], F_GETPIPE_SZ), 1 << 20) << "the output pipe";
  ASSERT_EQ(write(in[1], "a\n", 2), 2);
  close(in[1]);
  std::string received = testing_support::ReadToEnd(out[0]);
  close(out[0]);
  RunResult result = Finish(started);
  EXPECT_EQ(result.exit_status, 100) << "a pipe is read past its end";
  EXPECT_TRUE(IsTextThenReport(received, "a\r\n" + MessageLine("", ""), 100)) << received;
}

TEST(StalledOutputTest, ANormalEndWaitsForASlowReader) {
  ScopedTempDir dir;
  const std::string kInput = Text(2 << 20);
  WriteFile(dir.File("in"), kInput);
  int reader = -1;
  Started started = StartStalled(dir, kEolfix, {dir.File("in"), ""}, 1, reader);
  // Small reads, as a slow reader makes.
  std::string received = testing_support::ReadToEnd(reader, 4096);
  close(reader);
  RunResult result = Finish(started);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(received == plain_models::Converted(kInput) + MessageLine(dir.File("in"), ""))
      << "the message line, buffered to the end, comes after the data as ever";
}

TEST(StandardHandlesTest, TheEmptyNameMovesWholeBlocksInTheSameOrderAsNamedFiles) {
  ScopedTempDir dir;
  const std::string kInput = Text(600 << 10) + "\r\nlast";
  const std::string kConverted = plain_models::Converted(kInput);
  WriteFile(dir.File("in"), kInput);
  struct Case {
    std::string input;
    std::string output;
    std::string stdin_path;
    std::string expected_out;  // on the standard output
    std::string expected_file;
  };
  const Case kCases[] = {
      {"", "", dir.File("in"), kConverted + MessageLine("", ""), ""},
      {"", dir.File("out"), dir.File("in"), MessageLine("", dir.File("out")), kConverted},
      {dir.File("in"), "", "/dev/null", kConverted + MessageLine(dir.File("in"), ""), ""},
  };
  for (const Case& c : kCases) {
    unlink(dir.File("out").c_str());
    RunOptions options;
    options.stdin_path = c.stdin_path;
    RunResult result = RunTool(dir, kEolfix, {c.input, c.output}, options);
    EXPECT_EQ(result.exit_status, 0) << "'" << c.input << "' '" << c.output << "'";
    EXPECT_TRUE(result.out == c.expected_out) << "'" << c.input << "' '" << c.output << "'";
    if (!c.expected_file.empty()) {
      EXPECT_TRUE(ReadFile(dir.File("out")) == c.expected_file);
    }
  }
  RunOptions from_file;
  from_file.stdin_path = dir.File("in");
  RunResult named = RunTool(dir, kNumscan, {dir.File("in"), "10", "1"});
  RunResult standard = RunTool(dir, kNumscan, {"", "10", "1"}, from_file);
  EXPECT_EQ(standard.exit_status, 0);
  EXPECT_EQ(standard.out.substr(standard.out.find("\r\n")),
            named.out.substr(named.out.find("\r\n")));
}

TEST(BreakTest, ABreakWhileAReadWaitsActsAtOnceWithoutATerminal) {
  ScopedTempDir dir;
  WriteFile(dir.File("a"), "abcd");
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  Started started = Start(dir, kPairscan, {dir.File("a"), dir.File("fifo")});
  int writer = open(dir.File("fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "ab", 2), 2);
  ASSERT_TRUE(WaitUntil([&] { return BytesReadBy(started.pid) >= 6; }));
  ASSERT_TRUE(WaitUntil([&] { return testing_support::WaitsOn(started.pid) == dir.File("fifo"); }));
  kill(started.pid, SIGINT);
  RunResult result = FinishWithin10s(started);
  close(writer);
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "Comparing " + dir.File("a") + " with " + dir.File("fifo") + ".\r\n^C\r\n");
}

// Files with `runs` one-byte difference runs, every other byte.
void WriteRuns(const ScopedTempDir& dir, int runs) {
  std::string a(2 * static_cast<size_t>(runs), 'x');
  std::string b = a;
  for (int i = 0; i < runs; ++i) b[2 * static_cast<size_t>(i)] = 'y';
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
}

// Whether the programs are built with ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(FatalSignalTest, TheTerminalsModeIsPutBackBeforeTheToolDies) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer catches the signal itself and runs the tool's handler "
                    "only at the thread's next call it intercepts; the tool, asleep in ppoll "
                    "for a key, makes none, so it neither puts the mode back nor dies";
  }
  const int kSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};
  for (int signal_number : kSignals) {
    ScopedTempDir dir;
    WriteRuns(dir, 30);
    PtySession session(kPairscan, {"a", "b"}, dir);
    ASSERT_TRUE(session.WaitFor("(Press any key to continue)"));
    if (signal_number == SIGQUIT) {
      session.Send("\x1c");  // Ctrl-backslash
    } else {
      session.SignalForeground(signal_number);
    }
    EXPECT_EQ(session.Finish(), -1) << "dies of signal " << signal_number;
    EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()))
        << "the terminal is left in the tool's mode after signal " << signal_number;
  }
}

TEST(CharacterDeviceTest, EndlessDevicesAreReadUntilStopped) {
  ScopedTempDir dir;
  const std::string kFirstPositions = "         0         1         2";
  {
    Started started = Start(dir, kNumscan, {"/dev/zero", "0", "1"});
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(started.out_path) > 4096; }));
    kill(started.pid, SIGINT);
    RunResult result = FinishWithin10s(started);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out.find("Searching /dev/zero for number 0 of length 1.\r\n"
                              "Binary form: 0; Positions of this sequence follow:\r\n" +
                              kFirstPositions),
              0u);
  }
  {
    Started started = Start(dir, kEolfix, {"/dev/zero", dir.File("z")});
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(dir.File("z")) > (1 << 20); }));
    kill(started.pid, SIGTERM);
    RunResult result = FinishWithin10s(started);
    EXPECT_EQ(result.exit_status, 255);
    std::string zeros = ReadFile(dir.File("z"));
    EXPECT_EQ(zeros, std::string(zeros.size(), '\0'));
  }
  {
    Started started = Start(dir, kPairscan, {"/dev/zero", "/dev/urandom"});
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(started.err_path) > 4096; }));
    kill(started.pid, SIGTERM);
    RunResult result = FinishWithin10s(started);
    EXPECT_EQ(result.exit_status, 255);
    // The first random byte is a zero once in 256 runs: the first run may
    // start further on.
    EXPECT_EQ(result.err.find("Comparing /dev/zero with /dev/urandom.\r\nPos "), 0u);
    EXPECT_NE(result.err.find(": 0\u25BA"), std::string::npos);
  }
}

TEST(CharacterDeviceTest, TheNullDeviceIsAnEmptyInput) {
  ScopedTempDir dir;
  RunResult numscan = RunTool(dir, kNumscan, {"/dev/null", "0", "1"});
  EXPECT_EQ(numscan.exit_status, 0);
  EXPECT_EQ(numscan.out,
            "Searching /dev/null for number 0 of length 1.\r\n"
            "Binary form: 0; Positions of this sequence follow:\r\n\r\n");
  RunResult pairscan = RunTool(dir, kPairscan, {"/dev/null", "/dev/zero"});
  EXPECT_EQ(pairscan.exit_status, 0);
  EXPECT_EQ(pairscan.err,
            "Comparing /dev/null with /dev/zero.\r\n\r\n"
            "first file ends at 0, before second file.\r\n");
}

// The write calls of a run whose standard output and error lead to
// `output` (a capture file when empty), and whether it ended with status 0.
// The tool runs on one processor, so that it starts no read-ahead workers or
// writer threads, whose signals to each other are write calls as many as
// their timing makes.
struct CountedRun {
  int64_t writes;
  bool succeeded;
};
// In a child: from now on it runs on `count` processors, the first it may
// use, or the machine's first where it may use fewer (126 when it cannot).
void KeepToProcessors(int count) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(126);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < count) CPU_SET(cpu, &chosen);
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) _exit(126);
}

// The tool runs as the child of a process of its own, which collects it and
// then finds the tool's write calls, those of its threads included, added to
// its own counts: a process may read its own counts whoever it runs as.
CountedRun CountWrites(const ScopedTempDir& dir, const std::string& program,
                       const std::vector<std::string>& args, const std::string& output) {
  int count_pipe[2];
  if (pipe2(count_pipe, O_CLOEXEC) != 0) return {-1, false};
  RunOptions options;
  options.working_dir = dir.path();
  options.stdout_path = output.empty() ? testing_support::CaptureName(dir, "out") : output;
  options.in_child = [&] {
    testing_support::RedirectInChild(options.stdout_path, 2, O_WRONLY);
    KeepToProcessors(1);
    const int64_t before = testing_support::OwnWriteCalls();
    const pid_t tool = fork();
    if (tool < 0) _exit(126);
    if (tool == 0) return;  // becomes the tool; the pipe closes at exec
    int status = 0;
    while (waitpid(tool, &status, 0) < 0) {
      if (errno != EINTR) _exit(126);
    }
    const int64_t after = testing_support::OwnWriteCalls();
    const int64_t writes = before < 0 || after < 0 ? -1 : after - before;
    if (write(count_pipe[1], &writes, sizeof writes) != sizeof writes) _exit(126);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  };
  Started started = Start(dir, program, args, options);
  close(count_pipe[1]);
  int64_t writes = -1;
  if (read(count_pipe[0], &writes, sizeof writes) != sizeof writes) writes = -1;
  close(count_pipe[0]);
  return {writes, Finish(started).exit_status == 0};
}

// Nobody can tell when bytes reach the null device, so it gathers whole
// blocks as a file does, instead of taking every write group at once.
TEST(CharacterDeviceTest, TheNullDeviceTakesNoMoreWritesThanAFile) {
  ScopedTempDir dir;
  WriteFile(dir.File("zeros"), std::string(1 << 16, '\0'));
  std::string every_other(1 << 16, 'a');
  for (size_t i = 0; i < every_other.size(); i += 2) every_other[i] = 'b';
  WriteFile(dir.File("every_other"), every_other);
  WriteFile(dir.File("text"), Text(2 << 20));
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {kNumscan, {"zeros", "0", "1"}},
      {kPairscan, {"zeros", "every_other"}},  // its listing on the standard error
      {kEolfix, {"text", ""}},
      {kEolfix, {"text", "/dev/null"}},
  };
  for (const Case& c : kCases) {
    std::string row = c.program + " " + c.args[0] + " '" + c.args[1] + "'";
    CountedRun to_file = CountWrites(dir, c.program, c.args, "");
    CountedRun to_null = CountWrites(dir, c.program, c.args, "/dev/null");
    if (to_file.writes < 0 || to_null.writes < 0) {
      GTEST_SKIP() << "/proc/self/io gives no write count (a kernel without I/O accounting)";
    }
    ASSERT_GT(to_file.writes, 0) << row << ": /proc/self/io counts no write of the tool";
    EXPECT_TRUE(to_file.succeeded) << row;
    EXPECT_TRUE(to_null.succeeded) << row;
    EXPECT_LE(to_null.writes, to_file.writes) << row;
  }
}

// A standard input given as a file shares its position with the shell:
// after a failure stop, a command that reads on must find the position that
// one processor leaves, behind the block that the failure came in: not the
// pieces' start where pieces were read ahead, nor further on where a writer
// thread let the tool read ahead of the failed write.
TEST(SharedInputPositionTest, AFailureStopLeavesThePositionOfOneProcessor) {
  ScopedTempDir dir;
  std::string input(8 << 20, 'a');
  for (size_t i = 0; i < input.size(); i += 256) input[i] = '\7';
  WriteFile(dir.File("in"), input);
  std::replace(input.begin(), input.end(), '\7', '\6');
  WriteFile(dir.File("other"), input);
  // Each finds a line to list in every 256 bytes read, or writes all it
  // reads, into a file whose size limit comes past the first block read.
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {kNumscan, {"", "7", "1"}},
      {kPairscan, {"", "other"}},
      {kEolfix, {"", "out"}},
  };
  for (const Case& c : kCases) {
    auto position_after_stop = [&](bool one_processor) {
      int shared = open(dir.File("in").c_str(), O_RDONLY);
      EXPECT_GE(shared, 0);
      RunOptions options;
      options.working_dir = dir.path();
      options.in_child = [&] {
        dup2(shared, 0);
        rlimit limit = {100 << 10, 100 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        if (one_processor) KeepToProcessors(1);
      };
      RunResult result = RunTool(dir, c.program, c.args, options);
      EXPECT_EQ(result.exit_status, 101) << c.program;
      const off_t position = lseek(shared, 0, SEEK_CUR);
      close(shared);
      return position;
    };
    const off_t on_one = position_after_stop(true);
    EXPECT_GE(on_one, static_cast<off_t>(frame::kFileBlockSize)) << c.program;
    EXPECT_EQ(position_after_stop(false), on_one) << c.program;
  }
}

// A stop while the output waits ends the tool once the last writes have had
// their time; with those cut, a shared input is left where one processor
// leaves it, behind the block read before the write that waited, not
// further on where a writer thread let the tool read and hand over more.
TEST(SharedInputPositionTest, AStopWhoseLastWritesAreCutLeavesThePositionOfOneProcessor) {
  ScopedTempDir dir;
  std::string input = Text(16 << 20);
  WriteFile(dir.File("in"), input);
  // A run to list every 64 bytes: its listing, gathered into a pipe, comes
  // to more than the input read.
  for (size_t i = 0; i < input.size(); i += 64) input[i] ^= 1;
  WriteFile(dir.File("other"), input);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int stalled_fd;
  };
  const Case kCases[] = {
      {kEolfix, {"", ""}, 1},
      {kPairscan, {"", "other"}, 2},
  };
  struct Stopped {
    off_t position;
    std::string received;
  };
  for (const Case& c : kCases) {
    auto stopped = [&](bool one_processor) {
      int shared = open(dir.File("in").c_str(), O_RDONLY);
      EXPECT_GE(shared, 0);
      int pipe_fds[2];
      EXPECT_EQ(pipe(pipe_fds), 0);
      RunOptions options;
      options.working_dir = dir.path();
      options.in_child = [&] {
        dup2(shared, 0);
        dup2(pipe_fds[1], c.stalled_fd);
        if (one_processor) KeepToProcessors(1);
      };
      Started started = Start(dir, c.program, c.args, options);
      close(pipe_fds[1]);
      // Every block it may make is made: the pipe is full, and the tool
      // itself waits for it, in its write or for its writer thread.
      EXPECT_TRUE(WaitUntil([&] {
        return BlockedWritingAPipe(started.pid) &&
               (testing_support::SleepsInCall(started.pid, SYS_write) ||
                testing_support::SleepsInCall(started.pid, SYS_poll) ||
                testing_support::SleepsInCall(started.pid, SYS_ppoll));
      })) << c.program;
      kill(started.pid, SIGTERM);
      RunResult result = FinishWithin10s(started);
      EXPECT_EQ(result.exit_status, 255) << c.program << ", one processor " << one_processor;
      Stopped outcome = {lseek(shared, 0, SEEK_CUR), testing_support::ReadToEnd(pipe_fds[0])};
      close(pipe_fds[0]);
      close(shared);
      return outcome;
    };
    const Stopped on_one = stopped(true);
    EXPECT_GE(on_one.position, static_cast<off_t>(frame::kFileBlockSize)) << c.program;
    const Stopped on_all = stopped(false);
    EXPECT_EQ(on_all.position, on_one.position) << c.program;
    EXPECT_TRUE(on_all.received == on_one.received) << c.program << ": " << on_all.received.size()
                                                    << " bytes against " << on_one.received.size();
  }
}

// Runs `program` with a fresh pseudo-terminal as its controlling terminal
// and all three standard handles, in raw mode or, unless `raw`, in its usual
// line mode; types `keys` and gives all it showed within ten seconds. A tool
// still running then is killed (exit status -1).
std::string ShownOnATerminal(const std::string& program, const std::vector<std::string>& args,
                             int& exit_status, bool raw = true, const std::string& keys = "") {
  Command command(program, args);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (raw) {
      termios mode;
      tcgetattr(0, &mode);
      cfmakeraw(&mode);
      tcsetattr(0, TCSANOW, &mode);
    }
    command.Exec();
  }
  EXPECT_GT(pid, 0) << "forkpty failed";
  // The line discipline keeps what is typed until the tool reads it.
  EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::string shown;
  char chunk[4096];
  bool ended = WaitUntil([&] {
    pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 50) != 1) return false;
    ssize_t count = read(master, chunk, sizeof chunk);
    if (count <= 0) return true;
    shown.append(chunk, static_cast<size_t>(count));
    return false;
  });
  if (!ended) kill(pid, SIGKILL);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

// Two files of `size` bytes that differ at every tenth offset.
void WriteDiffering(const ScopedTempDir& dir, size_t size) {
  std::string a(size, 'a');
  std::string b = a;
  for (size_t i = 0; i < b.size(); i += 10) b[i] = 'b';
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
}

// The shell's `>out` opens the file once; /dev/stdout (and its other
// spellings) opens the same file again, with a position of its own.
TEST(OtherNameOfStandardOutputTest, ConvertedDataAndMessageLineBothSurviveInAFile) {
  ScopedTempDir dir;
  const std::string kInput = Text(4000);
  WriteFile(dir.File("in"), kInput);
  for (const char* output : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
    RunOptions to_file;
    to_file.stdout_path = dir.File("out");
    RunResult result = RunTool(dir, kEolfix, {dir.File("in"), output}, to_file);
    EXPECT_EQ(result.exit_status, 0) << output;
    const std::string kConverted = plain_models::Converted(kInput);
    const std::string kMessage = MessageLine(dir.File("in"), output);
    EXPECT_TRUE(result.out == kConverted + kMessage || result.out == kMessage + kConverted)
        << output << ": the message line overwrote the converted data; the file holds "
        << result.out.size() << " bytes, not " << kConverted.size() + kMessage.size()
        << ", and begins with " << result.out.substr(0, 80);
  }
}

// One SIGINT or two; each waits out the deadline of the last writes, so
// each is a test of its own.
class BreakSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(BreakSignalTest, SigintEndsPairscanWhileItsListingWaitsForAStalledReader) {
  const int signals = GetParam();
  ScopedTempDir dir;
  WriteDiffering(dir, 4 << 20);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  RunOptions stalled_error;
  stalled_error.in_child = [&] { dup2(pipe_fds[1], 2); };
  // No controlling terminal: the listing goes to the stalled pipe.
  Started started = Start(dir, kPairscan, {dir.File("a"), dir.File("b")}, stalled_error);
  close(pipe_fds[1]);
  ASSERT_TRUE(WaitUntil([&] { return BlockedWritingAPipe(started.pid); }));
  for (int i = 0; i < signals; ++i) kill(started.pid, SIGINT);
  RunResult result = FinishWithin10s(started);
  close(pipe_fds[0]);
  EXPECT_EQ(result.signal, 0) << signals << " SIGINT: hung while nobody read the listing";
  EXPECT_EQ(result.exit_status, 255) << signals << " SIGINT";
}

INSTANTIATE_TEST_SUITE_P(Sigint, BreakSignalTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("Once") : std::string("Twice");
                         });

// Bash's `kill %1` on a stopped job sends SIGTERM and then SIGCONT, with the
// shell, not the job, in the terminal's foreground.
TEST(SuspendedJobTest, KillFromTheShellEndsAPairscanStoppedAtItsPause) {
  ScopedTempDir dir;
  std::string a(60, 'x');
  std::string b = a;
  for (size_t i = 0; i < b.size(); i += 2) b[i] = 'y';
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
  // The shell's prompts and job reports go to the terminal, as in a login.
  PtySession shell("/bin/bash", {"-c", "exec /bin/bash --norc --noprofile -i >/dev/tty 2>&1"}, dir);
  shell.Send("PS1='$ '\n");
  shell.Send(kPairscan + " a b\n");
  ASSERT_TRUE(shell.WaitFor("(Press any key to continue)"));
  pid_t job = shell.ForegroundJob();
  size_t stopped_at = shell.screen().size();
  shell.Send("\x1a");  // Ctrl-Z
  ASSERT_TRUE(shell.WaitFor("Stopped", stopped_at)) << shell.screen();
  size_t killed_at = shell.screen().size();
  // The shell waits in `read` until the job has ended (and the shell has
  // reaped it) or has stopped again, so that `jobs` lists the job's last
  // state; a prompt in between could show one the shell has not caught up on.
  shell.Send("kill %1; echo killed-$((6*7)); read -r; jobs; echo listed-$((6*7))\n");
  ASSERT_TRUE(shell.WaitFor("killed-42", killed_at));
  ASSERT_TRUE(shell.WaitUntil([&] {
    char state = testing_support::ProcessState(job);
    return state == 0 || state == 'T';
  })) << "the job neither ended nor stopped";
  shell.Send("\n");
  ASSERT_TRUE(shell.WaitFor("listed-42", killed_at));
  std::string after_kill = shell.screen().substr(killed_at);
  EXPECT_EQ(after_kill.find("Stopped"), std::string::npos)
      << "the job stopped again instead of ending:\n"
      << after_kill;
  EXPECT_NE(after_kill.find("Exit 255"), std::string::npos) << after_kill;
  // A shell with a stopped job takes a second exit.
  shell.Send("kill -9 %1 2>/dev/null; wait; exit\nexit\n");
  shell.Finish();
}

TEST(ListingWithoutTerminalTest, AListingThatCannotBeWrittenFailsTheTool) {
  ScopedTempDir dir;
  WriteDiffering(dir, 1 << 20);
  struct Case {
    const char* what;
    std::function<void()> in_child;
    int expected_status;
  };
  const Case kCases[] = {
      {"standard error on a full medium",
       [] {
         int full = open("/dev/full", O_WRONLY);
         dup2(full, 2);
       },
       101},
      {"standard error a pipe nobody reads any more",
       [] {
         int pipe_fds[2];
         if (pipe(pipe_fds) != 0) _exit(126);
         dup2(pipe_fds[1], 2);
         close(pipe_fds[0]);
       },
       160},
  };
  for (const Case& c : kCases) {
    RunOptions options;
    options.in_child = c.in_child;
    RunResult result = RunTool(dir, kPairscan, {dir.File("a"), dir.File("b")}, options);
    EXPECT_EQ(result.exit_status, c.expected_status)
        << c.what << ": the listing was lost and the tool reported success";
    EXPECT_TRUE(IsTextThenReport(result.out, "", c.expected_status))
        << c.what << ": " << result.out;
  }
}

// A name with control codes or bytes outside well-formed UTF-8 letters, and
// how each tool shows it on a terminal.
struct NameCase {
  const char* what;  // the case's name
  std::string name;
  std::string shown;            // by Numscan and Eolfix
  std::string shown_on_screen;  // by Pairscan, whose screen shows every byte as its glyph
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.what; }

class NamesOnATerminalTest : public ::testing::TestWithParam<NameCase> {};

// No control code of a name reaches the terminal raw, a file gets the name
// byte for byte. U+009B and U+009D in UTF-8 are CSI and OSC to terminals
// that take C1 controls (xterm, VTE); a lone byte 0x9B is CSI to an 8-bit
// terminal.
TEST_P(NamesOnATerminalTest, ControlCodesAndBytesOutsideLettersAreShownAsGlyphs) {
  const NameCase& c = GetParam();
  const std::string kListingStart =
      " for number 1 of length 1.\r\n"
      "Binary form: 1; Positions of this sequence follow:\r\n";
  int status = 0;
  std::string numscan = ShownOnATerminal(kNumscan, {c.name, "1", "1"}, status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(numscan.find(c.name), std::string::npos) << "Numscan showed: " << numscan;
  EXPECT_TRUE(IsTextThenReport(numscan, "Searching " + c.shown + kListingStart, 2)) << numscan;

  std::string eolfix = ShownOnATerminal(kEolfix, {c.name, "out\x1b[2J"}, status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(eolfix.find(c.name), std::string::npos) << "Eolfix showed: " << eolfix;
  EXPECT_TRUE(IsTextThenReport(eolfix, MessageLine(c.shown, "out\u2190[2J"), 2)) << eolfix;

  std::string pairscan = ShownOnATerminal(kPairscan, {c.name, c.name}, status);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(IsTextThenReport(
      pairscan, "Comparing " + c.shown_on_screen + " with " + c.shown_on_screen + ".\r\n", 2))
      << pairscan;

  ScopedTempDir dir;
  RunResult to_file = RunTool(dir, kNumscan, {c.name, "1", "1"});
  EXPECT_TRUE(IsTextThenReport(to_file.out, "Searching " + c.name + kListingStart, 2))
      << "a file gets the name byte for byte";
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamesOnATerminalTest,
    ::testing::Values(
        // A title-setting escape; the screen's BEL rings, as in the listing.
        NameCase{"Escape", "x\x1b]0;TITLE\x07", "x\u2190]0;TITLE\u2022", "x\u2190]0;TITLE\x07"},
        NameCase{"Utf8Csi",
                 "x\xc2\x9b"
                 "2J",
                 "x\u252C\u00A2"
                 "2J",
                 "x\u252C\u00A2"
                 "2J"},
        NameCase{"Utf8Osc",
                 "x\xc2\x9d"
                 "2J",
                 "x\u252C\u00A5"
                 "2J",
                 "x\u252C\u00A5"
                 "2J"},
        NameCase{"Csi",
                 "x\x9b"
                 "2J",
                 "x\u00A2"
                 "2J",
                 "x\u00A2"
                 "2J"},
        // A lead byte past F4, then CSI.
        NameCase{"LeadPastF4", "\xf5\x9b\x80", "\u2321\u00A2\u00C7", "\u2321\u00A2\u00C7"},
        NameCase{"OverlongCsi", "\xc1\x9b[2J", "\u2534\u00A2[2J", "\u2534\u00A2[2J"},
        NameCase{"Surrogate", "\xed\xa0\x80", "\u03C6\u00E1\u00C7", "\u03C6\u00E1\u00C7"},
        NameCase{"PastU10FFFF", "\xf4\x90\x9b\x80", "\u2320\u00C9\u00A2\u00C7",
                 "\u2320\u00C9\u00A2\u00C7"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.what; });

TEST(ClosedHandlesTest, BothStandardHandlesClosedAreBadHandlesNotOneFile) {
  ScopedTempDir dir;
  RunOptions closed_in_and_out;
  closed_in_and_out.in_child = [] {
    close(0);
    close(1);
  };
  RunResult result = RunTool(dir, kEolfix, {"", ""}, closed_in_and_out);
  EXPECT_EQ(result.exit_status, 6)
      << "the two closed handles were taken for the same file (status 5)";
}

// The frame puts a placeholder on a closed standard handle; its other names
// (/dev/stdout, /proc/self/fd/0, ...) then lead to that placeholder, which
// must not pass for a file that takes or gives bytes.
TEST(ClosedHandlesTest, AnotherNameOfAClosedStandardHandleIsNoFile) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "one\ntwo\n");
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    int closed_fd;
  };
  const Case kCases[] = {
      {"Eolfix in /dev/stdout >&-", kEolfix, {dir.File("in"), "/dev/stdout"}, 1},
      {"Eolfix in /proc/self/fd/1 >&-", kEolfix, {dir.File("in"), "/proc/self/fd/1"}, 1},
      {"Eolfix in /dev/stderr 2>&-", kEolfix, {dir.File("in"), "/dev/stderr"}, 2},
      {"Eolfix /dev/stdin out <&-", kEolfix, {"/dev/stdin", dir.File("out")}, 0},
      {"Numscan /dev/stdin 0 1 <&-", kNumscan, {"/dev/stdin", "0", "1"}, 0},
  };
  for (const Case& c : kCases) {
    RunOptions options;
    int closed_fd = c.closed_fd;
    options.in_child = [closed_fd] { close(closed_fd); };
    RunResult result = RunTool(dir, c.program, c.args, options);
    EXPECT_EQ(result.exit_status, 6)
        << c.what << ": the closed handle was taken for an empty file, the data lost";
  }
}

// Bash puts its own mode back on the terminal when a job stops, and does not
// give the job's mode back on `fg`: a job stopped by SIGSTOP (not Ctrl-Z)
// must take its mode again itself when it is continued in the foreground.
TEST(SuspendedJobTest, APairscanStoppedBySigstopTakesItsModeBackOnFg) {
  ScopedTempDir dir;
  WriteRuns(dir, 60);  // a second pause, where the break is sure to meet the tool
  PtySession shell("/bin/bash", {"-c", "exec /bin/bash --norc --noprofile -i >/dev/tty 2>&1"}, dir);
  shell.Send("PS1='$ '\n");
  shell.Send(kPairscan + " a b\n");
  ASSERT_TRUE(shell.WaitFor("(Press any key to continue)"));
  size_t stopped_at = shell.screen().size();
  shell.SignalForeground(SIGSTOP);
  ASSERT_TRUE(shell.WaitFor("Stopped", stopped_at)) << shell.screen();
  size_t resumed_at = shell.screen().size();
  shell.Send("fg\n");
  ASSERT_TRUE(shell.WaitFor(" a b\r\n", resumed_at));
  // The job runs on in the shell's mode until it has taken its own.
  EXPECT_TRUE(shell.WaitUntil([&] {
    return !shell.ForegroundStopped() && (shell.Mode().c_lflag & (ICANON | ECHO)) == 0;
  })) << "the job runs on in the shell's mode";
  shell.Send("k");
  EXPECT_TRUE(shell.WaitFor("Pos 46:", resumed_at)) << "one key did not end the pause:\n"
                                                    << shell.screen().substr(resumed_at);
  size_t listing_at = shell.screen().find("Pos 46:", resumed_at);
  ASSERT_TRUE(shell.WaitFor("(Press any key to continue)", listing_at));
  shell.Send("\x03");
  // The break empties the keys typed ahead, so the shell's next ones wait.
  EXPECT_TRUE(shell.WaitFor("^C", listing_at)) << shell.screen().substr(listing_at);
  // The shell's prompt, once the job has ended.
  EXPECT_TRUE(shell.WaitFor("$ ", shell.screen().find("^C", listing_at)));
  shell.Send("exit\n");
  shell.Finish();
}

// A job started with `&` that reaches its pause in the background stops
// there (SIGTTIN), as any program that reads its terminal there does, so
// that `fg` resumes it: in the foreground it must show its pause line again
// and take its mode, as after Ctrl-Z.
TEST(SuspendedJobTest, APairscanThatPausesInTheBackgroundStopsUntilFg) {
  ScopedTempDir dir;
  WriteRuns(dir, 30);
  PtySession shell("/bin/bash", {"-c", "exec /bin/bash --norc --noprofile -i >/dev/tty 2>&1"}, dir);
  // The shell reports the job's stop once it has taken note of it.
  shell.Send("PS1='$ '; set -b\n");
  shell.Send(kPairscan + " a b &\n");
  ASSERT_TRUE(shell.WaitFor("(Press any key to continue)"));
  size_t paused_at = shell.screen().find("(Press any key to continue)");
  ASSERT_TRUE(shell.WaitFor("Stopped", paused_at))
      << "the job waits in the background, where `fg` cannot resume it:\n"
      << shell.screen().substr(paused_at);
  size_t resumed_at = shell.screen().size();
  shell.Send("fg\n");
  ASSERT_TRUE(shell.WaitFor("(Press any key to continue)", resumed_at))
      << "no pause line after fg:\n"
      << shell.screen().substr(resumed_at);
  shell.Send("k");
  EXPECT_TRUE(shell.WaitFor("Pos 58:", resumed_at)) << "one key did not end the pause:\n"
                                                    << shell.screen().substr(resumed_at);
  EXPECT_TRUE(shell.WaitFor("$ ", shell.screen().find("Pos 58:", resumed_at)));
  shell.Send("kill -9 %1 2>/dev/null; exit\n");
  shell.Finish();
}

// A stop signal while the failure report waits for a full pipe: the frame's
// handlers are already put back there, and the tool died of the signal.
// Each signal waits out the deadline of the last writes, so each is a test
// of its own.
class StalledReportTest : public ::testing::TestWithParam<int> {};

TEST_P(StalledReportTest, AStopSignalWhileTheFailureReportWaitsEndsTheToolItself) {
  const int signal_number = GetParam();
  ScopedTempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETPIPE_SZ, 65536), 65536);
  // Room for the message line and part of the report, which then waits.
  const std::string kFill(65536 - MessageLine("missing", "out").size() - 10, 'z');
  ASSERT_EQ(write(pipe_fds[1], kFill.data(), kFill.size()), static_cast<ssize_t>(kFill.size()));
  RunOptions stalled_out;
  stalled_out.in_child = [&] { dup2(pipe_fds[1], 1); };
  stalled_out.working_dir = dir.path();
  Started started = Start(dir, kEolfix, {"missing", "out"}, stalled_out);
  close(pipe_fds[1]);
  ASSERT_TRUE(WaitUntil([&] { return BlockedWritingAPipe(started.pid); }));
  kill(started.pid, signal_number);
  RunResult result = FinishWithin10s(started);
  close(pipe_fds[0]);
  EXPECT_EQ(result.signal, 0) << "died of signal " << signal_number;
  EXPECT_TRUE(result.exit_status == 2 || result.exit_status == 255)
      << "signal " << signal_number << ": status " << result.exit_status;
}

INSTANTIATE_TEST_SUITE_P(StalledOutput, StalledReportTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// The screen behind a file gathers its text; the usage line must still fail
// the tool when it cannot be written, as it does on a device.
TEST(ListingWithoutTerminalTest, AUsageLineThatCannotBeWrittenFailsTheTool) {
  ScopedTempDir dir;
  struct Case {
    const char* what;
    std::function<void()> in_child;
  };
  const std::string kErrPath = dir.File("err");
  const Case kCases[] = {
      {"standard error on /dev/full",
       [] {
         int full = open("/dev/full", O_WRONLY);
         dup2(full, 2);
       }},
      {"standard error a file at its size limit",
       [&] {
         int file = open(kErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         dup2(file, 2);
         rlimit limit = {10, 10};
         setrlimit(RLIMIT_FSIZE, &limit);
       }},
  };
  for (const Case& c : kCases) {
    RunOptions options;
    options.in_child = c.in_child;
    RunResult result = RunTool(dir, kPairscan, {}, options);
    EXPECT_EQ(result.exit_status, 101) << c.what << ": the usage line was lost, status 0";
  }
}

// A standard output that leads to the output file but cannot write (the
// shell's `1<out`) is no way to it: the named file is opened and written as
// any other.
TEST(OtherNameOfStandardOutputTest, AStandardOutputOpenedForReadingOnlyDoesNotTakeTheOutput) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "one\ntwo\n");
  WriteFile(dir.File("out"), "old\n");
  const std::string kOutPath = dir.File("out");
  RunOptions read_only_out;
  read_only_out.in_child = [&] {
    int file = open(kOutPath.c_str(), O_RDONLY);
    dup2(file, 1);
  };
  RunResult result = RunTool(dir, kEolfix, {dir.File("in"), dir.File("out")}, read_only_out);
  EXPECT_EQ(result.exit_status, 0) << "written through the read-only standard output";
  EXPECT_EQ(ReadFile(dir.File("out")), "one\r\ntwo\r\n");
}

// A terminal as both standard handles is no file that the output could
// empty: `Eolfix "" ""` there converts what is typed, as cat copies it.
TEST(TerminalTest, EolfixConvertsWhatIsTypedToTheSameTerminal) {
  int status = 0;
  std::string shown = ShownOnATerminal(kEolfix, {"", ""}, status, false, "one\n\x04");
  EXPECT_EQ(shown.find("Output file is the input file"), std::string::npos)
      << "the terminal was taken for the input file: " << shown;
  EXPECT_NE(shown.find("one\r\r\n"), std::string::npos)
      << "the typed line was not converted (CR LF, and the terminal's own CR for the LF): "
      << shown;
  EXPECT_EQ(status, 100) << "a terminal input ends with Ctrl-D as a read past the end";
}

// A pipe for a tool's standard input, grown to hold `bytes`, which it
// holds already; `fds[1]` is the producer's end, which no child inherits.
void MakeInputPipe(int (&fds)[2], const std::string& bytes) {
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(bytes.size()));
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Runs the tool on the started pipe input: the producer's end is closed at
// once, or held open until the tool has ended by itself or waits in a read,
// which would never end. `ended_while_held` tells whether it ended first.
RunResult FinishOnPipe(const Started& started, int producer, bool producer_stays,
                       bool& ended_while_held) {
  if (!producer_stays) close(producer);
  // Waiting for input counts once the writer thread, if any, has nothing
  // left to write: until then its failure may still end the wait.
  ended_while_held = WaitUntil([&] {
                       return HasEnded(started.pid) ||
                              (testing_support::BlockedInRead(started.pid) &&
                               testing_support::OtherThreadsIdle(started.pid));
                     }) &&
                     HasEnded(started.pid);
  if (producer_stays) close(producer);
  return FinishWithin10s(started);
}

// A write that fails while the tool reads a pipe, FIFO or socket ends it as
// it does with a file as the input: the input's end, or a producer that
// pauses, is no reason to report anything else, nor later.
TEST(LateWriteFailureTest, AFailedWriteEndsAToolReadingAPipeAsItDoesOnAFile) {
  ScopedTempDir dir;
  // Outputs of one block and a part, so that no later hand-over finds the
  // failure before the input's end does; Pairscan's piped first file ends
  // first, to be read past its end.
  WriteFile(dir.File("zeros"), std::string(700000, '\0'));
  WriteDiffering(dir, 256 << 10);
  WriteFile(dir.File("b"), ReadFile(dir.File("b")) + "longer");
  constexpr rlim_t kLimit = 300 << 10;
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;  // the input is the standard input
    std::string input;              // a file of the folder
    int failing_fd;                 // under the size limit; -1 for the output file
    std::string kept;               // the file that the limit cuts
  };
  const Case kCases[] = {
      {"Eolfix into a file at its size limit", kEolfix, {"", "out"}, "zeros", -1, "out"},
      {"Pairscan's listing into a file at its size limit", kPairscan, {"", "b"}, "a", 2, "listing"},
  };
  for (const Case& c : kCases) {
    for (bool producer_stays : {false, true}) {
      std::string row = std::string(c.what) + (producer_stays ? ", the producer pausing" : "");
      auto options_with = [&](std::function<void()> input) {
        RunOptions options;
        options.working_dir = dir.path();
        options.in_child = [&, input] {
          input();
          if (c.failing_fd >= 0) {
            testing_support::RedirectInChild(c.kept, c.failing_fd, O_WRONLY | O_CREAT | O_TRUNC);
          }
          rlimit limit = {kLimit, kLimit};
          setrlimit(RLIMIT_FSIZE, &limit);
        };
        return options;
      };
      // The same tool on the same bytes as a file: its failure is found at
      // a hand-over or the close, as it always was.
      RunResult on_file = RunTool(
          dir, c.program, c.args,
          options_with([&] { testing_support::RedirectInChild(dir.File(c.input), 0, O_RDONLY); }));
      const std::string kept_on_file = ReadFile(dir.File(c.kept));
      EXPECT_EQ(on_file.exit_status, 101) << row;
      EXPECT_EQ(kept_on_file.size(), kLimit) << row;

      int in[2];
      MakeInputPipe(in, ReadFile(dir.File(c.input)));
      Started started = Start(dir, c.program, c.args, options_with([&] { dup2(in[0], 0); }));
      close(in[0]);
      bool ended_while_held = false;
      RunResult on_pipe = FinishOnPipe(started, in[1], producer_stays, ended_while_held);
      EXPECT_TRUE(ended_while_held) << row << ": waited for more input after the failure";
      EXPECT_EQ(on_pipe.exit_status, 101) << row;
      EXPECT_EQ(on_pipe.out, on_file.out) << row << ": the report and its location";
      EXPECT_EQ(on_pipe.err, on_file.err) << row;
      EXPECT_TRUE(ReadFile(dir.File(c.kept)) == kept_on_file) << row << ": the bytes kept";
    }
  }
}

TEST(LateWriteFailureTest, AReaderThatGoesAwayEndsAToolReadingAPipeWithItsNumber) {
  ScopedTempDir dir;
  const std::string kZeros(700000, '\0');
  WriteFile(dir.File("zeros"), kZeros);
  // Where the failure belongs: the check after the hand-over of the failed
  // block, as for a file at its size limit.
  RunOptions limited;
  limited.working_dir = dir.path();
  limited.in_child = [] {
    rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  std::string expected_location;
  ASSERT_TRUE(IsTextThenReport(RunTool(dir, kEolfix, {"zeros", "limited"}, limited).out,
                               MessageLine("zeros", "limited"), 101, &expected_location));
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  for (bool producer_stays : {false, true}) {
    int reader = open(dir.File("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int in[2];
    MakeInputPipe(in, "");
    RunOptions options;
    options.working_dir = dir.path();
    options.in_child = [&] { dup2(in[0], 0); };
    Started started = Start(dir, kEolfix, {"", "fifo"}, options);
    close(in[0]);
    // The output open, the tool waits for its input: the reader goes now.
    ASSERT_TRUE(WaitUntil([&] { return testing_support::BlockedInRead(started.pid); }));
    close(reader);
    ASSERT_EQ(write(in[1], kZeros.data(), kZeros.size()), static_cast<ssize_t>(kZeros.size()));
    bool ended_while_held = false;
    RunResult result = FinishOnPipe(started, in[1], producer_stays, ended_while_held);
    std::string location;
    EXPECT_TRUE(ended_while_held) << "producer stays " << producer_stays;
    EXPECT_EQ(result.exit_status, 160) << "producer stays " << producer_stays;
    EXPECT_TRUE(IsTextThenReport(result.out, MessageLine("", "fifo"), 160, &location))
        << result.out;
    EXPECT_EQ(location, expected_location);
  }
}

// No array of the tools lies on a stack, and every thread has a stack of
// its own size: with a stack limit of 16 KiB, or none at all (which also
// changes the default stack of threads), each tool runs its fast paths,
// its read-ahead workers and writer thread, as it does with the default one.
TEST(StackLimitTest, EveryToolRunsWithASmallOrUnlimitedStack) {
  ScopedTempDir dir;
  std::mt19937 random(7);
  WriteFile(dir.File("random"), testing_support::RandomBytes(random, 4 << 20));
  WriteFile(dir.File("text"), Text(4 << 20));
  std::string differing = ReadFile(dir.File("random"));
  for (size_t i = 0; i < differing.size(); i += 1000) {
    differing[i] = static_cast<char>(~differing[i]);
  }
  WriteFile(dir.File("differing"), differing);
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {kEolfix, {"text", "out"}},
      {kNumscan, {"random", "$4142", "2"}},
      {kPairscan, {"random", "differing"}},
  };
  rlimit stack;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  for (const Case& c : kCases) {
    RunOptions options;
    options.working_dir = dir.path();
    RunResult expected = RunTool(dir, c.program, c.args, options);
    ASSERT_EQ(expected.exit_status, 0) << c.program;
    const std::string expected_file = c.program == kEolfix ? ReadFile(dir.File("out")) : "";
    std::vector<rlim_t> limits = {16 << 10};
    if (stack.rlim_max == RLIM_INFINITY) limits.push_back(RLIM_INFINITY);
    for (rlim_t limit : limits) {
      options.in_child = [limit] {
        // The tools read no environment; the test's would take its room on
        // the stack. So does the platform's random offset of the stack, up
        // to 8 KiB, where it cannot be turned off.
        clearenv();
        rlim_t room = limit;
        if (limit != RLIM_INFINITY && personality(ADDR_NO_RANDOMIZE) == -1) room += 8 << 10;
        rlimit stack = {room, room};
        setrlimit(RLIMIT_STACK, &stack);
      };
      std::string row = c.program + " " + c.args[0] + ", stack limit " +
                        (limit == RLIM_INFINITY ? "none" : std::to_string(limit));
      RunResult result = RunTool(dir, c.program, c.args, options);
      EXPECT_EQ(result.signal, 0) << row;
      EXPECT_EQ(result.exit_status, 0) << row;
      EXPECT_TRUE(result.out == expected.out) << row;
      EXPECT_TRUE(result.err == expected.err) << row;
      if (c.program == kEolfix) {
        EXPECT_TRUE(ReadFile(dir.File("out")) == expected_file) << row;
      }
    }
  }
}

// A standard input that is a file the shell shares: wherever read-ahead
// hands over to the block path (a file's end amid a block's first or its
// second piece, a piece whose result is too rich), the tool ends with the
// input where it ends on one processor, with the same output and status.
TEST(SharedInputTest, ReadAheadLeavesASharedInputWhereOneProcessorDoes) {
  ScopedTempDir dir;
  std::mt19937 random(27);
  const std::string kRandom = testing_support::RandomBytes(random, 3 << 20);
  WriteFile(dir.File("a"), kRandom);
  WriteFile(dir.File("b_second"), kRandom.substr(0, 900 << 10));
  WriteFile(dir.File("b_first"), kRandom.substr(0, 1100 << 10));
  // Zeros with every byte a hit within one piece: 768K to 1M, the second
  // piece of a block, or 1M to 1.25M, the first.
  std::string hits(3 << 20, '\0');
  std::fill_n(hits.begin() + (768 << 10), 256 << 10, '\1');
  WriteFile(dir.File("hits_second"), hits);
  hits = std::string(3 << 20, '\0');
  std::fill_n(hits.begin() + (1 << 20), 256 << 10, '\1');
  WriteFile(dir.File("hits_first"), hits);
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::string input;
  };
  const Case kCases[] = {
      {"Pairscan, the second file ending amid a block's second piece", kPairscan,
       {"", "b_second"}, "a"},
      {"Pairscan, the second file ending amid a block's first piece", kPairscan,
       {"", "b_first"}, "a"},
      {"Numscan, a result too rich amid a block's second piece", kNumscan, {"", "1", "1"},
       "hits_second"},
      {"Numscan, a result too rich amid a block's first piece", kNumscan, {"", "1", "1"},
       "hits_first"},
  };
  struct Ended {
    RunResult result;
    off_t position;
  };
  auto run = [&](const Case& c, int processors) {
    const int input = open(dir.File(c.input).c_str(), O_RDONLY);
    RunOptions options;
    options.working_dir = dir.path();
    options.in_child = [&] {
      dup2(input, 0);
      // Numscan's listing fails once it passes 64 KiB, amid the hits.
      rlimit limit = {64 << 10, 64 << 10};
      setrlimit(RLIMIT_FSIZE, &limit);
      KeepToProcessors(processors);
    };
    Ended ended = {RunTool(dir, c.program, c.args, options), lseek(input, 0, SEEK_CUR)};
    close(input);
    return ended;
  };
  for (const Case& c : kCases) {
    const Ended alone = run(c, 1);
    ASSERT_NE(alone.result.exit_status, 126) << c.what;
    for (int processors : {2, 3}) {
      const Ended ended = run(c, processors);
      if (ended.result.exit_status == 126) GTEST_SKIP() << "cannot run on " << processors;
      const std::string row = std::string(c.what) + ", " + std::to_string(processors);
      EXPECT_EQ(ended.position, alone.position) << row;
      EXPECT_EQ(ended.result.exit_status, alone.result.exit_status) << row;
      EXPECT_TRUE(ended.result.out == alone.result.out) << row;
      EXPECT_TRUE(ended.result.err == alone.result.err) << row;
    }
  }
}

}  // namespace

// An output that is the input under another name: a link swapped in while
// the tool runs, overlay and FUSE views, loop devices and chains of them,
// and listings or a standard output that lead into an input. Each is
// refused, and the input stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using plain_models::MessageLine;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::Text;
using testing_support::WriteFile;

const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;
const std::string kPairscan = PAIRSCAN_PATH;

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
    // A tool that reads its own listing ends at a full file, not a full disk.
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
        // A tool that reads its own listing ends at a full file, not a full
        // disk.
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
      // A tool that reads its own listing ends at a full file, not a full disk.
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

}  // namespace

// Character devices as inputs and outputs: endless devices read until a
// terminate signal ends the tool, the null device as an empty input, and the
// null device written in whole blocks as a file is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using testing_support::Finish;
using testing_support::FinishWithin10s;
using testing_support::KeepToProcessors;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::Start;
using testing_support::Started;
using testing_support::Text;
using testing_support::WaitUntil;
using testing_support::WriteFile;

const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;
const std::string kPairscan = PAIRSCAN_PATH;

off_t SizeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST(CharacterDeviceTest, EndlessDevicesAreReadUntilTerminated) {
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

}  // namespace

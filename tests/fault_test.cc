// The tools under interrupts, odd inputs and a standard output that goes
// away: no crash, no hang, and every output a prefix of the full one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::Finish;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::Start;
using testing_support::Started;
using testing_support::WriteFile;

const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;

bool IsPrefix(const std::string& prefix, const std::string& whole) {
  return whole.compare(0, prefix.size(), prefix) == 0 && prefix.size() <= whole.size();
}

void WaitUntilExists(const std::string& path) {
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Exists(path); })) << path << " never came";
}

size_t SizeOf(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

// Once the file at `path` exists and holds `size` bytes (a point of the
// tool's progress, however fast or slow the machine runs it), keeps the tool
// still there, sends it `signal_number` and lets it go on. Gives whether it
// was kept still before its output was whole (`whole` bytes): only then has
// it its handlers still, which its ending puts back after the last write.
bool InterruptAt(const Started& started, const std::string& path, size_t size, size_t whole,
                 int signal_number) {
  bool grown = testing_support::WaitUntil([&] { return Exists(path) && SizeOf(path) >= size; });
  EXPECT_TRUE(grown) << path << " never reached " << size << " bytes";
  kill(started.pid, SIGSTOP);
  bool stopped = testing_support::WaitUntil([&] {
    char state = testing_support::ProcessState(started.pid);
    return state == 'T' || state == 'Z' || state == 0;
  });
  bool amid =
      grown && stopped && testing_support::ProcessState(started.pid) == 'T' && SizeOf(path) < whole;
  kill(started.pid, signal_number);
  kill(started.pid, SIGCONT);
  return amid;
}

std::string Lines(size_t bytes) {
  std::mt19937 random(21);
  std::string text;
  while (text.size() < bytes) {
    text += std::string(random() % 90, static_cast<char>('a' + random() % 26));
    text += random() % 4 == 0 ? "\r\n" : "\n";
  }
  return text;
}

TEST(FaultTest, InterruptedEolfixLeavesAPrefixOfTheConversion) {
  ScopedTempDir dir;
  const std::string kInput = Lines(48 << 20);
  WriteFile(dir.File("in"), kInput);
  const std::string kConverted = plain_models::Converted(kInput);
  std::mt19937 random(4);
  int interrupted = 0;
  for (int round = 0; round < 12; ++round) {
    std::string output = dir.File("out" + std::to_string(round));
    Started started = Start(dir, kEolfix, {dir.File("in"), output});
    // A random point of the conversion is the point of the test.
    bool amid = InterruptAt(started, output, random() % kConverted.size(), kConverted.size(),
                            round % 2 == 0 ? SIGINT : SIGTERM);
    RunResult result = Finish(started);
    std::string message =
        "adding CRs to " + dir.File("in") + " and outputting to " + output + ".\r\n";
    EXPECT_EQ(result.out, message) << "no report";
    EXPECT_TRUE(IsPrefix(ReadFile(output), kConverted)) << "round " << round;
    unlink(output.c_str());
    if (!amid) continue;  // the whole output was written before the signal came
    EXPECT_EQ(result.signal, 0) << "round " << round;
    EXPECT_TRUE(result.exit_status == 255 || result.exit_status == 0) << "round " << round;
    if (result.exit_status == 255) ++interrupted;
  }
  EXPECT_GT(interrupted, 0);
}

TEST(FaultTest, InterruptedNumscanLeavesAPrefixOfItsListing) {
  ScopedTempDir dir;
  std::mt19937 random(8);
  std::string content(16 << 20, 'b');
  for (char& c : content) c = random() % 12 == 0 ? 'a' : 'b';
  WriteFile(dir.File("in"), content);
  const std::string kFull = RunTool(dir, kNumscan, {dir.File("in"), "97", "1"}).out;
  ASSERT_GT(kFull.size(), 10000000u);
  int interrupted = 0;
  for (int round = 0; round < 8; ++round) {
    RunOptions options;
    options.stdout_path = dir.File("listing");
    unlink(options.stdout_path.c_str());
    Started started = Start(dir, kNumscan, {dir.File("in"), "97", "1"}, options);
    // A random point of the listing is the point of the test; once it has
    // begun, start-up is over and the handlers are in place.
    bool amid = InterruptAt(started, dir.File("listing"), 1 + random() % kFull.size(), kFull.size(),
                            round % 2 == 0 ? SIGTERM : SIGINT);
    RunResult result = Finish(started);
    EXPECT_TRUE(IsPrefix(result.out, kFull)) << "round " << round;
    EXPECT_EQ(result.out.find("Runtime error"), std::string::npos);
    if (!amid) continue;  // the whole listing was written before the signal came
    EXPECT_EQ(result.signal, 0) << "round " << round;
    if (result.exit_status == 255) ++interrupted;
  }
  EXPECT_GT(interrupted, 0);
}

TEST(FaultTest, InputsThatAreNoPlainFiles) {
  ScopedTempDir dir;
  RunResult result = RunTool(dir, kEolfix, {"/dev/null", dir.File("out")});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(dir.File("out")), "");

  result = RunTool(dir, kNumscan, {"/dev/null", "1", "1"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out.substr(result.out.size() - 11), "follow:\r\n\r\n");

  // The empty name is the standard input.
  WriteFile(dir.File("stdin"), "from\nstdin");
  RunOptions options;
  options.working_dir = dir.path();
  options.stdin_path = dir.File("stdin");
  result = RunTool(dir, kEolfix, {""}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "adding CRs to  and outputting to .CRS.\r\n");
  EXPECT_EQ(ReadFile(dir.File(".CRS")), "from\r\nstdin");
}

TEST(FaultTest, NamesWithBlanksControlCodesAndGreatLength) {
  ScopedTempDir dir;
  const std::string kOdd = "a b\x01\t.txt";
  WriteFile(dir.File(kOdd), "x\n");
  RunOptions options;
  options.working_dir = dir.path();
  RunResult result = RunTool(dir, kEolfix, {kOdd}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(dir.File("a b\x01\t.CRS")), "x\r\n");

  // A path of more than 300 characters is taken whole.
  std::string path = dir.path();
  while (path.size() < 300) {
    path += "/" + std::string(40, 'd');
    mkdir(path.c_str(), 0777);
  }
  WriteFile(path + "/in", "deep\n");
  result = RunTool(dir, kEolfix, {path + "/in", path + "/out"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(path + "/out"), "deep\r\n");
}

TEST(FaultTest, InputTruncatedWhileReadEndsCleanly) {
  ScopedTempDir dir;
  const std::string kInput = Lines(64 << 20);
  WriteFile(dir.File("in"), kInput);
  Started started = Start(dir, kEolfix, {dir.File("in"), dir.File("out")});
  WaitUntilExists(dir.File("out"));
  EXPECT_EQ(truncate(dir.File("in").c_str(), 1 << 20), 0);
  RunResult result = Finish(started);
  EXPECT_EQ(result.signal, 0);
  EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 100) << result.exit_status;
  EXPECT_TRUE(IsPrefix(ReadFile(dir.File("out")), plain_models::Converted(kInput)));
}

TEST(FaultTest, BrokenPipeEndsTheToolWithoutAHang) {
  ScopedTempDir dir;
  WriteFile(dir.File("zeros"), std::string(8 << 20, '\0'));
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = testing_support::ForkOrThrow();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl(kNumscan.c_str(), kNumscan.c_str(), dir.File("zeros").c_str(), "0", "1", nullptr);
    _exit(127);
  }
  close(pipe_fds[1]);
  char first[10];
  ASSERT_EQ(read(pipe_fds[0], first, sizeof first), 10);
  close(pipe_fds[0]);  // as `head -c 10` does
  int status = 0;
  bool ended = testing_support::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended && WIFEXITED(status)) << "ended by itself, not by a signal or a hang";
  EXPECT_EQ(WEXITSTATUS(status), 160);
}

TEST(FaultTest, ClosedStandardOutputLosesOnlyTheMessages) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "a\nb\n");
  RunOptions options;
  options.in_child = [] { close(1); };
  RunResult result = RunTool(dir, kEolfix, {dir.File("in"), dir.File("out")}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(dir.File("out")), "a\r\nb\r\n");
}

}  // namespace

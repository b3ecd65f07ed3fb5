// The tools started with standard handles closed: no file they open takes
// a standard number, and the closed handles, under any of their names, are
// bad handles rather than files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using plain_models::MessageLine;
using testing_support::IsTextThenReport;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

// Both paths are string macros that the build has to define; without them this does not compile.
const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;

TEST(ClosedHandlesTest, NoFileTheToolOpensTakesAStandardNumber) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "a\nb\n");
  RunOptions closed_in_and_out;
  // Each open takes the lowest free number. With 0 and 1 closed, the input would become handle 0
  // and the output handle 1, and text meant for standard output would land in the converted file.
  closed_in_and_out.in_child = [] {
    close(0);
    close(1);
  };
  RunResult both = RunTool(dir, kEolfix, {dir.File("in"), dir.File("out")}, closed_in_and_out);
  EXPECT_EQ(both.exit_status, 0);
  EXPECT_EQ(ReadFile(dir.File("out")), "a\r\nb\r\n") << "the message line stays out of it";

  RunOptions closed_in;
  closed_in.in_child = [] { close(0); };
  // The empty name stands for standard input. Only handle 0 is closed here, so the report still
  // reaches the captured output.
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
  // Each zero byte matches number 0 of length 1, so the listing has 1000 positions of ten columns,
  // about 10000 bytes.
  RunResult listing = RunTool(dir, kNumscan, {dir.File("zeros"), "0", "1"}, closed_out);
  EXPECT_EQ(listing.exit_status, 6) << "the first full hand-over fails";
  // An empty output name sends the converted data itself to handle 1, so losing it is a failure.
  // Losing only the message line is not: the first test ends with status 0.
  RunResult converted = RunTool(dir, kEolfix, {dir.File("zeros"), ""}, closed_out);
  EXPECT_EQ(converted.exit_status, 6);
}

TEST(ClosedHandlesTest, BothStandardHandlesClosedAreBadHandlesNotOneFile) {
  ScopedTempDir dir;
  RunOptions closed_in_and_out;
  closed_in_and_out.in_child = [] {
    close(0);
    close(1);
  };
  // Both names lead to closed handles. The bad handle has to be found before input and output are
  // compared, or status 6 turns into 5.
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
  // Three rows name a closed handle as output and two as input; both directions must end with
  // status 6. The first text of a row only labels a failure.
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

}  // namespace

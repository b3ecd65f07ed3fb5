// Writes that fail: a listing or usage line that cannot be written without
// a terminal, and a failed write while the tool reads a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using plain_models::MessageLine;
using testing_support::FinishWithin10s;
using testing_support::HasEnded;
using testing_support::IsTextThenReport;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::Start;
using testing_support::Started;
using testing_support::WaitUntil;
using testing_support::WriteDiffering;
using testing_support::WriteFile;

const std::string kEolfix = EOLFIX_PATH;
const std::string kPairscan = PAIRSCAN_PATH;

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

// A pipe for a tool's standard input, grown to hold `bytes`, which it
// holds already; `fds[1]` is the producer's end, which no child inherits.
void MakeInputPipe(int (&fds)[2], const std::string& bytes) {
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(bytes.size()));
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Runs the tool on the started pipe input: the producer's end is closed at
// once, or kept open until the tool has ended by itself or waits in a read,
// which would never end. `ended_while_held` says whether it ended first.
RunResult FinishOnPipe(const Started& started, int producer, bool producer_stays,
                       bool& ended_while_held) {
  if (!producer_stays) close(producer);
  // Waiting for input counts once the writer thread, if any, can no longer
  // end the wait: until then its failure may still end it.
  ended_while_held =
      WaitUntil([&] {
        return HasEnded(started.pid) || testing_support::WaitsForInputAlone(started.pid);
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

}  // namespace

// A standard input that is a file the shell shares: after a failure, a
// terminate signal or read-ahead, the tool leaves its position where it does
// on one processor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frame/stream.h"
#include "tests/test_support.h"

namespace {

using testing_support::BlockedWritingAPipe;
using testing_support::FinishWithin10s;
using testing_support::KeepToProcessors;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::Start;
using testing_support::Started;
using testing_support::Text;
using testing_support::WaitUntil;
using testing_support::WriteFile;

// The processors a tool may run on: one, or all the machine has.
enum class Processors : bool { kAll, kOne };

const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;
const std::string kPairscan = PAIRSCAN_PATH;

// A standard input given as a file shares its position with the shell:
// after the failure end, a command that reads on must find the position that
// one processor leaves, behind the block that the failure came in: not the
// pieces' start where pieces were read ahead, nor further on where a writer
// thread let the tool read ahead of the failed write.
TEST(SharedInputPositionTest, AFailureEndLeavesThePositionOfOneProcessor) {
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
    auto position_after_terminate = [&](Processors processors) {
      int shared = open(dir.File("in").c_str(), O_RDONLY);
      EXPECT_GE(shared, 0);
      RunOptions options;
      options.working_dir = dir.path();
      options.in_child = [&] {
        dup2(shared, 0);
        rlimit limit = {100 << 10, 100 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        if (processors == Processors::kOne) KeepToProcessors(1);
      };
      RunResult result = RunTool(dir, c.program, c.args, options);
      EXPECT_EQ(result.exit_status, 101) << c.program;
      const off_t position = lseek(shared, 0, SEEK_CUR);
      close(shared);
      return position;
    };
    const off_t on_one = position_after_terminate(Processors::kOne);
    EXPECT_GE(on_one, static_cast<off_t>(frame::kFileBlockSize)) << c.program;
    EXPECT_EQ(position_after_terminate(Processors::kAll), on_one) << c.program;
  }
}

// A terminate signal while the output waits ends the tool once the last
// writes have had their time; with those cut, a shared input is left where
// one processor leaves it, behind the block read before the write that
// waited, not further on where a writer thread let the tool read and hand
// over more.
TEST(SharedInputPositionTest,
     ATerminateSignalWhoseLastWritesAreCutLeavesThePositionOfOneProcessor) {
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
  struct Terminated {
    off_t position;
    std::string received;
  };
  for (const Case& c : kCases) {
    auto terminated = [&](Processors processors) {
      const bool one_processor = processors == Processors::kOne;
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
      Terminated outcome = {lseek(shared, 0, SEEK_CUR), testing_support::ReadToEnd(pipe_fds[0])};
      close(pipe_fds[0]);
      close(shared);
      return outcome;
    };
    const Terminated on_one = terminated(Processors::kOne);
    EXPECT_GE(on_one.position, static_cast<off_t>(frame::kFileBlockSize)) << c.program;
    const Terminated on_all = terminated(Processors::kAll);
    EXPECT_EQ(on_all.position, on_one.position) << c.program;
    EXPECT_TRUE(on_all.received == on_one.received) << c.program << ": " << on_all.received.size()
                                                    << " bytes against " << on_one.received.size();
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
      {"Pairscan, the second file ending amid a block's second piece",
       kPairscan,
       {"", "b_second"},
       "a"},
      {"Pairscan, the second file ending amid a block's first piece",
       kPairscan,
       {"", "b_first"},
       "a"},
      {"Numscan, a result too rich amid a block's second piece",
       kNumscan,
       {"", "1", "1"},
       "hits_second"},
      {"Numscan, a result too rich amid a block's first piece",
       kNumscan,
       {"", "1", "1"},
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

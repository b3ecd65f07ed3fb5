// An output that nobody reads, or reads slowly: a write suspended and
// resumed carries on, a normal end waits for the reader, and SIGTERM, SIGINT
// or SIGHUP end the tool in time wherever it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using plain_models::MessageLine;
using testing_support::BlockedWritingAPipe;
using testing_support::Finish;
using testing_support::FinishWithin10s;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScopedTempDir;
using testing_support::Start;
using testing_support::Started;
using testing_support::Text;
using testing_support::WaitUntil;
using testing_support::WriteDiffering;
using testing_support::WriteFile;

const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;
const std::string kPairscan = PAIRSCAN_PATH;

TEST(SuspendedWriterTest, AWriteCutShortBySuspendAndResumeCarriesOn) {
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
    // The tool fills the pipe and waits in its write; suspend and resume it
    // there.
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

// Whether a stalled tool starts with SIGALRM delivered or masked.
enum class Alarm : bool { kDelivered, kMasked };

// Starts `program` with its standard output (or error) on a pipe that
// nobody reads, and waits until it is blocked writing there.
// With Alarm::kMasked, it starts with SIGALRM masked, as a parent may hand
// over (a job runner that keeps the alarm for itself, say).
Started StartStalled(const ScopedTempDir& dir, const std::string& program,
                     const std::vector<std::string>& args, int stalled_fd, int& keep_open,
                     Alarm sigalrm = Alarm::kDelivered) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  RunOptions options;
  options.in_child = [&] {
    dup2(pipe_fds[1], stalled_fd);
    if (sigalrm == Alarm::kDelivered) return;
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
  Alarm alarm = Alarm::kDelivered;  // masked: the timer bounding the last writes must still fire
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

class TerminateSignalTest : public ::testing::TestWithParam<StalledCase> {};

// Each case waits out the tool's deadline for its last writes, so the cases
// run as tests of their own, side by side.
TEST_P(TerminateSignalTest, EndsTheToolAlthoughNobodyReads) {
  const StalledCase& c = GetParam();
  ScopedTempDir dir;
  std::vector<std::string> args;
  for (const std::string& input : c.inputs) {
    WriteStalledInput(dir, input);
    args.push_back(dir.File(input));
  }
  args.insert(args.end(), c.rest.begin(), c.rest.end());
  int reader = -1;
  Started started = StartStalled(dir, *c.program, args, c.stalled_fd, reader, c.alarm);
  for (int i = 0; i < c.signals; ++i) kill(started.pid, SIGTERM);
  RunResult result = FinishWithin10s(started);
  close(reader);
  EXPECT_EQ(result.signal, 0) << c.what << ": hung, or died of a signal";
  EXPECT_EQ(result.exit_status, 255) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    StalledOutput, TerminateSignalTest,
    ::testing::Values(
        StalledCase{"EolfixToDevStdout", &kEolfix, {"in"}, {"/dev/stdout"}, 1, 1},
        StalledCase{"EolfixTwoSignals", &kEolfix, {"in"}, {"/dev/stdout"}, 1, 2},
        StalledCase{"EolfixToTheStandardOutput", &kEolfix, {"in"}, {""}, 1, 1},
        StalledCase{"Numscan", &kNumscan, {"in"}, {"10", "1"}, 1, 1},
        StalledCase{"PairscanWithoutATerminal", &kPairscan, {"a", "b"}, {}, 2, 1},
        StalledCase{"PairscanTwoSignals", &kPairscan, {"a", "b"}, {}, 2, 2},
        StalledCase{"EolfixToDevStdoutAlarmMasked",
                    &kEolfix,
                    {"in"},
                    {"/dev/stdout"},
                    1,
                    1,
                    Alarm::kMasked},
        StalledCase{
            "EolfixToTheStandardOutputAlarmMasked", &kEolfix, {"in"}, {""}, 1, 1, Alarm::kMasked},
        StalledCase{"PairscanWithoutATerminalAlarmMasked",
                    &kPairscan,
                    {"a", "b"},
                    {},
                    2,
                    1,
                    Alarm::kMasked}),
    [](const ::testing::TestParamInfo<StalledCase>& info) { return info.param.what; });

TEST(StalledOutputTest, ATerminateSignalWhileAWriteWaitsStillWritesAllThatWasHeld) {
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

// A terminate signal while the failure report waits for a full pipe: the
// frame's handlers are already put back there, and the tool died of the
// signal. Each signal waits out the deadline of the last writes, so each is a
// test of its own.
class StalledReportTest : public ::testing::TestWithParam<int> {};

TEST_P(StalledReportTest, ATerminateSignalWhileTheFailureReportWaitsEndsTheToolItself) {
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

}  // namespace

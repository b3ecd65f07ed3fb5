// The standard handles as the tools' files: the empty names on files, pipes
// and a socket, and other names of the standard output (/dev/stdout and its
// spellings, a standard output opened for reading only).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using plain_models::MessageLine;
using testing_support::Finish;
using testing_support::IsTextThenReport;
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
  EXPECT_EQ(result.exit_status, 100) << "a socket is not seekable, as a pipe is not";
  EXPECT_TRUE(IsTextThenReport(answer, "one\r\ntwo\r\n" + MessageLine("", ""), 100)) << answer;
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

}  // namespace

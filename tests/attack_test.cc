// Faults found by using the tools as a hostile but ordinary Unix user would:
// another name for the standard output, a break signal while a write waits,
// a suspended job killed from its shell, a listing nobody can take, control
// codes beyond the first 32 in names, and both standard handles closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/plain_models.h"
#include "tests/pty_driver.h"
#include "tests/test_support.h"

namespace {

using testing_support::Command;
using testing_support::Finish;
using testing_support::IsTextThenReport;
using testing_support::PtySession;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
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

// Two files of `size` bytes that differ at every tenth offset.
void WriteDiffering(const ScopedTempDir& dir, size_t size) {
  std::string a(size, 'a');
  std::string b = a;
  for (size_t i = 0; i < b.size(); i += 10) b[i] = 'b';
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
}

bool BlockedWritingAPipe(pid_t pid) {
  return ReadFile("/proc/" + std::to_string(pid) + "/wchan").find("pipe_write") !=
         std::string::npos;
}

// Waits at most ten seconds for the tool to end by itself; a tool that hangs
// is killed and reported as such (signal SIGKILL).
RunResult FinishWithin10s(const Started& started) {
  bool ended = WaitUntil([&] {
    siginfo_t info = {};
    return waitid(P_PID, started.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  });
  if (!ended) kill(started.pid, SIGKILL);
  return Finish(started);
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

TEST(BreakSignalTest, SigintEndsPairscanWhileItsListingWaitsForAStalledReader) {
  ScopedTempDir dir;
  WriteDiffering(dir, 4 << 20);
  for (int signals : {1, 2}) {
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
}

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
  PtySession shell("/bin/bash", {"-c", "exec /bin/bash --norc --noprofile -i >/dev/tty 2>&1"},
                   dir);
  shell.Send("PS1='$ '\n");
  shell.Send(kPairscan + " a b\n");
  ASSERT_TRUE(shell.WaitFor("(Press any key to continue)"));
  size_t stopped_at = shell.screen().size();
  shell.Send("\x1a");  // Ctrl-Z
  ASSERT_TRUE(shell.WaitFor("Stopped", stopped_at)) << shell.screen();
  size_t killed_at = shell.screen().size();
  shell.Send("kill %1; sleep 1; jobs; echo listed-$((6*7))\n");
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
    EXPECT_TRUE(IsTextThenReport(result.out, "", c.expected_status)) << c.what << ": "
                                                                     << result.out;
  }
}

// All that `program` shows on a fresh raw pseudo-terminal that is its
// controlling terminal and all three standard handles.
std::string ShownOnATerminal(const std::string& program, const std::vector<std::string>& args) {
  Command command(program, args);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    termios mode;
    tcgetattr(0, &mode);
    cfmakeraw(&mode);
    tcsetattr(0, TCSANOW, &mode);
    command.Exec();
  }
  EXPECT_GT(pid, 0) << "forkpty failed";
  std::string shown;
  char chunk[4096];
  for (ssize_t count; (count = read(master, chunk, sizeof chunk)) > 0;) {
    shown.append(chunk, static_cast<size_t>(count));
  }
  close(master);
  waitpid(pid, nullptr, 0);
  return shown;
}

// U+009B and U+009D in UTF-8 are CSI and OSC to terminals that take C1
// controls (xterm, VTE); a lone byte 0x9B is CSI to an 8-bit terminal.
TEST(NamesOnATerminalTest, NoControlCodeOfANameReachesTheTerminalRaw) {
  const std::string kControls[] = {"\xc2\x9b", "\xc2\x9d", "\x9b"};
  for (const std::string& control : kControls) {
    const std::string kName = "x" + control + "2J";
    std::string numscan = ShownOnATerminal(kNumscan, {kName, "1", "1"});
    EXPECT_EQ(numscan.find(kName), std::string::npos) << "Numscan showed: " << numscan;
    std::string eolfix = ShownOnATerminal(kEolfix, {kName, "out"});
    EXPECT_EQ(eolfix.find(kName), std::string::npos) << "Eolfix showed: " << eolfix;
  }
}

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

}  // namespace

// Signals from the terminal and the shell: a break while a read waits, a
// fatal signal at a pause, and a job suspended, killed or resumed in an
// interactive shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "tests/pty_driver.h"
#include "tests/test_support.h"

namespace {

using testing_support::BytesReadBy;
using testing_support::Finish;
using testing_support::FinishWithin10s;
using testing_support::PtySession;
using testing_support::RunResult;
using testing_support::SameMode;
using testing_support::ScopedTempDir;
using testing_support::Start;
using testing_support::Started;
using testing_support::WaitUntil;
using testing_support::WriteFile;

const std::string kPairscan = PAIRSCAN_PATH;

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

// Bash's `kill %1` on a suspended job sends SIGTERM and then SIGCONT, with the
// shell, not the job, in the terminal's foreground.
TEST(SuspendedJobTest, KillFromTheShellEndsAPairscanSuspendedAtItsPause) {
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
  size_t suspended_at = shell.screen().size();
  shell.Send("\x1a");  // Ctrl-Z
  ASSERT_TRUE(shell.WaitFor("Stopped", suspended_at)) << shell.screen();
  size_t killed_at = shell.screen().size();
  // The shell waits in `read` until the job has ended (and the shell has
  // reaped it) or is suspended again, so that `jobs` lists the job's last
  // state; a prompt in between could show one the shell has not caught up on.
  shell.Send("kill %1; echo killed-$((6*7)); read -r; jobs; echo listed-$((6*7))\n");
  ASSERT_TRUE(shell.WaitFor("killed-42", killed_at));
  ASSERT_TRUE(shell.WaitUntil([&] {
    char state = testing_support::ProcessState(job);
    return state == 0 || state == 'T';
  })) << "the job neither ended nor was suspended";
  shell.Send("\n");
  ASSERT_TRUE(shell.WaitFor("listed-42", killed_at));
  std::string after_kill = shell.screen().substr(killed_at);
  EXPECT_EQ(after_kill.find("Stopped"), std::string::npos)
      << "the job was suspended again instead of ending:\n"
      << after_kill;
  EXPECT_NE(after_kill.find("Exit 255"), std::string::npos) << after_kill;
  // A shell with a suspended job takes a second exit.
  shell.Send("kill -9 %1 2>/dev/null; wait; exit\nexit\n");
  shell.Finish();
}

// Bash puts its own mode back on the terminal when a job is suspended, and
// does not give the job's mode back on `fg`: a job suspended by SIGSTOP (not
// Ctrl-Z) must take its mode again itself when it is continued in the
// foreground.
TEST(SuspendedJobTest, APairscanSuspendedBySigstopTakesItsModeBackOnFg) {
  ScopedTempDir dir;
  WriteRuns(dir, 60);  // a second pause, where the break is sure to meet the tool
  PtySession shell("/bin/bash", {"-c", "exec /bin/bash --norc --noprofile -i >/dev/tty 2>&1"}, dir);
  shell.Send("PS1='$ '\n");
  shell.Send(kPairscan + " a b\n");
  ASSERT_TRUE(shell.WaitFor("(Press any key to continue)"));
  size_t suspended_at = shell.screen().size();
  shell.SignalForeground(SIGSTOP);
  ASSERT_TRUE(shell.WaitFor("Stopped", suspended_at)) << shell.screen();
  size_t resumed_at = shell.screen().size();
  shell.Send("fg\n");
  ASSERT_TRUE(shell.WaitFor(" a b\r\n", resumed_at));
  // The job runs on in the shell's mode until it has taken its own.
  EXPECT_TRUE(shell.WaitUntil([&] {
    return !shell.ForegroundSuspended() && (shell.Mode().c_lflag & (ICANON | ECHO)) == 0;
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

// A job started with `&` that reaches its pause in the background is
// suspended there (SIGTTIN), as any program that reads its terminal there
// does, so that `fg` resumes it: in the foreground it must show its pause
// line again and take its mode, as after Ctrl-Z.
TEST(SuspendedJobTest, APairscanThatPausesInTheBackgroundIsSuspendedUntilFg) {
  ScopedTempDir dir;
  WriteRuns(dir, 30);
  PtySession shell("/bin/bash", {"-c", "exec /bin/bash --norc --noprofile -i >/dev/tty 2>&1"}, dir);
  // The shell reports the job's suspend once it has taken note of it.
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

}  // namespace

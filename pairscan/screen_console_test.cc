#include "pairscan/screen_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/checked_steps.h"
#include "frame/console_text.h"
#include "frame/program.h"
#include "frame/signals.h"
#include "frame/sys_calls.h"
#include "frame/terminal.h"
#include "tests/test_support.h"

namespace pairscan {
namespace {

// The screen bound to one end of a socket pair, which carries both the
// screen's bytes and the keys typed; the test holds the other end.
class ScreenConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
    frame::PendingError = 0;
  }
  void TearDown() override {
    frame::g_system_calls = frame::RealSystemCalls();
    frame::g_signals.end_request = frame::kNoEndRequest;
    frame::BindConsoleText(1);
    close(ends_[0]);
    close(ends_[1]);
  }
  // What the screen has sent so far.
  std::string Shown() {
    std::string shown;
    char chunk[4096];
    for (ssize_t count; (count = recv(ends_[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
      shown.append(chunk, static_cast<size_t>(count));
    }
    return shown;
  }
  int ends_[2];
};

TEST_F(ScreenConsoleTest, AScreenWithAKeyboardShowsEveryGroupAtOnceInGlyphs) {
  BindScreen(ends_[0], Keyboard::kPresent);
  EXPECT_TRUE(HasKeyboard());
  frame::WriteText("Pos 2:");
  frame::EndWrite();
  EXPECT_EQ(Shown(), "Pos 2:");
  frame::WriteText(
      " 67\x10"
      "88");
  frame::EndLine();
  EXPECT_EQ(Shown(), " 67\u25BA88\r\n");
}

void ShowPrompt() { frame::WriteLine("?"); }

TEST_F(ScreenConsoleTest, AKeyIsTakenWholeAndTypedKeysWaitTheirTurn) {
  BindScreen(ends_[0], Keyboard::kPresent);
  const std::string kKeys = "\x1b[15~k\xc3\xa9";  // F5, k, a two-byte letter
  ASSERT_EQ(write(ends_[1], kKeys.data(), kKeys.size()), static_cast<ssize_t>(kKeys.size()));
  WaitKey(ShowPrompt);
  char rest[16];
  ASSERT_EQ(recv(ends_[0], rest, 1, MSG_PEEK), 1);
  EXPECT_EQ(rest[0], 'k') << "the whole escape sequence was one key";
  WaitKey(ShowPrompt);
  WaitKey(ShowPrompt);
  EXPECT_EQ(recv(ends_[0], rest, sizeof rest, MSG_DONTWAIT), -1) << "the letter was one key";
  EXPECT_EQ(Shown(), "?\r\n?\r\n?\r\n") << "each wait shows its prompt";
}

// The terminal's output mode as the fake calls below keep it, and the
// output modes put.
tcflag_t g_output_mode = 0;
std::vector<tcflag_t> g_output_modes_put;

int FakeTcgetattr(int, termios* mode) {
  *mode = {};
  mode->c_oflag = g_output_mode;
  return 0;
}

int RecordingTcsetattr(int, int, const termios* mode) {
  g_output_mode = mode->c_oflag;
  g_output_modes_put.push_back(mode->c_oflag);
  return 0;
}

TEST_F(ScreenConsoleTest, TheTerminalShowsTheBytesAsTheyAreWhateverItsOutputProcessing) {
  struct Case {
    tcflag_t output_mode;
    std::string text;
    std::string sent;
    std::vector<tcflag_t> modes_put;  // empty: the user's mode stands
  };
  const Case kCases[] = {
      {0, "ab\r\n", "ab\r\n", {}},
      {OPOST | ONLRET, "ab\r\n", "ab\r\n", {}},
      // The terminal puts a CR before each LF itself.
      {OPOST | ONLCR, "a\rb\r\n\r\r\n", "a\rb\n\r\n", {}},
      // An LF after no CR, which ONLCR would make CR LF.
      {OPOST | ONLCR, "a\nb\r\n", "a\nb\r\n", {ONLCR, OPOST | ONLCR}},
      {OPOST | OCRNL, "ab\r\n", "ab\r\n", {OCRNL, OPOST | OCRNL}},
      {OPOST | ONLCR | OLCUC, "ab\r\n", "ab\r\n", {ONLCR | OLCUC, OPOST | ONLCR | OLCUC}},
  };
  frame::g_system_calls.tcgetattr = FakeTcgetattr;
  frame::g_system_calls.tcsetattr = RecordingTcsetattr;
  frame::g_system_calls.tcgetpgrp = [](int) { return pid_t{42}; };
  frame::g_system_calls.getpgrp = [] { return pid_t{42}; };
  BindScreen(ends_[0], Keyboard::kPresent);
  frame::g_terminal.terminal = ends_[0];
  for (const Case& c : kCases) {
    g_output_mode = c.output_mode;
    g_output_modes_put.clear();
    frame::WriteText(c.text);
    frame::EndWrite();
    EXPECT_EQ(Shown(), c.sent) << c.output_mode;
    EXPECT_EQ(g_output_modes_put, c.modes_put) << c.output_mode;
  }
  frame::g_terminal.terminal = -1;
}

TEST_F(ScreenConsoleTest, TheKeyReadingModeIsInForceBeforeThePromptShows) {
  frame::g_system_calls.tcgetattr = FakeTcgetattr;
  frame::g_system_calls.tcsetattr = RecordingTcsetattr;
  frame::g_system_calls.tcgetpgrp = [](int) { return pid_t{42}; };
  frame::g_system_calls.getpgrp = [] { return pid_t{42}; };
  g_output_mode = OPOST | ONLCR;  // the user's
  g_output_modes_put.clear();
  BindScreen(ends_[0], Keyboard::kPresent);
  frame::g_terminal.terminal = ends_[0];
  ASSERT_EQ(write(ends_[1], "k", 1), 1);
  static std::vector<tcflag_t> modes_at_prompt;
  modes_at_prompt.clear();
  WaitKey([] {
    modes_at_prompt = g_output_modes_put;
    ShowPrompt();
  });
  EXPECT_EQ(modes_at_prompt, std::vector<tcflag_t>{ONLCR}) << "a key pressed then is not echoed";
  EXPECT_EQ(g_output_modes_put, (std::vector<tcflag_t>{ONLCR, OPOST | ONLCR}))
      << "given back after the wait, as the screen holds no mode for the run";
  EXPECT_EQ(Shown(), "?\r\n");
  frame::g_terminal.terminal = -1;
  g_output_mode = 0;
}

// A resume (Ctrl-Z and fg) that comes after the wait last looked for one,
// just before it begins to wait, still shows the prompt again.
TEST_F(ScreenConsoleTest, AResumeJustBeforeTheWaitShowsThePromptAgain) {
  struct sigaction counts_resumes = {};
  counts_resumes.sa_handler = [](int) { frame::g_signals.resumes = frame::g_signals.resumes + 1; };
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGCONT, &counts_resumes, &old), 0);
  frame::g_system_calls.tcgetattr = FakeTcgetattr;
  frame::g_system_calls.tcsetattr = RecordingTcsetattr;
  frame::g_system_calls.tcgetpgrp = [](int) { return pid_t{42}; };
  frame::g_system_calls.getpgrp = [] { return pid_t{42}; };
  // The first wait for the key is resumed as it begins; the key comes in
  // the next.
  static int keyboard;
  static int waits;
  keyboard = ends_[1];
  waits = 0;
  frame::g_system_calls.ppoll = [](pollfd* fds, nfds_t count, const timespec* timeout,
                                   const sigset_t* mask) {
    // The waits for room to show the prompt are not the key's.
    if ((fds[0].events & POLLIN) == 0) return ppoll(fds, count, timeout, mask);
    if (++waits == 1) {
      raise(SIGCONT);
      // The resume ends this wait at once; the bound only keeps a resume
      // let in before the wait from hanging the test.
      const timespec kBound = {5, 0};
      return ppoll(fds, count, &kBound, mask);
    }
    if (write(keyboard, "k", 1) != 1) return -1;
    return ppoll(fds, count, timeout, mask);
  };
  BindScreen(ends_[0], Keyboard::kPresent);
  frame::g_terminal.terminal = ends_[0];
  WaitKey(ShowPrompt);
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(Shown(), "?\r\n?\r\n");
  frame::g_terminal.terminal = -1;
  frame::g_terminal.mode_taken = 0;
  sigaction(SIGCONT, &old, nullptr);
}

// A wait begun in the background reads at once, which suspends the tool
// there; here `fg` comes before the read can suspend it, and the shell has
// taken the keys typed. No resume comes, yet the prompt shows again under
// the tool's mode.
TEST_F(ScreenConsoleTest, AWaitBroughtToTheForegroundWithoutAResumeShowsThePromptAgain) {
  frame::g_system_calls.tcgetattr = FakeTcgetattr;
  frame::g_system_calls.tcsetattr = RecordingTcsetattr;
  static pid_t foreground;
  static int keyboard;
  static int reads;
  foreground = 7;  // the shell's
  keyboard = ends_[1];
  reads = 0;
  frame::g_system_calls.tcgetpgrp = [](int) { return foreground; };
  frame::g_system_calls.getpgrp = [] { return pid_t{42}; };
  frame::g_system_calls.read = [](int fd, void* buffer, size_t count) {
    if (++reads == 1) {
      foreground = 42;
      errno = EAGAIN;
      return ssize_t{-1};
    }
    return read(fd, buffer, count);
  };
  frame::g_system_calls.ppoll = [](pollfd* fds, nfds_t count, const timespec* timeout,
                                   const sigset_t* mask) {
    if (write(keyboard, "k", 1) != 1) return -1;
    return ppoll(fds, count, timeout, mask);
  };
  g_output_modes_put.clear();
  BindScreen(ends_[0], Keyboard::kPresent);
  frame::g_terminal.terminal = ends_[0];
  WaitKey(ShowPrompt);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(Shown(), "?\r\n?\r\n");
  EXPECT_FALSE(g_output_modes_put.empty()) << "the wait went on in the shell's mode";
  frame::g_terminal.terminal = -1;
  frame::g_terminal.mode_taken = 0;
}

TEST_F(ScreenConsoleTest, AFileBehindTheScreenGetsWholePiecesAndTheRestAtTheEnd) {
  int file = testing_support::NamelessFile();
  ASSERT_GE(file, 0);
  BindScreen(file, Keyboard::kAbsent);
  EXPECT_FALSE(HasKeyboard());
  WaitKey(ShowPrompt);  // returns at once, showing nothing
  std::string expected;
  for (size_t i = 0; i < kGatherSize / 3; ++i) {
    frame::WriteText("line \x01\r\n");
    expected += "line \u263A\r\n";
  }
  // The full blocks go out on the stream's writer thread.
  auto size = [&] {
    struct stat info;
    return fstat(file, &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  };
  EXPECT_TRUE(testing_support::WaitUntil([&] { return size() > 2 * kGatherSize; }))
      << "full blocks went out";
  EXPECT_LT(size(), expected.size()) << "the rest waits for the end";
  frame::ConsoleText.Close();
  EXPECT_TRUE(testing_support::ContentOf(file) == expected);
  close(file);
}

TEST_F(ScreenConsoleTest, ABreakShowsTheHeldTextThenTheBreakAndEnds) {
  BindScreen(ends_[0], Keyboard::kAbsent);
  EXPECT_EXIT(
      {
        frame::WriteText("held");
        frame::RecordEndRequest(frame::kBreak);
        frame::ActOnBreak();
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(Shown(), "held^C\r\n");
}

}  // namespace
}  // namespace pairscan

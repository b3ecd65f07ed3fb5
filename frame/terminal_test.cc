#include "frame/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "frame/signals.h"
#include "frame/sys_calls.h"

namespace frame {
namespace {

// What the fake calls below saw, in order.
std::vector<std::string> g_calls;
void (*g_handlers[NSIG])(int) = {};
pid_t g_group = 42;            // this process's process group; the terminal's is 42
termios g_terminal_mode = {};  // the mode that the fake terminal keeps

int FakeTcgetattr(int, termios* mode) {
  *mode = g_terminal_mode;
  return 0;
}

int RecordingTcsetattr(int fd, int, const termios* mode) {
  g_calls.push_back("mode " + std::to_string(fd) + " " + std::to_string(mode->c_lflag));
  g_terminal_mode = *mode;
  return 0;
}

int RecordingSigaction(int signal_number, const SignalAction* action, SignalAction* old) {
  if (old != nullptr) {
    *old = {};
    old->sa_handler = SIG_DFL;
  }
  if (action != nullptr) {
    g_handlers[signal_number] = action->sa_handler;
    if (action->sa_handler == SIG_DFL)
      g_calls.push_back("default " + std::to_string(signal_number));
  }
  return 0;
}

int RecordingRaise(int signal_number) {
  g_calls.push_back("raise " + std::to_string(signal_number));
  return 0;
}

// The tool's mode: local flags 22.
void ToolsMode(termios& mode) { mode.c_lflag = 22; }

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    std::fill(std::begin(g_handlers), std::end(g_handlers), nullptr);
    g_system_calls.tcgetattr = FakeTcgetattr;
    g_system_calls.tcsetattr = RecordingTcsetattr;
    g_system_calls.sigaction = RecordingSigaction;
    g_system_calls.raise = RecordingRaise;
    g_system_calls.tcgetpgrp = [](int) { return pid_t{42}; };
    g_system_calls.getpgrp = [] { return g_group; };
    g_group = 42;
    g_terminal_mode = {};
    g_terminal_mode.c_lflag = 11;  // the user's mode
  }
  // Terminal 7 used, and the tool's mode taken on it.
  static void TakeOnTestTerminal() {
    UseTerminal(7);
    EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    // The record holds an atomic, so it is made anew in place.
    g_signals.~SignalRecord();
    new (&g_signals) SignalRecord;
    g_terminal = TerminalRecord();
  }
};

TEST_F(TerminalTest, UsingTheTerminalChangesNoModeUntilOneIsTakenAndGivenBack) {
  UseTerminal(7);
  EXPECT_EQ(g_calls, std::vector<std::string>{});
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  EXPECT_TRUE(TakeTerminalMode(ToolsMode)) << "taken already";
  GiveTerminalModeBack();
  GiveTerminalModeBack();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 22", "mode 7 11"}));
  g_calls.clear();
  g_terminal_mode.c_lflag = 22;
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  GiveTerminalModeBack();
  EXPECT_EQ(g_calls, std::vector<std::string>{}) << "the mode needed no change";
}

TEST_F(TerminalTest, AModeThatAnotherProgramPutIsNeitherOverwrittenNorGivenBackLater) {
  TakeOnTestTerminal();
  g_terminal_mode.c_lflag = 33;  // a pager's, which took the tool's mode for its own
  g_calls.clear();
  GiveTerminalModeBack();
  EXPECT_EQ(g_calls, std::vector<std::string>{}) << "the pager's mode stands";
  PutBackJobControl();
  for (const std::string& call : g_calls) {
    EXPECT_EQ(call.rfind("mode", 0), std::string::npos) << "no mode was taken to give back";
  }
  g_calls.clear();
  UseTerminal(7);
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  g_terminal_mode.c_lflag = 44;  // the shell's, put while the tool was suspended
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  GiveTerminalModeBack();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 22", "mode 7 22", "mode 7 44"}))
      << "the mode found last is given back";
}

TEST_F(TerminalTest, AModeThatTheShellPutWhileTheToolWasSuspendedAmidItsTakeIsTakenAgain) {
  UseTerminal(7);
  // The tool is suspended just after it has put its mode; the shell puts its
  // own, and the tool is continued before it reads the mode back.
  g_system_calls.tcsetattr = [](int fd, int when, const termios* mode) {
    RecordingTcsetattr(fd, when, mode);
    g_terminal_mode.c_lflag = 11;
    kill(getpid(), SIGCONT);  // masked until the take is done
    return 0;
  };
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  g_system_calls.tcsetattr = RecordingTcsetattr;
  // Resumed: the take that follows a resume finds the shell's mode.
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  EXPECT_EQ(g_terminal_mode.c_lflag, 22u) << "the tool's mode is in force again";
  GiveTerminalModeBack();
  EXPECT_EQ(g_terminal_mode.c_lflag, 11u) << "the shell's mode is given back";
}

TEST_F(TerminalTest, FatalSignalPutsTheTerminalBackAndDiesOfTheSameSignal) {
  TakeOnTestTerminal();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 22"}));
  for (int signal_number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF}) {
    EXPECT_TRUE(TakeTerminalMode(ToolsMode));  // each as if it were the first
    g_calls.clear();
    ASSERT_NE(g_handlers[signal_number], nullptr) << signal_number;
    g_handlers[signal_number](signal_number);
    std::string number = std::to_string(signal_number);
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number}))
        << "signal " << signal_number;
  }
  EXPECT_EQ(g_handlers[SIGCHLD], nullptr) << "a signal that ends nothing is left alone";
  EXPECT_EQ(g_handlers[SIGWINCH], nullptr);
}

TEST_F(TerminalTest, SuspendGivesTheModeBackWhileSuspendedAndLeavesTheNextTakeToTheTool) {
  TakeOnTestTerminal();
  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  std::string number = std::to_string(SIGTSTP);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number}));
  g_handlers[SIGCONT](SIGCONT);
  EXPECT_EQ(g_signals.resumes, 1) << "the resume is recorded";
  EXPECT_EQ(g_calls.size(), 3u) << "and nothing else done in the handler";
  g_calls.clear();
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  EXPECT_EQ(g_calls, std::vector<std::string>{"mode 7 22"});
  g_calls.clear();
  PutBackJobControl();
  auto saved_back = std::find(g_calls.begin(), g_calls.end(), "mode 7 11");
  ASSERT_NE(saved_back, g_calls.end()) << "the ending sequence puts the mode found back";
  EXPECT_LT(std::find(g_calls.begin(), g_calls.end(), "default " + number), saved_back)
      << "after Ctrl-Z has lost its handler";
}

TEST_F(TerminalTest, AJobInTheBackgroundLeavesTheTerminalToTheShell) {
  TakeOnTestTerminal();
  g_group = 41;  // the shell keeps the terminal, as after `bg` or `kill %1`
  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  std::string number = std::to_string(SIGTSTP);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number}));
  g_calls.clear();
  EXPECT_FALSE(TakeTerminalMode(ToolsMode));
  PutBackJobControl();
  for (const std::string& call : g_calls) {
    EXPECT_EQ(call.rfind("mode", 0), std::string::npos) << "the mode found stands already";
  }
  g_calls.clear();
  g_group = 42;
  UseTerminal(7);
  EXPECT_TRUE(TakeTerminalMode(ToolsMode)) << "brought to the foreground";
  EXPECT_EQ(g_calls, std::vector<std::string>{"mode 7 22"});
}

TEST_F(TerminalTest, AHeldModeIsTakenAgainAtEveryResumeInTheForegroundUntilTheEnd) {
  UseTerminal(7);
  g_group = 41;  // started in the background
  KeepTerminalMode(ToolsMode);
  EXPECT_EQ(g_calls, std::vector<std::string>{});
  g_group = 42;  // brought to the foreground without a suspend
  RetakeKeptTerminalMode();
  RetakeKeptTerminalMode();
  EXPECT_EQ(g_calls, std::vector<std::string>{"mode 7 22"}) << "taken once, then in force";

  std::string number = std::to_string(SIGTSTP);
  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  g_terminal_mode.c_lflag = 44;  // the shell's, put while the tool was suspended
  g_handlers[SIGCONT](SIGCONT);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number,
                                               "mode 7 22"}))
      << "the resume in the foreground takes the mode again at once";

  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  g_group = 41;  // resumed in the background, as by `bg`
  g_handlers[SIGCONT](SIGCONT);
  RetakeKeptTerminalMode();
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"mode 7 44", "default " + number, "raise " + number}))
      << "the shell's mode stands";

  g_group = 42;
  RetakeKeptTerminalMode();
  g_calls.clear();
  PutBackJobControl();
  EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "mode 7 44"), g_calls.end())
      << "the mode found is given back at the end";
  g_calls.clear();
  RetakeKeptTerminalMode();
  EXPECT_EQ(g_calls, std::vector<std::string>{}) << "the kept mode ends with the run";
}

}  // namespace
}  // namespace frame

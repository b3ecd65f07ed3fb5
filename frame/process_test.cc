#include "frame/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "frame/sys_calls.h"

namespace frame {
namespace {

// What the fake calls below saw, in order.
std::vector<std::string> g_calls;
void (*g_handlers[NSIG])(int) = {};
pid_t g_group = 42;  // this process's group; the terminal's is 42

int RecordingTcsetattr(int fd, int, const termios* mode) {
  g_calls.push_back("mode " + std::to_string(fd) + " " + std::to_string(mode->c_lflag));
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

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    std::fill(std::begin(g_handlers), std::end(g_handlers), nullptr);
    g_system_calls.tcsetattr = RecordingTcsetattr;
    g_system_calls.sigaction = RecordingSigaction;
    g_system_calls.raise = RecordingRaise;
    g_system_calls.tcgetpgrp = [](int) { return pid_t{42}; };
    g_system_calls.getpgrp = [] { return g_group; };
    g_group = 42;
  }
  // Terminal 7 held: its saved mode has local flags 11, the working one 22.
  static void HoldTestTerminal() {
    termios saved = {};
    saved.c_lflag = 11;
    termios working = {};
    working.c_lflag = 22;
    HoldTerminal(7, saved, working);
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    // The record holds an atomic, so it is made anew in place.
    g_process.~ProcessRecord();
    new (&g_process) ProcessRecord;
  }
};

TEST_F(ProcessTest, FatalSignalPutsTheTerminalBackAndDiesOfTheSameSignal) {
  HoldTestTerminal();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 22"}));
  for (int signal_number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF}) {
    g_calls.clear();
    g_process.terminal_working = true;  // each as if it were the first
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

TEST_F(ProcessTest, SuspendGivesTheSavedModeWhileStoppedAndTheWorkingModeAfter) {
  HoldTestTerminal();
  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  std::string number = std::to_string(SIGTSTP);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number,
                                               "mode 7 22"}));
  g_calls.clear();
  PutBackProcess();
  auto saved_back = std::find(g_calls.begin(), g_calls.end(), "mode 7 11");
  ASSERT_NE(saved_back, g_calls.end()) << "the ending sequence puts the saved mode back";
  EXPECT_LT(std::find(g_calls.begin(), g_calls.end(), "default " + number), saved_back)
      << "after Ctrl-Z has lost its handler, which would take the tool's mode again";
}

TEST_F(ProcessTest, AJobResumedInTheBackgroundLeavesTheTerminalToTheShell) {
  HoldTestTerminal();
  g_group = 41;  // the shell keeps the terminal, as after `bg` or `kill %1`
  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  std::string number = std::to_string(SIGTSTP);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number}));
  g_calls.clear();
  g_group = 42;
  g_handlers[SIGCONT](SIGCONT);
  EXPECT_EQ(g_calls, std::vector<std::string>{"mode 7 22"}) << "brought to the foreground";
}

TEST_F(ProcessTest, AnEndInTheBackgroundAfterASuspendChangesNoMode) {
  HoldTestTerminal();
  g_group = 41;
  g_handlers[SIGTSTP](SIGTSTP);
  g_calls.clear();
  PutBackProcess();
  for (const std::string& call : g_calls) {
    EXPECT_EQ(call.rfind("mode", 0), std::string::npos) << "the saved mode stands already";
  }
}

TEST(StandardHandlesTest, ClosedHandlesAreTakenAndStillActClosed) {
  EXPECT_EXIT(
      {
        close(0);
        close(1);
        close(2);
        TakeProcess();
        bool taken = (fcntl(0, F_GETFL) & O_PATH) != 0 && (fcntl(1, F_GETFL) & O_PATH) != 0 &&
                     (fcntl(2, F_GETFL) & O_PATH) != 0;
        int next = open("/dev/null", O_RDONLY);
        char byte;
        bool closed =
            read(0, &byte, 1) == -1 && errno == EBADF && write(1, "x", 1) == -1 && errno == EBADF;
        _exit(taken && next > 2 && closed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace frame

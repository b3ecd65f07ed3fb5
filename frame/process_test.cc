/*
 * Checks how the process takes and gives back terminal modes, reacts to signals, guards the
 * standard handles, starts threads and counts its processors. Most tests replace entries of
 * g_system_calls with fakes that log to g_calls or serve data from globals, then compare the log,
 * whose order is part of what is checked. Handlers are fetched from g_handlers and called as plain
 * functions, so no fatal signal is really raised. Tests outside the ProcessTest fixture put back
 * by hand the globals they change.
 */
#include "frame/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/sys_calls.h"

namespace frame {
namespace {

// What the fake calls below saw, in order.
std::vector<std::string> g_calls;
// The handler last set for each signal; null where none was set since SetUp.
void (*g_handlers[NSIG])(int) = {};
pid_t g_group = 42;            // this process's group; the terminal's is 42
termios g_terminal_mode = {};  // the mode that the fake terminal keeps

int FakeTcgetattr(int, termios* mode) {
  *mode = g_terminal_mode;
  return 0;
}

// Logs the terminal and the local flags alone, which is enough to tell modes apart as the tests
// vary nothing else: "mode 7 22" is the tool's mode put on terminal 7.
int RecordingTcsetattr(int fd, int, const termios* mode) {
  g_calls.push_back("mode " + std::to_string(fd) + " " + std::to_string(mode->c_lflag));
  g_terminal_mode = *mode;
  return 0;
}

// Reports SIG_DFL as the old disposition whatever was set before, so no signal looks ignored at
// start and PutBack restores the default. Only a change to SIG_DFL is logged, which keeps the
// installing of handlers out of g_calls.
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

// Returns at once, so the code after a raise runs as if the process had been stopped and
// continued, or, for a fatal signal, had survived.
int RecordingRaise(int signal_number) {
  g_calls.push_back("raise " + std::to_string(signal_number));
  return 0;
}

// The tool's mode: local flags 22.
void ToolsMode(termios& mode) { mode.c_lflag = 22; }

class ProcessTest : public ::testing::Test {
 protected:
  // The signal mask and the pending signals are left to the real calls, which the test of a stop
  // amid a take depends on. With both groups at 42 each test starts in the foreground.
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
    // The real dispositions need no putting back, as sigaction was a fake throughout.
    g_system_calls = RealSystemCalls();
    // The record holds an atomic, so it is made anew in place.
    g_process.~ProcessRecord();
    // The member initialisers run again, so the next test finds no terminal, no mode taken or
    // held, and no signal marked as replaced.
    new (&g_process) ProcessRecord;
  }
};

TEST_F(ProcessTest, UsingTheTerminalChangesNoModeUntilOneIsTakenAndGivenBack) {
  UseTerminal(7);
  EXPECT_EQ(g_calls, std::vector<std::string>{});
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  // The terminal still keeps the mode taken, so this take writes nothing; a second write would
  // also have saved 22 as the mode to give back.
  EXPECT_TRUE(TakeTerminalMode(ToolsMode)) << "taken already";
  GiveTerminalModeBack();
  // The first call cleared mode_taken, so this one returns without a look at the terminal.
  GiveTerminalModeBack();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 22", "mode 7 11"}));
  g_calls.clear();
  // The user's mode now equals the tool's: the take succeeds without a write and leaves mode_taken
  // at 0, so there is nothing to give back.
  g_terminal_mode.c_lflag = 22;
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  GiveTerminalModeBack();
  EXPECT_EQ(g_calls, std::vector<std::string>{}) << "the mode needed no change";
}

TEST_F(ProcessTest, AModeThatAnotherProgramPutIsNeitherOverwrittenNorGivenBackLater) {
  TakeOnTestTerminal();
  g_terminal_mode.c_lflag = 33;  // a pager's, which took the tool's mode for its own
  g_calls.clear();
  // The terminal shows 33 where the record has 22 as taken, so the saved 11 is dropped and not
  // written.
  GiveTerminalModeBack();
  EXPECT_EQ(g_calls, std::vector<std::string>{}) << "the pager's mode stands";
  PutBackProcess();
  // The log is not empty here, as putting the dispositions back adds "default" entries; rfind from
  // position 0 matches only at the start of an entry.
  for (const std::string& call : g_calls) {
    EXPECT_EQ(call.rfind("mode", 0), std::string::npos) << "no mode was taken to give back";
  }
  g_calls.clear();
  UseTerminal(7);
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  g_terminal_mode.c_lflag = 44;  // the shell's, put while the tool was stopped
  // The terminal no longer keeps the 22 taken before, so the take starts over and saves 44 in
  // place of 33. That is why the log ends with "mode 7 44".
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  GiveTerminalModeBack();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 22", "mode 7 22", "mode 7 44"}))
      << "the mode found last is given back";
}

TEST_F(ProcessTest, AModeThatTheShellPutWhileTheToolWasStoppedAmidItsTakeIsTakenAgain) {
  UseTerminal(7);
  // The tool is stopped just after it has put its mode; the shell puts its
  // own, and the tool is continued before it reads the mode back.
  g_system_calls.tcsetattr = [](int fd, int when, const termios* mode) {
    RecordingTcsetattr(fd, when, mode);
    g_terminal_mode.c_lflag = 11;
    // Every signal is blocked during a take, so the SIGCONT stays pending and sigpending shows it.
    // The take then records the 22 it asked for as the mode taken, not the 11 it reads back. With
    // 11 on record, the next take would find the terminal unchanged and wrongly count the mode as
    // in force.
    kill(getpid(), SIGCONT);  // held until the take is done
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

TEST_F(ProcessTest, FatalSignalPutsTheTerminalBackAndDiesOfTheSameSignal) {
  TakeOnTestTerminal();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 22"}));
  // SIGALRM counts among the fatal signals here because StartAlarm has not put its own handler in
  // place.
  for (int signal_number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF}) {
    EXPECT_TRUE(TakeTerminalMode(ToolsMode));  // each as if it were the first
    g_calls.clear();
    ASSERT_NE(g_handlers[signal_number], nullptr) << signal_number;
    g_handlers[signal_number](signal_number);
    std::string number = std::to_string(signal_number);
    // The mode has to come first: once the signal is raised with its default action, nothing more
    // would run in a real process.
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number}))
        << "signal " << signal_number;
  }
  EXPECT_EQ(g_handlers[SIGCHLD], nullptr) << "a signal that ends nothing is left alone";
  EXPECT_EQ(g_handlers[SIGWINCH], nullptr);
}

TEST_F(ProcessTest, SuspendGivesTheModeBackWhileStoppedAndLeavesTheNextTakeToTheTool) {
  TakeOnTestTerminal();
  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  std::string number = std::to_string(SIGTSTP);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number}));
  // No mode is held, so the handler only counts the resume. With HoldTerminalMode in use it would
  // take the mode at once, as a later test shows.
  g_handlers[SIGCONT](SIGCONT);
  EXPECT_EQ(g_process.resumes, 1) << "the resume is recorded";
  EXPECT_EQ(g_calls.size(), 3u) << "and nothing else done in the handler";
  g_calls.clear();
  EXPECT_TRUE(TakeTerminalMode(ToolsMode));
  EXPECT_EQ(g_calls, std::vector<std::string>{"mode 7 22"});
  g_calls.clear();
  PutBackProcess();
  auto saved_back = std::find(g_calls.begin(), g_calls.end(), "mode 7 11");
  ASSERT_NE(saved_back, g_calls.end()) << "the ending sequence puts the mode found back";
  // Were the mode given back first, a Ctrl-Z or a resume in between could still run a handler that
  // acts on the terminal.
  EXPECT_LT(std::find(g_calls.begin(), g_calls.end(), "default " + number), saved_back)
      << "after Ctrl-Z has lost its handler";
}

TEST_F(ProcessTest, AJobInTheBackgroundLeavesTheTerminalToTheShell) {
  TakeOnTestTerminal();
  g_group = 41;  // the shell keeps the terminal, as after `bg` or `kill %1`
  g_calls.clear();
  // Giving a mode back does not ask who owns the terminal, unlike taking one, so 11 is written
  // although the group is now 41.
  g_handlers[SIGTSTP](SIGTSTP);
  std::string number = std::to_string(SIGTSTP);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number}));
  g_calls.clear();
  EXPECT_FALSE(TakeTerminalMode(ToolsMode));
  PutBackProcess();
  for (const std::string& call : g_calls) {
    EXPECT_EQ(call.rfind("mode", 0), std::string::npos) << "the mode found stands already";
  }
  g_calls.clear();
  g_group = 42;
  // PutBackProcess has removed the handlers, so they are installed once more.
  UseTerminal(7);
  EXPECT_TRUE(TakeTerminalMode(ToolsMode)) << "brought to the foreground";
  EXPECT_EQ(g_calls, std::vector<std::string>{"mode 7 22"});
}

TEST_F(ProcessTest, AHeldModeIsTakenAgainAtEveryResumeInTheForegroundUntilTheEnd) {
  UseTerminal(7);
  g_group = 41;  // started in the background
  // The take fails in the background, but the hold is recorded all the same, which is what lets
  // RetakeHeldTerminalMode succeed later.
  HoldTerminalMode(ToolsMode);
  EXPECT_EQ(g_calls, std::vector<std::string>{});
  g_group = 42;  // brought to the foreground without a stop
  RetakeHeldTerminalMode();
  RetakeHeldTerminalMode();
  EXPECT_EQ(g_calls, std::vector<std::string>{"mode 7 22"}) << "taken once, then in force";

  std::string number = std::to_string(SIGTSTP);
  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  g_terminal_mode.c_lflag = 44;  // the shell's, put while the tool was stopped
  // The handler finds the shell's 44, saves it and puts 22, so 44 replaces 11 as the mode to give
  // back from here on.
  g_handlers[SIGCONT](SIGCONT);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mode 7 11", "default " + number, "raise " + number,
                                               "mode 7 22"}))
      << "the resume in the foreground takes the mode again at once";

  g_calls.clear();
  g_handlers[SIGTSTP](SIGTSTP);
  g_group = 41;  // resumed in the background, as by `bg`
  g_handlers[SIGCONT](SIGCONT);
  // With no mode in force this does try a take, which fails because the group does not own the
  // terminal.
  RetakeHeldTerminalMode();
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"mode 7 44", "default " + number, "raise " + number}))
      << "the shell's mode stands";

  g_group = 42;
  RetakeHeldTerminalMode();
  g_calls.clear();
  PutBackProcess();
  EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "mode 7 44"), g_calls.end())
      << "the mode found is given back at the end";
  g_calls.clear();
  RetakeHeldTerminalMode();
  EXPECT_EQ(g_calls, std::vector<std::string>{}) << "the hold ends with the run";
}

TEST(StandardHandlesTest, ClosedHandlesAreTakenAndStillActClosed) {
  // The handles are closed in a child process, so the test's own output survives. The child exits
  // with 0 only if each number from 0 to 2 is held by a path-only descriptor, the next file opened
  // gets a number above 2, and reading 0 and writing 1 both fail with EBADF.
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

// What a signal-blocked thread was given, and what it found itself to have.
size_t g_stack_asked = 0;
// Written by the thread and read only after pthread_join, so it needs no lock.
bool g_every_signal_blocked = false;

// Starts a real thread after noting the size. Without attributes the size stays 0, which fails the
// test's comparison.
int SizeRecordingPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes,
                               void* (*run)(void*), void* argument) {
  g_stack_asked = 0;
  if (attributes != nullptr) pthread_attr_getstacksize(attributes, &g_stack_asked);
  return RealSystemCalls().pthread_create(thread, attributes, run, argument);
}

void* NoteSignalMask(void*) {
  sigset_t mask;
  // A null new mask changes nothing and only reads the thread's own mask, which it inherited from
  // its creator.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  g_every_signal_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                           sigismember(&mask, SIGALRM) == 1 && sigismember(&mask, SIGHUP) == 1;
  return nullptr;
}

TEST(StopRecordTest, ClearingABreakKeepsAStopSignalRecordedBeforeIt) {
  g_process.stop = kNoStop;
  RecordStopKind(kBreak);
  // The stop signal lands after the break was seen, before it is cleared.
  RecordStopKind(kStopSignal);
  // The record holds kStopSignal, so the exchange that expects kBreak fails and leaves it. A plain
  // store of kNoStop would lose the stop.
  EXPECT_FALSE(ClearBreak());
  EXPECT_EQ(g_process.stop.load(), kStopSignal);
  g_process.stop = kNoStop;
  RecordStopKind(kBreak);
  EXPECT_TRUE(ClearBreak());
  EXPECT_EQ(g_process.stop.load(), kNoStop);
  // RecordStopKind set a bit here that ClearBreak does not clear.
  g_checks_due = 0;
}

TEST(SignalBlockedThreadTest, HasAStackOfItsOwnSizeAndEverySignalBlocked) {
  g_system_calls.pthread_create = SizeRecordingPthreadCreate;
  pthread_t thread;
  ASSERT_TRUE(StartSignalBlockedThread(thread, NoteSignalMask, nullptr));
  pthread_join(thread, nullptr);
  g_system_calls = RealSystemCalls();
  EXPECT_EQ(g_stack_asked, kThreadStackSize)
      << "a stack as large as the main thread's limit, whatever `ulimit -s` says";
  EXPECT_TRUE(g_every_signal_blocked);
}

// The files that the fake calls below give, by path; each read gives the
// rest of one, in pieces of three bytes so that a file takes several reads.
std::map<std::string, std::string> g_files;
// Entries stay after a close, so a descriptor's index holds for the whole case: the second file
// opened is 101.
std::vector<std::pair<std::string, size_t>> g_open_files;  // path, bytes read, by fd - 100
int g_affinity = 1;

int FakeOpen(const char* path, int, mode_t) {
  if (g_files.count(path) == 0) {
    errno = ENOENT;
    return -1;
  }
  g_open_files.emplace_back(path, 0);
  return 100 + int(g_open_files.size()) - 1;
}

// At the end of the text this gives 0, which ends the reader's loop: the 11 bytes of "max
// 100000\n" come as 3, 3, 3, 2 and then 0.
ssize_t FakeRead(int fd, void* buffer, size_t count) {
  auto& [path, done] = g_open_files.at(size_t(fd - 100));
  std::string_view rest = std::string_view(g_files[path]).substr(done);
  size_t given = std::min({count, rest.size(), size_t{3}});
  rest.copy(static_cast<char*>(buffer), given);
  done += given;
  return ssize_t(given);
}

int FakeAffinity(pid_t, size_t, cpu_set_t* processors) {
  CPU_ZERO(processors);
  for (int n = 0; n < g_affinity; ++n) CPU_SET(n, processors);
  return 0;
}

TEST(ProcessorsToRunOnTest, AreTheFewerOfTheAffinityAndTheQuotaOfTheToolsCgroups) {
  // A v1 folder is named after the whole controller list of its line, then the cgroup's path.
  const std::string v1_cpu = "/sys/fs/cgroup/cpu,cpuacct/job";
  const std::string v2 = "/sys/fs/cgroup/job/step";
  struct Case {
    const char* what;
    int affinity;
    std::map<std::string, std::string> files;
    int expected;
  };
  // A part of a processor counts as a whole one: 250000 over 100000 gives (250000 + 99999) /
  // 100000 = 3, and 1000 over 100000 gives 1. A quota of "max" or -1 reads as none, which leaves
  // the affinity. Where several lines have a quota the smallest counts, as with 3 and 5 in the
  // last case.
  const Case cases[] = {
      {"no cgroup file", 8, {}, 8},
      {"v2 without a quota",
       8,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "max 100000\n"}},
       8},
      {"v2 one processor",
       8,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "100000 100000\n"}},
       1},
      {"v2 a part rounded up",
       8,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "250000 100000\n"}},
       3},
      {"v2 quota above the affinity",
       4,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "1600000 100000\n"}},
       4},
      {"v2 cgroup without cpu.max", 8, {{"/proc/self/cgroup", "0::/job/step\n"}}, 8},
      {"one processor in the affinity, no quota read",
       1,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "max 100000\n"}},
       1},
      {"v1 two processors",
       8,
       {{"/proc/self/cgroup", "12:memory:/job\n4:cpu,cpuacct:/job\n0::/\n"},
        {v1_cpu + "/cpu.cfs_quota_us", "200000\n"},
        {v1_cpu + "/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 a small part of one",
       8,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {v1_cpu + "/cpu.cfs_quota_us", "1000\n"},
        {v1_cpu + "/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 without a quota",
       8,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {v1_cpu + "/cpu.cfs_quota_us", "-1\n"},
        {v1_cpu + "/cpu.cfs_period_us", "100000\n"}},
       8},
      {"v1 controller named cpuacct alone is not cpu",
       8,
       {{"/proc/self/cgroup", "3:cpuacct:/job\n"},
        {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       8},
      {"the fewer of v1 and v2",
       8,
       {{"/proc/self/cgroup", "4:cpu:/job\n0::/job/step\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
        {v2 + "/cpu.max", "500000 100000\n"}},
       3},
  };
  for (const Case& c : cases) {
    g_files = c.files;
    // Emptied for each case so that descriptors start at 100 again.
    g_open_files.clear();
    g_affinity = c.affinity;
    g_system_calls.open = FakeOpen;
    g_system_calls.read = FakeRead;
    g_system_calls.close = [](int) { return 0; };
    g_system_calls.sched_getaffinity = FakeAffinity;
    int processors = ProcessorsToRunOn();
    g_system_calls = RealSystemCalls();
    EXPECT_EQ(processors, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace frame

/*
 * Drives the process's signal dispositions through start-up, the use of a terminal and both steps
 * of putting back, against a fake sigaction that keeps them in a table. The single test checks
 * that table after each step, so the order of its calls matters. TearDown makes the shared records
 * anew, since the calls under test change globals.
 */
#include "frame/process_setup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <new>

#include "frame/check_reasons.h"
#include "frame/signals.h"
#include "frame/sys_calls.h"
#include "frame/terminal.h"

namespace frame {
namespace {

// The dispositions as the fake sigaction keeps them; SIGHUP is ignored from
// the start, as under nohup.
void (*g_dispositions[NSIG])(int) = {};

// The old disposition is copied out before the new one is stored, so a call that passes both gets
// the one it replaces.
int KeepingSigaction(int signal_number, const SignalAction* action, SignalAction* old) {
  if (old != nullptr) {
    *old = {};
    old->sa_handler = g_dispositions[signal_number];
  }
  if (action != nullptr) g_dispositions[signal_number] = action->sa_handler;
  return 0;
}

bool Caught(int signal_number) {
  return g_dispositions[signal_number] != SIG_DFL && g_dispositions[signal_number] != SIG_IGN;
}

class ProcessSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& disposition : g_dispositions) disposition = SIG_DFL;
    g_dispositions[SIGHUP] = SIG_IGN;
    g_system_calls.sigaction = KeepingSigaction;
    g_system_calls.fcntl = [](int, int, int) { return 0; };  // every standard handle open
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    g_signals.~SignalRecord();
    // Made anew in place, as the record holds an atomic and so cannot be assigned the way
    // g_terminal is below.
    new (&g_signals) SignalRecord;
    g_terminal = TerminalRecord();
    g_checks_due = 0;
  }
};

TEST_F(ProcessSetupTest, TerminateHandlersAndIgnoredWritesOutlastEveryOtherDisposition) {
  SetUpProcess();
  EXPECT_TRUE(Caught(SIGINT));
  EXPECT_TRUE(Caught(SIGTERM));
  EXPECT_EQ(g_dispositions[SIGHUP], SIG_IGN) << "ignored at start, so it stays ignored";
  EXPECT_EQ(g_dispositions[SIGPIPE], SIG_IGN);
  EXPECT_EQ(g_dispositions[SIGXFSZ], SIG_IGN);
  // Called straight from the table: the real disposition was never changed, so raising SIGTERM
  // would end the test.
  g_dispositions[SIGTERM](SIGTERM);
  EXPECT_EQ(g_signals.end_request.load(), kTerminate);

  UseTerminal(7);
  ASSERT_TRUE(Caught(SIGTSTP) && Caught(SIGCONT) && Caught(SIGQUIT));
  PutBackProcess();
  EXPECT_EQ(g_dispositions[SIGTSTP], SIG_DFL);
  EXPECT_EQ(g_dispositions[SIGCONT], SIG_DFL);
  EXPECT_EQ(g_dispositions[SIGQUIT], SIG_DFL);
  EXPECT_TRUE(Caught(SIGINT) && Caught(SIGTERM))
      << "a terminate signal while the failure report waits still ends only the write";
  EXPECT_EQ(g_dispositions[SIGPIPE], SIG_IGN);

  PutBackTerminateHandlers();
  EXPECT_EQ(g_dispositions[SIGINT], SIG_DFL);
  EXPECT_EQ(g_dispositions[SIGTERM], SIG_DFL);
  EXPECT_EQ(g_dispositions[SIGHUP], SIG_IGN);
  EXPECT_EQ(g_dispositions[SIGPIPE], SIG_IGN) << "ignored up to the exit";
  EXPECT_EQ(g_dispositions[SIGXFSZ], SIG_IGN);
}

}  // namespace
}  // namespace frame

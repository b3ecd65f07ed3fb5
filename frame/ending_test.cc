/*
 * Drives SysRead, SysWrite, CheckIo and EndByBreak with end requests recorded by hand, replacing
 * entries of g_system_calls so that no real signal, timer or slow device is needed. Stubs
 * installed before EXPECT_EXIT are inherited by its child, while flags and counters changed inside
 * the child are lost with it. The exit status is therefore the result: 1 for a wrong step on the
 * way, another value for the outcome reached.
 */
#include "frame/ending.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "frame/signals.h"
#include "frame/sys_calls.h"

namespace frame {
namespace {

// Each test runs the ending in a child, which it ends; the child's status
// shows what the ending decided.

int g_interruptions = 0;  // calls that fail with EINTR first
std::string g_written;

// Fails every time, so SysRead can return only by giving the call up; repeating it would never
// end.
ssize_t InterruptedRead(int, void*, size_t) {
  errno = EINTR;
  return -1;
}

ssize_t InterruptedWrite(int, const void* buffer, size_t count) {
  // Counting down lets a caller that repeats the call get through: with 3, the fourth call takes
  // the bytes.
  if (g_interruptions > 0) {
    --g_interruptions;
    errno = EINTR;
    return -1;
  }
  g_written.append(static_cast<const char*>(buffer), count);
  return static_cast<ssize_t>(count);
}

void ShowNothing() {}

class EndingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_interruptions = 0;
    g_written.clear();
    SetInterruptPolicy(GiveUpCall);
  }
  void TearDown() override {
    // The table and the policy outlive the test, so both are put back for later tests.
    g_system_calls = RealSystemCalls();
    SetInterruptPolicy(nullptr);
  }
};

TEST_F(EndingTest, ATerminateSignalGivesUpTheWaitingReadAndCheckIoEndsTheTool) {
  g_system_calls.read = InterruptedRead;
  char byte;
  // Status 0 would mean that CheckIo returned, 255 that it ended the process.
  EXPECT_EXIT(
      {
        RecordEndRequest(kTerminate);
        bool given_up = SysRead(0, &byte, 1) == -1 && errno == EINTR;
        if (!given_up) _exit(1);
        CheckIo();
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(EndingTest, ABreakActsAtTheCheckAfterTheReadOrWriteItInterrupted) {
  g_system_calls.read = InterruptedRead;
  g_system_calls.write = InterruptedWrite;
  char byte;
  EXPECT_EXIT(
      {
        UseBreakKey(ShowNothing);
        RecordEndRequest(kBreak);
        CheckIo();  // a break that interrupted nothing waits for the next output
        if (SysRead(0, &byte, 1) != -1) _exit(1);
        CheckIo();
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "");
  // With a single interruption a repeated write would succeed, so the EINTR result shows that the
  // call was given up.
  EXPECT_EXIT(
      {
        UseBreakKey(ShowNothing);
        RecordEndRequest(kBreak);
        g_interruptions = 1;
        if (SysWrite(1, "abc", 3).error != EINTR) _exit(1);
        CheckIo();
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(EndingTest, AnInterruptedWriteWithNoEndRequestRecordedIsMadeAgain) {
  g_system_calls.write = InterruptedWrite;
  // Runs in the test process itself, as nothing here should end it, which lets g_written be
  // examined afterwards.
  g_interruptions = 3;
  Written written = SysWrite(1, "abc", 3);
  EXPECT_EQ(written.taken, 3u);
  EXPECT_EQ(g_written, "abc");
}

int g_timers_set = 0;
int CountingSetitimer(int, const itimerval* value, itimerval*) {
  // Counts timers of one whole second only; no timer is really started, so none can ring during
  // the test.
  if (value->it_value.tv_sec == 1) ++g_timers_set;
  return 0;
}

// Runs inside the ending sequence: a terminate signal arrives while no call
// waits.
void WriteTwiceAfterATerminateSignal() {
  g_signals.end_request_signals = 1;
  Written first = SysWrite(1, "abc", 3);
  // Taken between the writes: 1 here and still 1 at the end shows that the second write did not
  // start the deadline afresh.
  int timers_after_first = g_timers_set;
  Written second = SysWrite(1, "def", 3);
  bool bounded_once = timers_after_first == 1 && g_timers_set == 1;
  _exit(bounded_once && first.taken == 3 && second.taken == 3 ? 7 : 1);
}

TEST_F(EndingTest, ATerminateSignalRecordedBetweenCallsStartsTheEndingsDeadlineBeforeTheNextWrite) {
  g_system_calls.setitimer = CountingSetitimer;
  g_system_calls.write = InterruptedWrite;
  EXPECT_EXIT(EndByBreak(WriteTwiceAfterATerminateSignal), ::testing::ExitedWithCode(7), "");
}

// Runs inside the ending sequence, after a terminate signal, with the
// deadline run out.
void WriteAfterTheDeadline() {
  // Set by hand, since the setitimer stub starts nothing that could ring.
  g_signals.alarm_rang = 1;
  g_interruptions = 1;
  Written written = SysWrite(1, "abc", 3);
  _exit(written.error == EINTR && WritesCut() ? 7 : 1);
}

TEST_F(EndingTest, TheEndingGivesUpItsWritesOnceTheirTimeHasRunOut) {
  g_system_calls.setitimer = CountingSetitimer;
  g_system_calls.write = InterruptedWrite;
  EXPECT_EXIT(
      {
        g_signals.end_request_signals = 1;
        EndByBreak(WriteAfterTheDeadline);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace frame

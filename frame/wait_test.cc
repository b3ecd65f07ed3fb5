#include "frame/wait.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>

#include "frame/aligned_block.h"
#include "frame/check_reasons.h"
#include "frame/ending.h"
#include "frame/process_setup.h"
#include "frame/signals.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"
#include "tests/piece_seams.h"
#include "tests/test_support.h"

namespace frame {
namespace {

// A terminate signal that lands after the tool has asked whether to give its
// wait up and just before the wait begins still ends the wait: for each wait
// on a descriptor, with nobody at the other end.
void TerminateJustBeforeTheWait() {
  SetUpProcess();  // the terminate handlers
  SetInterruptPolicy(GiveUpCall);
  g_system_calls.ppoll = [](pollfd* fds, nfds_t count, const timespec* timeout,
                            const sigset_t* mask) {
    raise(SIGTERM);
    return RealSystemCalls().ppoll(fds, count, timeout, mask);
  };
}

// Runs `wait` in a child, then CheckIo; the child's status, or -1 when it
// still waits after ten seconds (it is killed then).
int StatusAfter(void (*wait)(int ends[2])) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    TerminateJustBeforeTheWait();
    wait(ends);
    CheckIo();
    _exit(0);
  }
  close(ends[0]);
  close(ends[1]);
  int status = 0;
  const bool ended =
      testing_support::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OneWaitTest, ATerminateSignalJustBeforeEachWaitEndsIt) {
  struct Case {
    const char* what;
    void (*wait)(int ends[2]);
  };
  const Case kCases[] = {
      {"for input",
       [](int ends[2]) {
         Stream& input = *StreamOf(ends[0]);
         AlignedBlock block;
         block.Allocate(kFileBlockSize);
         input.Join(block, Transfer::kReading, Gathering::kAtOnce);
         input.SetSeekable(false);
         input.FetchBlock();
       }},
      {"for room in an output",
       [](int ends[2]) {
         const std::string kFill(1 << 20, 'f');
         fcntl(ends[1], F_SETFL, O_NONBLOCK);
         while (write(ends[1], kFill.data(), kFill.size()) > 0) {
         }
         fcntl(ends[1], F_SETFL, 0);
         Stream& output = *StreamOf(ends[1]);
         AlignedBlock block;
         block.Allocate(kFileBlockSize);
         output.Join(block, Transfer::kWriting, Gathering::kAtOnce);
         output.SendThrough("x", 1, Failures::kReported);
       }},
      {"for a writer's room",
       [](int ends[2]) {
         g_system_calls.sched_getaffinity = testing_support::FiveProcessors;
         Stream& output = *StreamOf(ends[1]);
         AlignedBlock block;
         block.Allocate(kFileBlockSize);
         output.Join(block, Transfer::kWriting, Gathering::kIntoBlocks);
         // The writer takes the first block into the pipe and waits; three
         // more fill its ring, and the fifth waits for room.
         for (int passed = 0; passed < 5 && EndRequested() == kNoEndRequest; ++passed) {
           std::span<unsigned char> room = output.FreeRoom();
           std::memset(room.data(), 'w', room.size());
           output.AddGathered(room.size());
           output.PassBlock();
         }
       }},
  };
  for (const Case& c : kCases) EXPECT_EQ(StatusAfter(c.wait), 255) << c.what;
}

// A writer's wake-up ends every wait while it is added, and its count is
// taken; removed, it ends none.
TEST(OneWaitTest, AWriterWakeUpEndsAWaitWhileItIsAdded) {
  g_checks_due = 0;  // no writer failure left over that would give the wait up
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wakeup, 0);
  AddWakeup(wakeup);
  ASSERT_EQ(eventfd_write(wakeup, 1), 0);
  // A limit only so that a lost wake-up fails rather than hangs.
  EXPECT_EQ(WaitOnce({WaitKind::kInput, ends[0], 10000}), WaitOutcome::kWoken);
  eventfd_t count;
  EXPECT_NE(eventfd_read(wakeup, &count), 0) << "the count is taken";
  RemoveWakeup(wakeup);
  ASSERT_EQ(eventfd_write(wakeup, 1), 0);
  EXPECT_EQ(WaitOnce({WaitKind::kInput, ends[0], 0}), WaitOutcome::kTimedOut);
  close(wakeup);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace frame

#include "frame/wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>

#include "frame/check_reasons.h"
#include "frame/sys_calls.h"

namespace frame {
namespace {

std::atomic<uint64_t> g_waits_ended{0};

// The writers' wake-ups; -1 in a free place.
std::array<int, kMostWakeups> g_wakeups = [] {
  std::array<int, kMostWakeups> wakeups;
  wakeups.fill(-1);
  return wakeups;
}();

}  // namespace

void AddWakeup(int fd) {
  auto free = std::find(g_wakeups.begin(), g_wakeups.end(), -1);
  assert(free != g_wakeups.end());
  *free = fd;
}

void RemoveWakeup(int fd) { std::replace(g_wakeups.begin(), g_wakeups.end(), fd, -1); }

WaitOutcome WaitOnce(const WaitRequest& wait) {
  pollfd waits[1 + kMostWakeups];
  nfds_t count = 0;
  waits[count++] = {wait.fd, wait.kind == WaitKind::kOutputRoom ? short{POLLOUT} : short{POLLIN},
                    0};
  for (const int wakeup : g_wakeups) {
    if (wakeup >= 0 && wakeup != wait.fd) waits[count++] = {wakeup, POLLIN, 0};
  }
  const Transfer transfer = wait.kind == WaitKind::kWriterRoom || wait.kind == WaitKind::kOutputRoom
                                ? Transfer::kWriting
                                : Transfer::kReading;
  // Masked from the questions to the poll, which lets them in: a signal that
  // comes between the two still ends the poll.
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  SysSigprocmask(SIG_BLOCK, &all, &before);
  sigset_t while_waiting = before;
  for (int signal_number = 1; wait.let_in != nullptr && signal_number < NSIG; ++signal_number) {
    if (sigismember(wait.let_in, signal_number) == 1) sigdelset(&while_waiting, signal_number);
  }
  // A writer sets the bit before it wakes the poll, so a failure found
  // after this question still ends the poll.
  const bool writer_failed = wait.kind != WaitKind::kWriterRoom &&
                             wait.kind != WaitKind::kOutputRoom &&
                             (g_checks_due.load() & kWriterFailed) != 0;
  WaitOutcome outcome = WaitOutcome::kGivenUp;
  if (!writer_failed && !GivesUpWaiting(transfer)) {
    // A look first, so that only a wait that sleeps counts as one.
    const timespec now = {0, 0};
    const timespec limit = {wait.timeout_ms / 1000, wait.timeout_ms % 1000 * 1000000L};
    int ready = g_system_calls.ppoll(waits, count, &now, &while_waiting);
    if (ready == 0) {
      ready = g_system_calls.ppoll(waits, count, wait.timeout_ms >= 0 ? &limit : nullptr,
                                   &while_waiting);
      if (wait.plain_path_waits) ++g_waits_ended;
    }
    if (ready < 0 && errno == EINTR) {
      // A worker's read is no read of the tool's: asked as before a wait, so
      // that a break stays due at the next output, as amid the tool's own
      // work.
      const CallState state =
          wait.kind == WaitKind::kWorkers ? CallState::kAboutToWait : CallState::kInterrupted;
      outcome = GivesUpWaiting(transfer, state) ? WaitOutcome::kGivenUp : WaitOutcome::kWoken;
    } else {
      // Bytes, the input's end or its failure: the read shows which. Every
      // wait for a writer asks for its state, not for the count, so the
      // counts may be taken here.
      outcome = ready == 0              ? WaitOutcome::kTimedOut
                : waits[0].revents != 0 ? WaitOutcome::kReady
                                        : WaitOutcome::kWoken;
      for (nfds_t i = 0; i < count; ++i) {
        eventfd_t written;
        if (waits[i].revents != 0 && (i > 0 || wait.kind == WaitKind::kWriterRoom)) {
          g_system_calls.eventfd_read(waits[i].fd, &written);
        }
      }
    }
  }
  SysSigprocmask(SIG_SETMASK, &before, nullptr);
  if (outcome == WaitOutcome::kGivenUp) errno = EINTR;
  return outcome;
}

uint64_t WaitsEnded() { return g_waits_ended.load(); }

}  // namespace frame

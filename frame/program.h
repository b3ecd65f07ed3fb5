#ifndef FRAME_PROGRAM_H_
#define FRAME_PROGRAM_H_

#include <signal.h>

#include <csignal>
#include <cstdint>

#include "frame/pending_error.h"

namespace frame {

// Where a call stands in the source, filled in by the compiler when Here()
// is a default argument: the caller's file and line.
struct CallSite {
  static constexpr CallSite Here(const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE()) {
    return {file, line};
  }
  const char* file;
  unsigned line;
};

// The place of a CheckIo call site, as the failure report shows it: a number
// of the source file, and the line. Call CheckIo at most once per line.
struct FailureLocation {
  uint16_t file;
  uint16_t line;
};

FailureLocation LocationOf(const CallSite& site);

// Set by the handler of SIGINT, SIGTERM and SIGHUP.
extern volatile std::sig_atomic_t g_stop_signal;

// Start-up: PendingError 0, the stop-signal handler installed (the old
// handlers remembered), a broken pipe or a file-size limit made into a failed
// write, and ConsoleText bound to the standard output.
void StartUp(int argc, char** argv);

[[noreturn]] void StopWithFailure(FailureLocation location);
[[noreturn]] void EndProgram(uint16_t status);

// Ends the tool with status 255 and no report when a stop signal has been
// recorded; does nothing once the ending sequence has begun.
void ActOnStopSignal();

// Returns only when no failure is pending; otherwise performs the failure
// stop with this call site's location. A recorded stop signal ends the tool
// first: a write that the signal cut short is the user's stop, not a failure.
inline void CheckIo(CallSite site = CallSite::Here()) {
  if (g_stop_signal != 0) ActOnStopSignal();
  if (PendingError != 0) StopWithFailure(LocationOf(site));
}

// Installs `handler` for the signal, remembering the old one in `old` when
// given. Calls it interrupts are not restarted, so that a read blocked on a
// pipe or terminal returns and the signal is acted on at once.
void InstallHandler(int signal_number, void (*handler)(int), struct sigaction* old = nullptr);

// A tool's own restoring step, run by the ending sequence where the frame
// puts back the signal handlers that start-up replaced.
void SetRestoreStep(void (*restore)());

}  // namespace frame

#endif  // FRAME_PROGRAM_H_

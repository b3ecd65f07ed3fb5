#ifndef FRAME_PROGRAM_H_
#define FRAME_PROGRAM_H_

#include <cstdint>

#include "frame/pending_error.h"
#include "frame/process.h"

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

// Start-up: PendingError 0, the arguments bound, the process record taken
// (frame/process.h), and ConsoleText bound to the standard output.
void StartUp(int argc, char** argv);

// The one ending sequence: the bytes held for written files and the console
// handed over, the process record put back, the failure report for a failure
// stop, and the process ended with the low 8 bits of the status. Status 0
// becomes 255 when a stop cut the last writes short.
[[noreturn]] void StopWithFailure(FailureLocation location);
[[noreturn]] void EndProgram(uint16_t status);
// The break stop: status 255, with `show_break` run where the console text
// would be handed over (it hands that over itself, first).
[[noreturn]] void EndByBreak(void (*show_break)());

// Returns only when no failure is pending; otherwise performs the failure
// stop with this call site's location. A recorded stop signal ends the tool
// first (status 255, no report): a write that the signal cut short is the
// user's stop, not a failure.
inline void CheckIo(CallSite site = CallSite::Here()) {
  if (g_process.stop == kStopSignal && !g_process.ending) EndProgram(255);
  if (PendingError != 0) StopWithFailure(LocationOf(site));
}

}  // namespace frame

#endif  // FRAME_PROGRAM_H_

#ifndef FRAME_PROCESS_SETUP_H_
#define FRAME_PROCESS_SETUP_H_

namespace frame {

// The process-wide state that start-up changes and the ending sequence puts
// back, each in its order.

// Start-up: the closed standard handles plugged (frame/standard_handles.h),
// then the terminate handlers installed (frame/signals.h).
void SetUpProcess();

// Ctrl-Z, resuming and the terminal's mode put back (frame/terminal.h),
// then every replaced disposition but those PutBackTerminateHandlers
// (frame/signals.h) puts back at the very end.
void PutBackProcess();

}  // namespace frame

#endif  // FRAME_PROCESS_SETUP_H_

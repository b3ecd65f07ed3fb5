/*
 * Orders the process-wide set-up at start-up and its undoing, job control before signals, at the
 * end.
 */
#include "frame/process_setup.h"

#include "frame/signals.h"
#include "frame/standard_handles.h"
#include "frame/terminal.h"

namespace frame {

void SetUpProcess() {
  PlugClosedStandardHandles();
  InstallTerminateHandlers();
}

void PutBackProcess() {
  PutBackJobControl();
  PutBackSignals();
}

}  // namespace frame

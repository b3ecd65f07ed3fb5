#include "frame/process_setup.h"

#include "frame/signals.h"
#include "frame/standard_handles.h"
#include "frame/terminal.h"

namespace frame {

void TakeProcess() {
  PlugClosedStandardHandles();
  InstallStopHandlers();
}

void PutBackProcess() {
  PutBackJobControl();
  PutBackSignals();
}

}  // namespace frame

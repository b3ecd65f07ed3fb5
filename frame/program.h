#ifndef FRAME_PROGRAM_H_
#define FRAME_PROGRAM_H_

#include "frame/ending.h"

namespace frame {

// Start-up: PendingError 0, the arguments bound, the process taken
// (frame/process_setup.h), the interrupt policy of frame/ending.h in force,
// and ConsoleText bound to the standard output.
void StartUp(int argc, char** argv);

}  // namespace frame

#endif  // FRAME_PROGRAM_H_

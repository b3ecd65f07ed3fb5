/*
 * Brings the program's shared state up in a fixed order, PendingError first and console text on
 * descriptor 1 last.
 */
#include "frame/program.h"

#include "frame/args.h"
#include "frame/console_text.h"
#include "frame/process_setup.h"
#include "frame/sys_calls.h"

namespace frame {

uint16_t PendingError = 0;

void StartUp(int argc, char** argv) {
  PendingError = 0;
  BindArguments(argc, argv);
  SetUpProcess();
  SetInterruptPolicy(GiveUpCall);
  BindConsoleText(1);
}

}  // namespace frame

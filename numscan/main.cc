/*
 * Gives the frame the arguments before Run, which reads them there and never returns.
 */
#include "frame/program.h"
#include "numscan/numscan.h"

int main(int argc, char** argv) {
  frame::StartUp(argc, argv);
  numscan::Run();
}

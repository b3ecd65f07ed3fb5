/*
 * Hands the arguments to the frame first, since Run reads them there and never returns.
 */
#include "frame/program.h"
#include "pairscan/pairscan.h"

int main(int argc, char** argv) {
  frame::StartUp(argc, argv);
  pairscan::Run();
}

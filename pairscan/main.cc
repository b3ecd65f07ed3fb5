#include "pairscan/pairscan.h"
#include "frame/program.h"

int main(int argc, char** argv) {
  frame::StartUp(argc, argv);
  pairscan::Run();
}

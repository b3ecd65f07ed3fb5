#ifndef PAIRSCAN_PAIRSCAN_H_
#define PAIRSCAN_PAIRSCAN_H_

namespace pairscan {

// The whole tool on the frame's arguments and the screen console; does not
// return.
[[noreturn]] void Run();

}  // namespace pairscan

#endif  // PAIRSCAN_PAIRSCAN_H_

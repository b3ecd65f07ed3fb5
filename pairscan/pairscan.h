#ifndef PAIRSCAN_PAIRSCAN_H_
#define PAIRSCAN_PAIRSCAN_H_

#include <cstddef>
#include <span>

namespace pairscan {

// How many leading bytes `a` and `b` have in common, up to the shorter.
size_t EqualPrefix(std::span<const unsigned char> a, std::span<const unsigned char> b);

// The whole tool on the frame's arguments and the screen console; does not
// return.
[[noreturn]] void Run();

}  // namespace pairscan

#endif  // PAIRSCAN_PAIRSCAN_H_

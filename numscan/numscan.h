#ifndef NUMSCAN_NUMSCAN_H_
#define NUMSCAN_NUMSCAN_H_

#include <cstdint>
#include <vector>

namespace numscan {

constexpr int kMaxLength = 4;

// The `length` lowest bytes of `number` in two's complement, least
// significant first, or most significant first when `reversed`. Empty for a
// length of 0 or below.
std::vector<unsigned char> SearchPattern(int32_t number, int length,
                                         bool reversed);

// The whole tool on the frame's arguments and console; does not return.
[[noreturn]] void Run();

}  // namespace numscan

#endif  // NUMSCAN_NUMSCAN_H_

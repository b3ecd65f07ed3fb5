#ifndef PAIRSCAN_PAIRSCAN_H_
#define PAIRSCAN_PAIRSCAN_H_

#include <cstddef>
#include <span>

#include "frame/byte_file.h"

namespace pairscan {

// How many leading bytes `a` and `b` have in common, up to the shorter.
size_t EqualPrefix(std::span<const unsigned char> a, std::span<const unsigned char> b);

// A pair counts as differing only when the first file holds byte1 and the
// second byte2; without the filter, whenever its bytes differ.
struct ChangeFilter {
  bool given = false;
  unsigned char byte1 = 0;
  unsigned char byte2 = 0;
};

// Compares the two open files up to the end of the shorter and writes on
// ConsoleText every difference run, the page pause after every 23rd run
// (with a keyboard), the end line and the closing line; the failure end on
// any failure. On a gathered screen the runs go straight into its bytes, the
// same bytes with the same checks after every write group.
void ListDifferences(frame::ByteFile& first_file, frame::ByteFile& second_file,
                     const ChangeFilter& filter);

// The whole tool on the frame's arguments and the screen console; does not
// return.
[[noreturn]] void Run();

}  // namespace pairscan

#endif  // PAIRSCAN_PAIRSCAN_H_

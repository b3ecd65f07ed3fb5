#ifndef NUMSCAN_NUMSCAN_H_
#define NUMSCAN_NUMSCAN_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "frame/byte_file.h"

namespace numscan {

constexpr int kMaxLength = 4;

// The `length` lowest bytes of `number` in two's complement, least
// significant first, or most significant first when `reversed`. Empty for a
// length of 0 or below.
std::vector<unsigned char> SearchPattern(int32_t number, int length, bool reversed);

// The last bytes read, as many as an occurrence can reach back: up to one
// fewer than the pattern has.
struct Tail {
  unsigned char bytes[kMaxLength];
  size_t size = 0;
  std::span<const unsigned char> view() const { return {bytes, size}; }
};

// Calls found(offset) for every occurrence of `pattern` (not empty) that
// ends within `bytes`, in increasing order; offset counts from bytes[0] and is
// negative for an occurrence that begins in `tail`, the bytes read just
// before. Then makes `tail` end with `bytes`.
template <typename Found>
void ForEachOccurrence(Tail& tail, std::span<const unsigned char> bytes,
                       std::span<const unsigned char> pattern, Found found) {
  const size_t length = pattern.size();
  // Occurrences that begin in the tail, looked for in tail + first bytes.
  unsigned char joined[2 * kMaxLength];
  size_t head = std::min(bytes.size(), length - 1);
  std::copy_n(tail.bytes, tail.size, joined);
  std::copy_n(bytes.data(), head, joined + tail.size);
  for (size_t k = 0; k < tail.size && k + length <= tail.size + head; ++k) {
    if (std::memcmp(joined + k, pattern.data(), length) == 0) {
      found(static_cast<int64_t>(k) - static_cast<int64_t>(tail.size));
    }
  }
  // Occurrences wholly within the bytes: memchr finds each candidate start.
  if (bytes.size() >= length) {
    const unsigned char* start = bytes.data();
    const unsigned char* last_start = start + bytes.size() - length;
    for (const unsigned char* at = start; at <= last_start; ++at) {
      at = static_cast<const unsigned char*>(std::memchr(at, pattern[0], last_start - at + 1));
      if (at == nullptr) break;
      if (std::memcmp(at + 1, pattern.data() + 1, length - 1) == 0) found(at - start);
    }
  }
  // The new tail: the last length - 1 bytes of tail + bytes.
  size_t keep = length - 1;
  if (bytes.size() >= keep) {
    std::copy_n(bytes.data() + bytes.size() - keep, keep, tail.bytes);
    tail.size = keep;
  } else {  // joined holds tail + all of the bytes
    size_t total = tail.size + head;
    tail.size = std::min(keep, total);
    std::copy_n(joined + total - tail.size, tail.size, tail.bytes);
  }
}

// Reads `input` to its end and writes on ConsoleText the position of every
// occurrence of `pattern` (none when it is empty) as it is found, right-
// aligned in 10 columns, each in a write group of its own; the failure stop
// on any failure.
void ListPositions(frame::ByteFile& input, std::span<const unsigned char> pattern);

// The whole tool on the frame's arguments and console; does not return.
[[noreturn]] void Run();

}  // namespace numscan

#endif  // NUMSCAN_NUMSCAN_H_

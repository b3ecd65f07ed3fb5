#ifndef NUMSCAN_NUMSCAN_H_
#define NUMSCAN_NUMSCAN_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/byte_file.h"
#include "frame/simd_level.h"

namespace numscan {

constexpr int kMaxLength = 4;

// Which of a number's bytes a pattern takes first.
enum class ByteOrder : bool { kLeastFirst, kMostFirst };

// The bytes searched for: never more than kMaxLength, so that every buffer
// sized by kMaxLength holds a whole pattern. Made by SearchPattern.
class Pattern {
 public:
  Pattern() = default;  // empty
  std::span<const unsigned char> view() const& { return {bytes_, size_}; }
  void view() const&& = delete;  // the bytes would go with the pattern
  size_t size() const { return size_; }

 private:
  friend Pattern SearchPattern(int32_t number, int length, ByteOrder order);
  unsigned char bytes_[kMaxLength] = {};
  uint8_t size_ = 0;
};

// The `length` lowest bytes of `number` in two's complement, in `order`.
// Empty for a length of 0 or below; a length above kMaxLength counts as
// kMaxLength.
Pattern SearchPattern(int32_t number, int length, ByteOrder order);

class Tail;

// Receives the offset of each occurrence; a plain function and its context,
// so that the kernels need not be templates.
struct OccurrenceSink {
  void (*found)(void* context, int64_t offset);
  void* context;
};

// Calls sink.found(offset) for every occurrence of `pattern` that ends within
// `bytes`, in increasing order, overlapping ones included; offset counts from
// bytes[0] and is negative for an occurrence that begins in `tail`, the bytes
// read just before. Then makes `tail` end with `bytes`. An empty pattern has
// no occurrences. The search kernel of every level finds the same
// occurrences in a time that does not depend on the bytes: AVX2 and SSE2
// compare 32 or 16 bytes per instruction, the plain one byte at a time.
// `level` must be one that the machine runs.
void FindOccurrences(Tail& tail, std::span<const unsigned char> bytes, const Pattern& pattern,
                     frame::SimdLevel level, OccurrenceSink sink);

// The last bytes read, as many as an occurrence can reach back: up to one
// fewer than the pattern has. Starts empty; only FindOccurrences changes it.
class Tail {
  friend void FindOccurrences(Tail&, std::span<const unsigned char>, const Pattern&,
                              frame::SimdLevel, OccurrenceSink);
  unsigned char bytes_[kMaxLength - 1] = {};
  uint8_t size_ = 0;
};

// FindOccurrences with found(offset) called for each occurrence.
template <typename Found>
void ForEachOccurrence(Tail& tail, std::span<const unsigned char> bytes, const Pattern& pattern,
                       frame::SimdLevel level, Found found) {
  auto call = [](void* context, int64_t offset) { (*static_cast<Found*>(context))(offset); };
  FindOccurrences(tail, bytes, pattern, level, {call, &found});
}

// Writes `position` on ConsoleText right-aligned in 10 columns (more when it
// has more digits), within the current write group.
void WritePosition(int64_t position);

// Reads `input` to its end and writes on ConsoleText the position of every
// occurrence of `pattern` (none when it is empty) as it is found, with
// WritePosition, each in a write group of its own; the failure end on any
// failure.
void ListPositions(frame::ByteFile& input, const Pattern& pattern,
                   frame::SimdLevel level = frame::MachineLevel());

// The whole tool on the frame's arguments and console; does not return.
[[noreturn]] void Run();

}  // namespace numscan

#endif  // NUMSCAN_NUMSCAN_H_

#include "numscan/numscan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/ahead_pieces.h"
#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/checked_steps.h"
#include "frame/console_text.h"
#include "frame/integer_text.h"
#include "frame/program.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace numscan {
namespace {

constexpr size_t kPositionWidth = 10;

[[noreturn]] void WriteUsage() {
  frame::WriteLine("Usage: Numscan inputfile number length [-r]");
  frame::WriteLine("       length: length of number in bytes (max 4)");
  frame::WriteLine("       -r: searches for Unix/Amiga format number");
  frame::EndProgram(0);
}

// Reports the starts whose bits are set in `starts`, lowest first: bit k
// stands for the start at `base + k`, which lies `origin` bytes after the
// offset 0 of the sink.
inline void ReportStarts(uint64_t starts, size_t base, int64_t origin, OccurrenceSink sink) {
  while (starts != 0) {
    sink.found(sink.context, origin + static_cast<int64_t>(base) + std::countr_zero(starts));
    starts &= starts - 1;
  }
}

// Tests every start from `first` on, one after another: for the joins and
// the last starts of a block, fewer than a step.
void TestEachStart(std::span<const unsigned char> bytes, size_t first, const Pattern& pattern,
                   int64_t origin, OccurrenceSink sink) {
  std::span<const unsigned char> wanted = pattern.view();
  for (size_t start = first; start + wanted.size() <= bytes.size(); ++start) {
    unsigned differ = 0;  // no branch per byte: the bytes decide nothing
    for (size_t k = 0; k < wanted.size(); ++k) differ |= bytes[start + k] ^ wanted[k];
    if (differ == 0) ReportStarts(1, start, origin, sink);
  }
}

// The kernels test 64 starts a step; bit k of a step's starts stands for
// the start at the step's base + k.
constexpr size_t kStep = 64;

struct StepFound {
  size_t base;      // of the step found, or the first start left untested
  uint64_t starts;  // the matching starts of that step; 0 when none was found
};

// A step finder looks from `base` on for the first step in which a pattern
// of known length begins, and ends where less than a whole step of starts
// is left. It calls nothing, so that the pattern stays in registers.
using StepFinder = StepFound (*)(const unsigned char* bytes, size_t size, size_t base,
                                 const unsigned char* pattern);

// One start after another, but with no branch on the bytes, so that its
// time does not depend on them either.
template <size_t kLength>
StepFound FindStepPlain(const unsigned char* bytes, size_t size, size_t base,
                        const unsigned char* pattern) {
  for (; base + kStep + kLength - 1 <= size; base += kStep) {
    uint64_t starts = 0;
    for (size_t start = 0; start < kStep; ++start) {
      unsigned differ = 0;
      for (size_t k = 0; k < kLength; ++k) differ |= bytes[base + start + k] ^ pattern[k];
      starts |= uint64_t{differ == 0} << start;
    }
    if (starts != 0) return {base, starts};
  }
  return {base, 0};
}

// Reports the occurrences that the steps find, and returns the first start
// they left untested.
size_t ReportSteps(StepFinder find, std::span<const unsigned char> bytes, const Pattern& pattern,
                   OccurrenceSink sink) {
  const unsigned char* wanted = pattern.view().data();
  StepFound step = find(bytes.data(), bytes.size(), 0, wanted);
  while (step.starts != 0) {
    ReportStarts(step.starts, step.base, 0, sink);
    step = find(bytes.data(), bytes.size(), step.base + kStep, wanted);
  }
  return step.base;
}

#if defined(__x86_64__)
// A step compares the bytes at its starts with the first pattern byte, the
// bytes one further on with the second, and so on; the AND of the
// comparisons marks the starts where all match. So the work per byte is the
// same however often any pattern byte occurs. SSE2 is kept beside AVX2,
// since it is all that x86-64 guarantees.

// The two neighbouring pattern bytes least likely to stand anywhere: the
// pair with the fewest zeros, then the fewest all-ones bytes, as binary data
// holds those most; the later pair of equals. Gives its first place.
template <size_t kLength>
size_t RarestPair(const unsigned char* pattern) {
  auto commonness = [&](size_t k) {
    int score = 0;
    for (size_t i = k; i < k + 2; ++i) score += pattern[i] == 0 ? 4 : pattern[i] == 0xFF ? 1 : 0;
    return score;
  };
  size_t best = 0;
  for (size_t k = 1; k + 1 < kLength; ++k) {
    if (commonness(k) <= commonness(best)) best = k;
  }
  return best;
}

// The 32 starts from `at` where the pattern's bytes at `pair` and the one
// after stand; all of a pattern of one or two bytes.
template <size_t kLength>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i SiftAvx2(const unsigned char* at,
                                                                    size_t pair,
                                                                    const __m256i* wanted) {
  __m256i first = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + pair)),
                                    wanted[pair]);
  if constexpr (kLength == 1) return first;
  return _mm256_and_si256(
      first, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + pair + 1)),
                               wanted[pair + 1]));
}

template <size_t kLength>
[[gnu::target("avx2")]] StepFound FindStepAvx2(const unsigned char* bytes, size_t size, size_t base,
                                               const unsigned char* pattern) {
  constexpr size_t kParts = kStep / 32;
  __m256i wanted[kLength];
  for (size_t k = 0; k < kLength; ++k) wanted[k] = _mm256_set1_epi8(static_cast<char>(pattern[k]));
  // Longer patterns are first sifted by two of their bytes, which leaves few
  // steps for the whole comparison.
  const size_t pair = RarestPair<kLength>(pattern);
  // Steps in which the sift finds nothing, the usual ones, are passed over
  // four parts at a time, with one branch; the loop below tests the rest.
  for (; base + 2 * kStep + kLength - 1 <= size; base += 2 * kStep) {
    const unsigned char* at = bytes + base;
    __m256i any = _mm256_or_si256(_mm256_or_si256(SiftAvx2<kLength>(at, pair, wanted),
                                                  SiftAvx2<kLength>(at + 32, pair, wanted)),
                                  _mm256_or_si256(SiftAvx2<kLength>(at + 64, pair, wanted),
                                                  SiftAvx2<kLength>(at + 96, pair, wanted)));
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; base + kStep + kLength - 1 <= size; base += kStep) {
    if constexpr (kLength > 2) {
      __m256i sifted[kParts];
      for (size_t part = 0; part < kParts; ++part) {
        const unsigned char* at = bytes + base + 32 * part + pair;
        sifted[part] = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                              wanted[pair]),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1)),
                              wanted[pair + 1]));
      }
      __m256i any = _mm256_or_si256(sifted[0], sifted[1]);
      if (_mm256_testz_si256(any, any)) continue;
    }
    __m256i match[kParts];
    for (size_t part = 0; part < kParts; ++part) match[part] = _mm256_set1_epi8(-1);
    for (size_t k = 0; k < kLength; ++k) {
      for (size_t part = 0; part < kParts; ++part) {
        const auto* at = reinterpret_cast<const __m256i*>(bytes + base + 32 * part + k);
        match[part] =
            _mm256_and_si256(match[part], _mm256_cmpeq_epi8(_mm256_loadu_si256(at), wanted[k]));
      }
    }
    __m256i any = _mm256_or_si256(match[0], match[1]);
    if (_mm256_testz_si256(any, any)) continue;
    uint64_t starts = 0;
    for (size_t part = 0; part < kParts; ++part) {
      starts |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(match[part]))} << (32 * part);
    }
    return {base, starts};
  }
  return {base, 0};
}

template <size_t kLength>
StepFound FindStepSse2(const unsigned char* bytes, size_t size, size_t base,
                       const unsigned char* pattern) {
  constexpr size_t kParts = kStep / 16;
  __m128i wanted[kLength];
  for (size_t k = 0; k < kLength; ++k) wanted[k] = _mm_set1_epi8(static_cast<char>(pattern[k]));
  for (; base + kStep + kLength - 1 <= size; base += kStep) {
    __m128i match[kParts];
    for (size_t part = 0; part < kParts; ++part) match[part] = _mm_set1_epi8(-1);
    for (size_t k = 0; k < kLength; ++k) {
      for (size_t part = 0; part < kParts; ++part) {
        const auto* at = reinterpret_cast<const __m128i*>(bytes + base + 16 * part + k);
        match[part] = _mm_and_si128(match[part], _mm_cmpeq_epi8(_mm_loadu_si128(at), wanted[k]));
      }
    }
    __m128i any = _mm_or_si128(_mm_or_si128(match[0], match[1]), _mm_or_si128(match[2], match[3]));
    if (_mm_movemask_epi8(any) == 0) continue;
    uint64_t starts = 0;
    for (size_t part = 0; part < kParts; ++part) {
      starts |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(match[part]))} << (16 * part);
    }
    return {base, starts};
  }
  return {base, 0};
}
#endif

// Indexed by frame::SimdLevel, then by the pattern's length less 1.
constexpr StepFinder kStepFinders[][kMaxLength] = {
    {FindStepPlain<1>, FindStepPlain<2>, FindStepPlain<3>, FindStepPlain<4>},
#if defined(__x86_64__)
    {FindStepSse2<1>, FindStepSse2<2>, FindStepSse2<3>, FindStepSse2<4>},
    {FindStepAvx2<1>, FindStepAvx2<2>, FindStepAvx2<3>, FindStepAvx2<4>},
#endif
};

// Where the search stands between two pieces.
struct Search {
  const Pattern& pattern;
  frame::SimdLevel level;
  Tail tail;
  int64_t position = 0;  // of the next byte searched
};

void ListPosition(int64_t position) {
  WritePosition(position);
  frame::EndWrite();
  frame::CheckIo();
}

// What the work found in a piece, after the offsets of the occurrences
// wholly within it (uint32_t, from its start, rising): its first and last
// bytes, for the occurrences that reach across its ends.
struct PieceEnds {
  unsigned char head[kMaxLength - 1];
  Tail tail;
};

struct PieceSearch {
  Pattern pattern;
  frame::SimdLevel level;
};

bool FindPieceHits(const frame::PieceBytes& bytes, frame::PieceResult& result,
                   const void* context) {
  const auto& search = *static_cast<const PieceSearch*>(context);
  PieceEnds ends;
  std::copy_n(bytes.first.data(), sizeof ends.head, ends.head);
  bool added = true;
  ForEachOccurrence(ends.tail, bytes.first, search.pattern, search.level, [&](int64_t offset) {
    const auto start = static_cast<uint32_t>(offset);
    added = added && frame::AddToResult(result, &start, sizeof start);
  });
  return added && frame::AddToResult(result, &ends, sizeof ends);
}

// Lists what the work found in a piece, the occurrences that begin before
// it first.
void TakePieceHits(Search& search, const frame::PieceResult& result) {
  PieceEnds ends;
  const size_t offsets_size = result.size - sizeof ends;
  std::memcpy(&ends, result.bytes + offsets_size, sizeof ends);
  const size_t head = std::max<size_t>(search.pattern.size(), 1) - 1;
  ForEachOccurrence(search.tail, {ends.head, head}, search.pattern, search.level,
                    [&](int64_t offset) { ListPosition(search.position + offset); });
  for (size_t at = 0; at < offsets_size; at += sizeof(uint32_t)) {
    uint32_t start;
    std::memcpy(&start, result.bytes + at, sizeof start);
    ListPosition(search.position + start);
  }
  search.tail = ends.tail;
  search.position += static_cast<int64_t>(frame::kAheadPieceSize);
}

}  // namespace

Pattern SearchPattern(int32_t number, int length, ByteOrder order) {
  Pattern pattern;
  uint32_t bits = static_cast<uint32_t>(number);
  pattern.size_ = static_cast<uint8_t>(std::clamp(length, 0, kMaxLength));
  for (int i = 1; i <= pattern.size_; ++i) {
    int byte_index = order == ByteOrder::kMostFirst ? pattern.size_ - i : i - 1;
    pattern.bytes_[i - 1] = static_cast<unsigned char>(bits >> (8 * byte_index));
  }
  return pattern;
}

void FindOccurrences(Tail& tail, std::span<const unsigned char> bytes, const Pattern& pattern,
                     frame::SimdLevel level, OccurrenceSink sink) {
  const size_t length = pattern.size();
  if (length == 0) return;
  // Occurrences that begin in the tail, looked for in tail + first bytes;
  // those that begin in the bytes do not fit into this short join.
  unsigned char joined[2 * kMaxLength];
  const size_t head = std::min(bytes.size(), length - 1);
  std::copy_n(tail.bytes_, tail.size_, joined);
  std::copy_n(bytes.data(), head, joined + tail.size_);
  const size_t joined_size = tail.size_ + head;
  TestEachStart({joined, joined_size}, 0, pattern, -static_cast<int64_t>(tail.size_), sink);
  // Occurrences wholly within the bytes.
  size_t untested =
      ReportSteps(kStepFinders[static_cast<size_t>(level)][length - 1], bytes, pattern, sink);
  TestEachStart(bytes, untested, pattern, 0, sink);
  // The new tail: the last length - 1 bytes of tail + bytes.
  const size_t keep = length - 1;
  if (bytes.size() >= keep) {
    std::copy_n(bytes.data() + bytes.size() - keep, keep, tail.bytes_);
    tail.size_ = static_cast<uint8_t>(keep);
  } else {  // joined holds tail + all of the bytes
    tail.size_ = static_cast<uint8_t>(std::min(keep, joined_size));
    std::copy_n(joined + joined_size - tail.size_, tail.size_, tail.bytes_);
  }
}

void WritePosition(int64_t position) {
  // Blanks go into the digits' own record, in front of the digits, so that
  // the whole column is one short text and no string is made per position.
  frame::DecimalText text = frame::DecimalDigits(position);
  while (text.view().size() < kPositionWidth) text.chars[--text.begin] = ' ';
  frame::WriteText(text.view());
}

void ListPositions(frame::ByteFile& input, const Pattern& pattern, frame::SimdLevel level) {
  Search search = {pattern, level, {}, 0};
  auto scan = [&](std::span<const unsigned char> bytes) {
    ForEachOccurrence(search.tail, bytes, pattern, level,
                      [&](int64_t offset) { ListPosition(search.position + offset); });
    search.position += static_cast<int64_t>(bytes.size());
  };
  // The first block is read as always: a small file needs no pieces.
  if (!frame::ReadNextBytes(input, scan)) return;
  auto take = [&](const frame::PieceResult& result) { TakePieceHits(search, result); };
  frame::ReadAhead(input, nullptr, FindPieceHits, PieceSearch{pattern, level}, take);
  frame::ReadThrough(input, scan);
}

void Run() {
  using frame::CheckIo;
  using frame::EndLine;
  using frame::EndWrite;
  using frame::WriteInteger;
  using frame::WriteText;

  int count = frame::ArgCount();
  if (count < 3 || count > 4) WriteUsage();
  std::string input_name(frame::ArgText(1));
  int32_t number = frame::ParseInteger(frame::ArgText(2)).value;
  auto length = static_cast<int16_t>(frame::ParseInteger(frame::ArgText(3)).value);
  // The pattern can take bytes only from the number's four.
  if (length > kMaxLength) WriteUsage();
  const bool reversed = count == 4 && (frame::ArgText(4) == "-r" || frame::ArgText(4) == "-R");
  const ByteOrder order = reversed ? ByteOrder::kMostFirst : ByteOrder::kLeastFirst;

  // The heading waits until the input is known not to be the output.
  frame::ConsoleText.Withhold();
  WriteText("Searching ");
  frame::WriteName(input_name);
  WriteText(" for number ");
  WriteInteger(number);
  WriteText(" of length ");
  WriteInteger(length);
  frame::WriteChar('.');
  EndLine();
  CheckIo();

  WriteText("Binary form: ");
  EndWrite();
  CheckIo();
  Pattern pattern = SearchPattern(number, length, order);
  for (unsigned char byte : pattern.view()) {
    WriteInteger(byte);
    WriteText("; ");
    EndWrite();
    CheckIo();
  }
  frame::WriteLine("Positions of this sequence follow:");

  frame::ByteFile input;
  frame::OpenInputApartFromOutput("Numscan", input, input_name);

  ListPositions(input, pattern);
  EndLine();
  CheckIo();
  frame::EndProgram(0);
}

}  // namespace numscan

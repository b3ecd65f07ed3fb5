// Numscan's block-wise search of any input for any pattern of 1 to 4 bytes,
// with every search kernel the processor runs, lists exactly the positions
// that a plain search finds: through the frame's reading blocks, and with
// the input cut into parts of any sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/byte_file.h"
#include "frame/simd_level.h"
#include "numscan/numscan.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/plain_models.h"

namespace {

struct Search {
  frame::ByteFile* input;
  numscan::Pattern pattern;
  frame::SimdLevel kernel;
};

void ListAll(void* context) {
  auto* search = static_cast<Search*>(context);
  numscan::ListPositions(*search->input, search->pattern, search->kernel);
}

// The pattern of these 0 to 4 bytes, made as the tool makes it.
numscan::Pattern PatternOf(const std::string& bytes) {
  uint32_t number = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    number |= uint32_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return numscan::SearchPattern(static_cast<int32_t>(number), static_cast<int>(bytes.size()),
                                numscan::ByteOrder::kLeastFirst);
}

// The position list, in the plain model's form, found with the content fed
// in parts of `part_size`, then `part_size` + 1, ... bytes, so that the
// part ends fall at every phase of the kernels' steps.
std::string ListInPieces(const std::string& content, const numscan::Pattern& pattern,
                         frame::SimdLevel kernel, size_t part_size) {
  std::string list;
  numscan::Tail tail;
  size_t start = 0;
  for (size_t size = part_size; start < content.size(); ++size) {
    size_t end = std::min(content.size(), start + size);
    // A copy of exactly the part, so that the sanitizers see a read past it.
    std::string part = content.substr(start, end - start);
    numscan::ForEachOccurrence(
        tail, {reinterpret_cast<const unsigned char*>(part.data()), part.size()}, pattern, kernel,
        [&](int64_t offset) {
          std::string digits = std::to_string(static_cast<int64_t>(start) + offset);
          list += std::string(digits.size() < 10 ? 10 - digits.size() : 0, ' ') + digits;
        });
    start = end;
  }
  return list + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::InputReader reader(data, size);
  int repeats = 1 + reader.Byte() % 40;
  size_t part_size = reader.Byte();
  std::string pattern_bytes = reader.Bytes(reader.Byte() % (numscan::kMaxLength + 1));
  std::string part = reader.Rest();
  std::string content;
  for (int i = 0; i < repeats; ++i) content += part;
  numscan::Pattern pattern = PatternOf(pattern_bytes);
  std::string expected = plain_models::PositionList(content, pattern_bytes);

  for (frame::SimdLevel kernel :
       {frame::SimdLevel::kPlain, frame::SimdLevel::kSse2, frame::SimdLevel::kAvx2}) {
    if (!frame::MachineRuns(kernel)) continue;
    fuzz_support::Require(ListInPieces(content, pattern, kernel, part_size) == expected,
                          "the positions found part by part are those of a plain search");
    frame::ByteFile input;
    fuzz_support::OpenInput(input, fuzz_support::FileHolding("in", content));
    Search search{&input, pattern, kernel};
    std::string listed = fuzz_support::ConsoleOutputOf(ListAll, &search);
    // The tool's final line end is not ListPositions'.
    fuzz_support::Require(listed + "\r\n" == expected,
                          "the positions listed are those of a plain search");
    frame::CloseFile(input);
  }
  return 0;
}

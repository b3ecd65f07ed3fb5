// Eolfix's copy of any input, read and written through real files in blocks,
// gives exactly the plain byte-by-byte conversion with every kernel and
// wherever the write block's end falls; and so does the conversion of every
// kernel into rooms and from parts of every size, each call filling its
// room to the last byte while input is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "eolfix/eolfix.h"
#include "frame/aligned_block.h"
#include "frame/byte_file.h"
#include "frame/simd_level.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/plain_models.h"

namespace {

// Converts `content` with `level` in calls whose rooms and parts grow by a
// byte each, from `first_size` on, each copied to a buffer of exactly its
// size so that the sanitizers see a byte read or written outside.
std::string ConvertedInCalls(const std::string& content, frame::SimdLevel level,
                             size_t first_size) {
  std::string made;
  size_t taken = 0;
  for (size_t size = first_size; taken < content.size(); ++size) {
    // Now more room than input, now less.
    size_t part_size = std::min(content.size() - taken, size % 2 == 0 ? size / 2 + 1 : 2 * size);
    std::vector<unsigned char> part(content.begin() + taken, content.begin() + taken + part_size);
    std::vector<unsigned char> room(size);
    eolfix::Conversion done = eolfix::ConvertInto(part, room, level);
    fuzz_support::Require(done.taken > 0, "every call takes input");
    fuzz_support::Require(done.taken == part_size || done.made == room.size(),
                          "a call that leaves input fills its room");
    fuzz_support::Require(!done.lf_owed || (done.made == room.size() && room.back() == '\r'),
                          "an owed LF follows its CR at the end of the room");
    made.append(room.begin(), room.begin() + done.made);
    if (done.lf_owed) made += '\n';
    taken += done.taken;
  }
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace frame;
  fuzz_support::InputReader reader(data, size);
  const SimdLevel kLevels[] = {SimdLevel::kPlain, SimdLevel::kSse2, SimdLevel::kAvx2};
  SimdLevel level = kLevels[reader.Byte() % 3];
  if (!MachineRuns(level)) level = MachineLevel();
  // Bytes the write block holds before the copy, which moves its end
  // against the chunks.
  size_t lead = (size_t{reader.Byte()} << 8 | reader.Byte()) * 7 % kFileBlockSize;
  // Repeating the input reaches past the blocks.
  int repeats = 1 + reader.Byte() % 40;
  std::string part = reader.Rest();
  std::string content;
  for (int i = 0; i < repeats; ++i) content += part;

  std::string expected = plain_models::Converted(content);
  for (SimdLevel each : kLevels) {
    if (!MachineRuns(each)) continue;
    fuzz_support::Require(ConvertedInCalls(content, each, 1 + lead % 256) == expected,
                          "the conversion in calls is the plain conversion");
  }

  ByteFile input;
  fuzz_support::OpenInput(input, fuzz_support::FileHolding("in", content));
  ByteFile output;
  std::string output_path = fuzz_support::FileHolding("out", "");
  BindName(output, output_path);
  CreateForWriting(output);
  std::string lead_bytes(lead, 'L');
  WriteBytes(output, reinterpret_cast<const unsigned char*>(lead_bytes.data()), lead);
  eolfix::CopyConverted(input, output, level);
  CloseFile(input);
  CloseFile(output);
  fuzz_support::Require(PendingError == 0, "no failure");
  fuzz_support::Require(fuzz_support::ReadWholeFile(output_path) == lead_bytes + expected,
                        "the output is the plain conversion");
  return 0;
}

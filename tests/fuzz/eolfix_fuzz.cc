// Eolfix's copy of any input, read and written through real files in blocks,
// gives exactly the plain byte-by-byte conversion with every kernel and
// wherever the write block's end falls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "eolfix/eolfix.h"
#include "frame/byte_file.h"
#include "frame/simd_level.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/plain_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace frame;
  fuzz_support::InputReader reader(data, size);
  const SimdLevel kLevels[] = {SimdLevel::kPlain, SimdLevel::kSse2, SimdLevel::kAvx2};
  SimdLevel level = kLevels[reader.Byte() % 3];
  if (!MachineRuns(level)) level = MachineLevel();
  // Bytes the write block holds before the copy, which moves its end
  // against the groups.
  size_t lead = (size_t{reader.Byte()} << 8 | reader.Byte()) * 7 % kFileBlockSize;
  // Repeating the input reaches past the blocks.
  int repeats = 1 + reader.Byte() % 40;
  std::string piece = reader.Rest();
  std::string content;
  for (int i = 0; i < repeats; ++i) content += piece;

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
  fuzz_support::Require(
      fuzz_support::ReadWholeFile(output_path) == lead_bytes + plain_models::Converted(content),
      "the output is the plain conversion");
  return 0;
}

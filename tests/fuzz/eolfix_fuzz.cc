// Eolfix's copy of any input, read and written through real files in blocks,
// gives exactly the plain byte-by-byte conversion.
#include <cstddef>
#include <cstdint>
#include <string>

#include "eolfix/eolfix.h"
#include "frame/byte_file.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/plain_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace frame;
  fuzz_support::InputReader reader(data, size);
  // Repeating the input reaches past the 64 KiB reading blocks.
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
  eolfix::CopyConverted(input, output);
  CloseFile(input);
  CloseFile(output);
  fuzz_support::Require(PendingError == 0, "no failure");
  fuzz_support::Require(
      fuzz_support::ReadWholeFile(output_path) == plain_models::Converted(content),
      "the output is the plain conversion");
  return 0;
}

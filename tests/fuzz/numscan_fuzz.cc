// Numscan's block-wise search of any input for any pattern of 1 to 4 bytes
// lists exactly the positions that a plain search finds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/byte_file.h"
#include "numscan/numscan.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/plain_models.h"

namespace {

struct Search {
  frame::ByteFile* input;
  std::string pattern;
};

void ListAll(void* context) {
  auto* search = static_cast<Search*>(context);
  numscan::ListPositions(
      *search->input,
      {reinterpret_cast<const unsigned char*>(search->pattern.data()), search->pattern.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::InputReader reader(data, size);
  int repeats = 1 + reader.Byte() % 40;
  std::string pattern = reader.Bytes(reader.Byte() % (numscan::kMaxLength + 1));
  std::string piece = reader.Rest();
  std::string content;
  for (int i = 0; i < repeats; ++i) content += piece;

  frame::ByteFile input;
  fuzz_support::OpenInput(input, fuzz_support::FileHolding("in", content));
  Search search{&input, pattern};
  std::string listed = fuzz_support::ConsoleOutputOf(ListAll, &search);
  std::string expected = plain_models::PositionList(content, pattern);
  expected.resize(expected.size() - 2);  // the tool's final line end is not ListPositions'
  fuzz_support::Require(listed == expected, "the positions are those of a plain search");
  frame::CloseFile(input);
  return 0;
}

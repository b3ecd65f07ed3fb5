// Pairscan's comparison of any two inputs, with or without a change filter,
// lists exactly what a plain byte-by-byte comparison gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/byte_file.h"
#include "pairscan/pairscan.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/plain_models.h"

namespace {

struct Comparison {
  frame::ByteFile* first;
  frame::ByteFile* second;
  pairscan::ChangeFilter filter;
};

void ListAll(void* context) {
  auto* comparison = static_cast<Comparison*>(context);
  pairscan::ListDifferences(*comparison->first, *comparison->second, comparison->filter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::InputReader reader(data, size);
  int repeats = 1 + reader.Byte() % 40;
  pairscan::ChangeFilter filter;
  filter.given = reader.Byte() % 2 == 1;
  filter.byte1 = reader.Byte();
  filter.byte2 = reader.Byte();
  std::string a_piece = reader.Bytes(reader.Byte() * 16);
  std::string b_piece = reader.Rest();
  std::string a;
  std::string b;
  for (int i = 0; i < repeats; ++i) {
    a += a_piece;
    b += b_piece;
  }

  frame::ByteFile first;
  frame::ByteFile second;
  fuzz_support::OpenInput(first, fuzz_support::FileHolding("a", a));
  fuzz_support::OpenInput(second, fuzz_support::FileHolding("b", b));
  Comparison comparison{&first, &second, filter};
  std::string listed = fuzz_support::ConsoleOutputOf(ListAll, &comparison);
  fuzz_support::Require(
      listed == plain_models::Listing(a, b, "\x10", filter.given, filter.byte1, filter.byte2),
      "the listing is the plain comparison's");
  frame::CloseFile(first);
  frame::CloseFile(second);
  return 0;
}

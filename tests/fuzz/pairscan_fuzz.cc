// Pairscan's comparison of any two inputs, with or without a change filter,
// lists exactly what a plain byte-by-byte comparison gives: through
// ConsoleText, and straight into a screen gathered into a file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "pairscan/pairscan.h"
#include "pairscan/screen_console.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/plain_models.h"

namespace {

// Travels to ListAll as a void pointer, because the body is a plain function pointer and can
// capture nothing.
struct Comparison {
  std::string a_path;
  std::string b_path;
  pairscan::ChangeFilter filter;
};

// Opens both files anew on each call, so one Comparison serves the console run and the screen run.
void ListAll(void* context) {
  auto* comparison = static_cast<Comparison*>(context);
  frame::ByteFile first;
  frame::ByteFile second;
  fuzz_support::OpenInput(first, comparison->a_path);
  fuzz_support::OpenInput(second, comparison->b_path);
  pairscan::ListDifferences(first, second, comparison->filter);
  frame::CloseFile(first);
  frame::CloseFile(second);
}

// What a screen gathered into a file shows while `body` runs.
std::string GatheredScreenOf(void (*body)(void* context), void* context) {
  // Reuses the console capture's file, whose content the caller already holds as a string.
  std::string path = fuzz_support::FileHolding("console", "");
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  fuzz_support::Require(fd >= 0, "cannot open the screen file");
  pairscan::BindScreen(fd, pairscan::Keyboard::kAbsent);
  body(context);
  // The order matters: ConsoleText gives up its last text before the gathered screen is written
  // out, and the descriptor stays open until both are done.
  frame::ConsoleText.Close();
  pairscan::WriteOutGathered();
  close(fd);
  return fuzz_support::ReadWholeFile(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::InputReader reader(data, size);
  int repeats = 1 + reader.Byte() % 40;
  pairscan::ChangeFilter filter;
  filter.given = reader.Byte() % 2 == 1;
  // Read even when no filter is given, so the bytes after them keep their meaning.
  filter.byte1 = reader.Byte();
  filter.byte2 = reader.Byte();
  // A length byte of 3 asks for 48 bytes, and 255 for 4080; a shorter input gives what it has,
  // leaving the second side empty.
  std::string a_part = reader.Bytes(reader.Byte() * 16);
  std::string b_part = reader.Rest();
  std::string a;
  std::string b;
  for (int i = 0; i < repeats; ++i) {
    a += a_part;
    b += b_part;
  }

  Comparison comparison{fuzz_support::FileHolding("a", a), fuzz_support::FileHolding("b", b),
                        filter};
  std::string listed = fuzz_support::ConsoleOutputOf(ListAll, &comparison);
  fuzz_support::Require(
      listed == plain_models::Listing(a, b, "\x10", filter.given, filter.byte1, filter.byte2),
      "the listing is the plain comparison's");
  // The same comparison again; only the marker expected differs, the raw byte 0x10 in the listing
  // and U+25BA on the screen.
  std::string shown = GatheredScreenOf(ListAll, &comparison);
  fuzz_support::Require(
      shown == plain_models::Listing(a, b, "\u25BA", filter.given, filter.byte1, filter.byte2),
      "a gathered screen shows the plain comparison's listing");
  return 0;
}

// ParseInteger on any text: it never fails the process, its error position
// lies within 1 to length + 1 with the value 0, and an accepted value comes
// back unchanged through FormatInteger.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/integer_text.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::Require;
  std::string text(reinterpret_cast<const char*>(data), size);
  frame::ParsedInteger parsed = frame::ParseInteger(text);
  if (parsed.error_position != 0) {
    Require(parsed.value == 0, "a rejected text gives 0");
    Require(parsed.error_position >= 1 && static_cast<size_t>(parsed.error_position) <= size + 1,
            "the error position lies within the text or just after it");
    return 0;
  }
  frame::ParsedInteger again = frame::ParseInteger(frame::FormatInteger(parsed.value, 0));
  Require(again.error_position == 0 && again.value == parsed.value,
          "an accepted value formats back to itself");
  return 0;
}

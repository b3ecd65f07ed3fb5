// ParseInteger on any text gives the value and error position of a model of
// the number grammar written apart from it, and an accepted value comes back
// unchanged through FormatInteger.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/integer_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Expected {
  int32_t value;
  size_t error_position;  // from 1; 0 for a valid number
};

Expected ErrorAt(size_t index) { return {0, index + 1}; }

// Finds where the blanks, the sign, the "$" and the digits lie, then judges
// the digit run as a whole instead of digit by digit.
Expected ModelParse(std::string_view text) {
  size_t at = text.find_first_not_of(' ');
  if (at == std::string_view::npos) return ErrorAt(text.size());
  bool negative = text[at] == '-';
  if (negative || text[at] == '+') ++at;
  if (at == text.size()) return ErrorAt(at);
  bool hex = text[at] == '$';
  if (hex && ++at == text.size()) return ErrorAt(at);

  size_t digits_end = text.find_first_not_of(hex ? "0123456789ABCDEFabcdef" : "0123456789", at);
  if (digits_end == std::string_view::npos) digits_end = text.size();
  // Leading zeros leave the value at 0, so only the digits after them count
  // towards the limit of 2^28 that the value may reach before a digit.
  size_t significant = std::min(text.find_first_not_of('0', at), digits_end);
  std::string_view digits = text.substr(significant, digits_end - significant);
  // Hexadecimal: eight significant digits make 2^28 or more, so a ninth is
  // refused. Decimal: nine make at least 10^8; a tenth is refused when those
  // nine make 268435456 (2^28) or more, an eleventh always.
  size_t first_refused = 8;
  if (!hex) first_refused = digits.size() >= 9 && digits.substr(0, 9) >= "268435456" ? 9 : 10;
  if (digits.size() > first_refused) return ErrorAt(significant + first_refused);

  uint64_t magnitude = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, hex ? 16 : 10);
  if (!hex && magnitude > (negative ? 2147483648u : 2147483647u)) return ErrorAt(digits_end);
  if (digits_end < text.size()) return ErrorAt(digits_end);
  // 32 bits as they stand, negated modulo 2^32 after a "-".
  uint64_t bits = (negative ? (uint64_t{1} << 32) - magnitude : magnitude) & 0xFFFFFFFFu;
  return {static_cast<int32_t>(static_cast<uint32_t>(bits)), 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::Require;
  std::string text(reinterpret_cast<const char*>(data), size);
  frame::ParsedInteger parsed = frame::ParseInteger(text);
  Expected expected = ModelParse(text);
  Require(static_cast<size_t>(parsed.error_position) == expected.error_position,
          "the error position is the grammar's");
  Require(parsed.value == expected.value, "the value is the grammar's");
  if (parsed.error_position != 0) return 0;
  frame::ParsedInteger again = frame::ParseInteger(frame::FormatInteger(parsed.value, 0));
  Require(again.error_position == 0 && again.value == parsed.value,
          "an accepted value formats back to itself");
  return 0;
}

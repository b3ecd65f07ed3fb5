#ifndef FRAME_INTEGER_TEXT_H_
#define FRAME_INTEGER_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace frame {

struct ParsedInteger {
  int32_t value;
  // 0 for a valid number, else the position (from 1) where reading failed.
  int32_t error_position;
};

// Reads optional blanks, an optional sign, then decimal digits or "$" and
// hexadecimal digits, with nothing after. On any error the value is 0.
ParsedInteger ParseInteger(std::string_view text);

// Decimal text of `value`, right-aligned with blanks to at least `width`
// characters (a width above 255 counts as 255); digits are never cut.
std::string FormatInteger(int64_t value, int width);

// The decimal digits of `value` with a leading "-" when negative, kept in
// the record itself so that writing a number allocates nothing.
struct DecimalText {
  char chars[20];
  uint8_t begin;  // the text fills chars[begin] to the end
  std::string_view view() const { return {chars + begin, sizeof chars - begin}; }
};
DecimalText DecimalDigits(int64_t value);

}  // namespace frame

#endif  // FRAME_INTEGER_TEXT_H_

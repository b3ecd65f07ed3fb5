#ifndef FRAME_INTEGER_TEXT_H_
#define FRAME_INTEGER_TEXT_H_

#include <cstddef>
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
inline DecimalText DecimalDigits(int64_t value) {
  // Two digits a step, from a table of "00" to "99".
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  DecimalText text;
  size_t begin = sizeof text.chars;
  // Works on the magnitude as unsigned, so the smallest value needs no case.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  while (magnitude >= 10) {
    size_t pair = static_cast<size_t>(magnitude % 100) * 2;
    magnitude /= 100;
    text.chars[--begin] = kPairs[pair + 1];
    text.chars[--begin] = kPairs[pair];
  }
  if (magnitude != 0 || begin == sizeof text.chars) {
    text.chars[--begin] = static_cast<char>('0' + magnitude);
  }
  if (value < 0) text.chars[--begin] = '-';
  text.begin = static_cast<uint8_t>(begin);
  return text;
}

}  // namespace frame

#endif  // FRAME_INTEGER_TEXT_H_

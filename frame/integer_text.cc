/*
 * Converts integers from and to text. ParseInteger moves one index from left to right, and where
 * it stops on an error becomes the position reported; FormatInteger pads what DecimalDigits
 * produces.
 */
#include "frame/integer_text.h"

#include <algorithm>

namespace frame {
namespace {

// The largest value that may take another digit gives (2^28 - 1) * 16 + 15 = 2^32 - 1.
constexpr uint32_t kDigitLimit = 1u << 28;
constexpr int kFormatLimit = 255;

int DigitValue(char c, uint32_t base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An empty text fails at 1, "12x" at 3.
ParsedInteger Error(size_t index) { return {0, static_cast<int32_t>(index + 1)}; }

}  // namespace

ParsedInteger ParseInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return Error(i);
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    if (++i == text.size()) return Error(i);
  }
  uint32_t base = 10;
  if (text[i] == '$') {
    base = 16;
    if (++i == text.size()) return Error(i);
  }
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = DigitValue(text[i], base);
    if (digit < 0) break;
    // Refusing from 2^28 on keeps value * base + digit inside 32 bits.
    if (value >= kDigitLimit) return Error(i);
    value = value * base + static_cast<uint32_t>(digit);
  }
  // "2147483648" fails at 11, just past its end, while "-2147483648" is valid. Hexadecimal skips
  // this test, so "$FFFFFFFF" gives -1.
  if (base == 10 && value > (negative ? 2147483648u : 2147483647u)) {
    return Error(i);
  }
  if (i < text.size()) return Error(i);
  // Two's complement in 32 bits, for hexadecimal wrap-around and -2147483648.
  uint32_t bits = negative ? 0u - value : value;
  return {static_cast<int32_t>(bits), 0};
}

std::string FormatInteger(int64_t value, int width) {
  std::string digits(DecimalDigits(value).view());
  int padded = std::min(width, kFormatLimit);
  // Compared as int, so a negative width pads nothing and the subtraction below cannot wrap.
  if (padded <= static_cast<int>(digits.size())) return digits;
  return std::string(padded - digits.size(), ' ') + digits;
}

}  // namespace frame

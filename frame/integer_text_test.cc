/*
 * Checks ParseInteger and FormatInteger through tables of inputs and expected results. The input
 * is streamed into the failure message, so a failing row can be told from its neighbours, and the
 * loop goes on to the rows after it. A new case needs only a new row.
 */
#include "frame/integer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace frame {
namespace {

struct ParseCase {
  // A std::string rather than a C string, so that the row with a zero byte inside keeps all three
  // characters.
  std::string text;
  int32_t value;
  int32_t error_position;
};

TEST(ParseIntegerTest, Table) {
  // "$100000000" fails at 10 because its first eight digits already make 2^28, where a ninth is
  // refused; the leading zeros of "$00000000FFFFFFFF" leave the value at 0 and pass.
  const ParseCase kCases[] = {
      {"12", 12, 0},
      {"-1", -1, 0},
      {"+7", 7, 0},
      {" 5", 5, 0},
      {"$FF", 255, 0},
      {"$ff", 255, 0},
      {"-$FF", -255, 0},
      {"$1A2b", 6699, 0},
      {"$FFFFFFFF", -1, 0},
      {"$80000000", -2147483648, 0},
      {"-$FFFFFFFF", 1, 0},
      {"-$80000000", -2147483648, 0},
      {"$00000000FFFFFFFF", -1, 0},
      {"$100000000", 0, 10},
      {"2147483647", 2147483647, 0},
      {"-2147483648", -2147483648, 0},
      {"0000000000002147483647", 2147483647, 0},
      {"-0", 0, 0},
      {"2147483648", 0, 11},
      {"-2147483649", 0, 12},
      {"4294967295", 0, 10},
      {"2684354559", 0, 11},
      {"12x", 0, 3},
      {"x12", 0, 1},
      {"5 ", 0, 2},
      {"\t5", 0, 1},
      {"", 0, 1},
      {"   ", 0, 4},
      {"-", 0, 2},
      {"$", 0, 2},
      {"-$", 0, 3},
      {"+-5", 0, 2},
      {"0x10", 0, 2},
      {"1e3", 0, 2},
      {"  -$g", 0, 5},
      {std::string("1\0"
                   "2",
                   3),
       0, 2},
  };
  for (const ParseCase& c : kCases) {
    ParsedInteger parsed = ParseInteger(c.text);
    EXPECT_EQ(parsed.value, c.value) << "text \"" << c.text << "\"";
    EXPECT_EQ(parsed.error_position, c.error_position) << "text \"" << c.text << "\"";
  }
}

struct FormatCase {
  int64_t value;
  int width;
  std::string text;
};

TEST(FormatIntegerTest, WidthsAndLimits) {
  // The sign counts towards the width, so -42 in 5 gets two blanks.
  const FormatCase kCases[] = {
      {42, 5, "   42"},
      {-42, 5, "  -42"},
      {123456, 3, "123456"},
      {7, -3, "7"},
      {0, 0, "0"},
      {-2147483648LL, 0, "-2147483648"},
      {0, 10, "         0"},
      {1234567890, 10, "1234567890"},
      {12345678901LL, 10, "12345678901"},
      {5, 300, std::string(254, ' ') + "5"},
  };
  for (const FormatCase& c : kCases) {
    EXPECT_EQ(FormatInteger(c.value, c.width), c.text)
        << "value " << c.value << " width " << c.width;
  }
}

}  // namespace
}  // namespace frame

#include "frame/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace frame {
namespace {

// The screen form of one character.
std::string ScreenFormOf(unsigned char code) {
  char chars[] = {static_cast<char>(code)};
  char out[kMaxScreenBytes + 1];
  return std::string(out, ScreenForm(chars, 1, out));
}

TEST(Cp437Test, GlyphsOfControlAndHighCodes) {
  struct Case {
    unsigned char code;
    std::string_view utf8;
  };
  const Case kCases[] = {
      {0, " "},        {1, "\u263A"},   {16, "\u25BA"},  {27, "\u2190"},
      {'A', "A"},      {127, "\u2302"}, {128, "\u00C7"}, {176, "\u2591"},
      {224, "\u03B1"}, {254, "\u25A0"}, {255, "\u00A0"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ScreenFormOf(c.code), c.utf8) << "code " << int{c.code};
  }
}

TEST(Cp437Test, OnlyTheFourActingCodesReachTheScreenAsControlCodes) {
  for (int code = 0; code < 256; ++code) {
    if (code == 7 || code == 8 || code == 10 || code == 13) continue;
    std::string glyph = ScreenFormOf(static_cast<unsigned char>(code));
    for (unsigned char byte : glyph) {
      EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "code " << code;
    }
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    bool c1 = glyph.size() == 2 && static_cast<unsigned char>(glyph[0]) == 0xC2 &&
              static_cast<unsigned char>(glyph[1]) < 0xA0;
    EXPECT_FALSE(c1) << "code " << code;
  }
}

TEST(Cp437Test, ScreenFormKeepsTheFourActingCodes) {
  const char kChars[] = "a\x07\x08\x0a\x0d\x1b\x10\x00z";
  char out[sizeof kChars * kMaxScreenBytes + 1];
  size_t size = ScreenForm(kChars, sizeof kChars - 1, out);
  EXPECT_EQ(std::string_view(out, size), "a\x07\x08\x0a\x0d\u2190\u25BA z");
}

TEST(Cp437Test, NamesShowEveryControlCodeAsGlyphsAndLettersAsTheyAre) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  };
  const Case kCases[] = {
      {"plain.txt", "plain.txt"},
      {"x\x1b]0;T\x07", "x\u2190]0;T\u2022"},
      {"\r\n\x7f", "\u266A\u25D9\u2302"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                  // é stays a letter
      {"\xc4\x80\xe2\x82\xac", "\xc4\x80\xe2\x82\xac"},  // continuations 0x80 and 0x82
      {"x\xc2\x9b" "2J", "x\u252C\u00A2" "2J"},         // U+009B, CSI
      {"\xc2\x9d", "\u252C\u00A5"},                    // U+009D, OSC
      {"\xc2\xa0", "\xc2\xa0"},                        // U+00A0 is no control
      {"\x9b" "2J", "\u00A2" "2J"},                      // a lone CSI byte
      {"\xe2\x9b", "\xe2\u00A2"},                      // a letter cut short
      {"\xe0\x82\x9b", "\xe0\u00E9\u00A2"},            // an overlong U+009B
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},              // the shortest form of U+0800
      {"\xf4\x90\x80\x80", "\xf4\u00C9\u00C7\u00C7"},  // past U+10FFFF
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NameForm(c.name), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace frame

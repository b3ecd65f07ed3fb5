/*
 * Checks the two conversions to code page 437 glyphs: ScreenForm, which lets four control codes
 * act, and NameForm, which lets none through. Tables fix the exact output for chosen bytes, mostly
 * at the borders of well-formed UTF-8. Sweeps then check general properties over many names and
 * code points, using Decoded to read a result back and Utf8Of to build letters, so that the
 * expected values do not come from the code under test.
 */
#include "frame/cp437.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace frame {
namespace {

// The screen form of one character.
std::string ScreenFormOf(unsigned char code) {
  char chars[] = {static_cast<char>(code)};
  char out[kMaxScreenBytes + 1];
  // The call fills `out` while the arguments are evaluated, before the constructor reads it. The
  // length comes from the count returned, as the output has no terminator to rely on.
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
    // Every byte of a longer UTF-8 form is 0x80 or more, so this loop can only catch a control
    // code sent as a single byte; the C1 controls take two and need the check after it.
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
  // The size comes from the array because the text holds a zero byte, at which a string length
  // would stop. Less the terminator, nine characters go in and 13 bytes come out, the two arrows
  // taking three each.
  size_t size = ScreenForm(kChars, sizeof kChars - 1, out);
  EXPECT_EQ(std::string_view(out, size), "a\x07\x08\x0a\x0d\u2190\u25BA z");
}

TEST(Cp437Test, NamesShowEveryControlCodeAsGlyphsAndLettersAsTheyAre) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  };
  // Unlike on the screen, BEL, CR and LF become glyphs here too. A control made of two bytes shows
  // as two glyphs: C2 9B gives those of C2 and of 9B. Some literals are split because a hex escape
  // takes in every hex digit that follows, so the 2 of "2J" would become part of it.
  const Case kCases[] = {
      {"plain.txt", "plain.txt"},
      {"x\x1b]0;T\x07", "x\u2190]0;T\u2022"},
      {"\r\n\x7f", "\u266A\u25D9\u2302"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                    // é stays a letter
      {"\xc4\x80\xe2\x82\xac", "\xc4\x80\xe2\x82\xac"},  // continuations 0x80 and 0x82
      {"x\xc2\x9b"
       "2J",
       "x\u252C\u00A2"
       "2J"},                        // U+009B, CSI
      {"\xc2\x9d", "\u252C\u00A5"},  // U+009D, OSC
      {"\xc2\xa0", "\xc2\xa0"},      // U+00A0 is no control
      {"\x9b"
       "2J",
       "\u00A2"
       "2J"},                                            // a lone CSI byte
      {"\xe2\x9b", "\u0393\u00A2"},                      // a letter cut short
      {"\xe0\x82\x9b", "\u03B1\u00E9\u00A2"},            // an overlong U+009B
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},                  // the shortest form of U+0800
      {"\xf4\x90\x80\x80", "\u2320\u00C9\u00C7\u00C7"},  // past U+10FFFF
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NameForm(c.name), c.shown) << c.name;
  }
}

TEST(Cp437Test, EveryByteOutsideAWellFormedUtf8LetterIsShownAsItsGlyph) {
  struct Case {
    std::string_view what;
    std::string_view name;
    std::string_view shown;
  };
  // The second byte decides at four leads: E0 needs A0 or more, ED 9F or less, F0 90 or more and
  // F4 8F or less, and cases stand on both sides of each limit. After a broken sequence reading
  // resumes at the next byte: in E2 82 C3 A9 the first two become glyphs, while C3 A9 stays a
  // letter.
  const Case kCases[] = {
      {"a lead byte past F4 before a CSI", "\xf5\x9b\x80", "\u2321\u00A2\u00C7"},
      {"the last byte value", "\xff", "\u00A0"},
      {"an old five-byte form", "\xf8\x88\x80\x80\x80", "\u00B0\u00EA\u00C7\u00C7\u00C7"},
      {"C0, an overlong NUL", "\xc0\x80", "\u2514\u00C7"},
      {"C1, an overlong CSI", "\xc1\x9b", "\u2534\u00A2"},
      {"E0 82, an overlong CSI", "\xe0\x82\x9b", "\u03B1\u00E9\u00A2"},
      {"E0 9F, the last overlong three-byte form", "\xe0\x9f\xbf", "\u03B1\u0192\u2510"},
      {"E0 A0, the first three-byte letter", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"ED A0, a surrogate", "\xed\xa0\x80", "\u03C6\u00E1\u00C7"},
      {"ED 9F, the letter before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"F0 8F, an overlong four-byte form", "\xf0\x8f\xbf\xbf", "\u2261\u00C5\u2510\u2510"},
      {"F0 90, the first four-byte letter", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"F4 8F, U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"F4 90, past U+10FFFF", "\xf4\x90\x80\x80", "\u2320\u00C9\u00C7\u00C7"},
      {"lone continuation bytes", "a\xa0-\xbf", "a\u00E1-\u2510"},
      {"a lead byte at the end", "x\xc2", "x\u252C"},
      {"a three-byte letter cut short", "\xe2\x82x", "\u0393\u00E9x"},
      {"a four-byte letter cut short", "\xf0\x9f\x98", "\u2261\u0192\u00FF"},
      {"a continuation byte missing", "\xe2\x82\xc3\xa9", "\u0393\u00E9\xc3\xa9"},
      {"U+009B, a C1 control", "\xc2\x9b", "\u252C\u00A2"},
      {"a two-byte letter", "\xc3\xa9", "\xc3\xa9"},
      {"a four-byte letter", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NameForm(c.name), c.shown) << c.what;
  }
}

// The code points of `text` as a strict decoder reads them: each the
// shortest form of its value, no surrogate, none past U+10FFFF, no byte
// left over; nothing when `text` is not well-formed UTF-8.
std::optional<std::vector<char32_t>> Decoded(std::string_view text) {
  std::vector<char32_t> code_points;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // Length 0 means a continuation byte where a letter should begin. The test for a sequence cut
    // short has to come before the loop below, which reads up to text[i + length - 1].
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The mask keeps the value bits of the lead byte. For E2 82 AC, 0x7F >> 3 is 0x0F, which
    // leaves 2; the next bytes make it 0x82 and then 0x20AC.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = value << 6 | (next & 0x3F);
    }
    // Indexed by length. A value below its entry would have fitted a shorter form: E0 82 9B
    // decodes to 0x9B, less than 0x800, and is rejected as overlong.
    const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      return std::nullopt;
    }
    code_points.push_back(value);
    i += length;
  }
  return code_points;
}

TEST(Cp437Test, ANameAlwaysShowsAsWellFormedUtf8WithoutControlCodes) {
  std::vector<std::string> names;
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      // The braces make a string of exactly these two characters, zero bytes included, which the
      // tables above cannot hold because their views end at the first zero.
      names.push_back({static_cast<char>(first), static_cast<char>(second)});
    }
  }
  // Each lead byte before the bytes at the edges of the continuation ranges.
  const unsigned char kEdges[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9B, 0x9F, 0xA0, 0xBF, 0xC0};
  // Adds 128 * 1000 names. The edge bytes lie on both sides of 80, 90, A0 and C0, where the bytes
  // allowed after a lead begin or end.
  for (int lead = 0x80; lead < 256; ++lead) {
    for (unsigned char a : kEdges) {
      for (unsigned char b : kEdges) {
        for (unsigned char c : kEdges) {
          names.push_back({static_cast<char>(lead), static_cast<char>(a), static_cast<char>(b),
                           static_cast<char>(c)});
        }
      }
    }
  }
  for (const std::string& name : names) {
    std::optional<std::vector<char32_t>> shown = Decoded(NameForm(name));
    // Stops at the first bad name instead of reporting thousands, and guards the dereference
    // below.
    ASSERT_TRUE(shown.has_value()) << ::testing::PrintToString(name);
    for (char32_t code_point : *shown) {
      // Tests code points, not bytes, since a harmless glyph may contain bytes from 80 to 9F:
      // U+00C7 is C3 87.
      ASSERT_FALSE(code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F))
          << ::testing::PrintToString(name) << " shows U+" << std::hex
          << static_cast<uint32_t>(code_point);
    }
  }
}

// The UTF-8 form of a code point from U+0080 up.
std::string Utf8Of(char32_t code_point) {
  size_t length = code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
  std::string bytes(length, '\0');
  // Fills from the last byte backwards, six bits at a time, so that what remains of the value
  // belongs in the lead byte. U+20AC gives AC, then 82, and leaves 2.
  for (size_t k = length - 1; k > 0; --k, code_point >>= 6) {
    bytes[k] = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  // The shift builds the length mark: 0xFF00 >> 3 has the low byte E0, which with the remaining 2
  // makes E2.
  bytes[0] = static_cast<char>(((0xFF00 >> length) & 0xFF) | code_point);
  return bytes;
}

TEST(Cp437Test, EveryLetterPastTheC1ControlsStaysAsItIs) {
  // Starts after the C1 controls, which NameForm turns into glyphs.
  for (char32_t code_point = 0xA0; code_point <= 0x10FFFF; ++code_point) {
    // Surrogates have no well-formed UTF-8, so NameForm would show the three bytes built for one
    // as glyphs.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    std::string letter = Utf8Of(code_point);
    ASSERT_EQ(NameForm(letter), letter) << "U+" << std::hex << static_cast<uint32_t>(code_point);
  }
}

}  // namespace
}  // namespace frame

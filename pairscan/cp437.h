#ifndef PAIRSCAN_CP437_H_
#define PAIRSCAN_CP437_H_

#include <cstddef>
#include <string_view>

namespace pairscan {

// The UTF-8 text of the PC character set's glyph for `code`, control codes
// included; code 0 is a blank, as on a PC screen.
std::string_view Cp437Glyph(unsigned char code);

// The most bytes that ScreenForm makes of one character.
constexpr size_t kMaxScreenBytes = 3;

// Writes to `out` what the screen is sent for `count` characters: BEL, BS,
// LF and CR as they are, to act; every other code as its glyph. `out` needs
// room for kMaxScreenBytes per character and one byte more. Returns the
// number of bytes that count.
size_t ScreenForm(const char* chars, size_t count, char* out);

}  // namespace pairscan

#endif  // PAIRSCAN_CP437_H_

#ifndef FRAME_CP437_H_
#define FRAME_CP437_H_

#include <cstddef>

namespace frame {

// The most bytes that ScreenForm makes of one character.
constexpr size_t kMaxScreenBytes = 3;

// Writes to `out` what the screen is sent for `count` characters: BEL, BS,
// LF and CR as they are, to act; every other code, control codes included, as
// the UTF-8 text of its glyph in the PC character set (code page 437), code 0
// as a blank, as a PC screen shows it. `out` needs
// room for kMaxScreenBytes per character and one byte more. Returns the
// number of bytes that count.
size_t ScreenForm(const char* chars, size_t count, char* out);

// The same for the characters of a name shown on a terminal: control codes
// (0 to 31 and 127) as their glyphs, so that none acts; every other byte as
// it is.
size_t NameForm(const char* chars, size_t count, char* out);

}  // namespace frame

#endif  // FRAME_CP437_H_

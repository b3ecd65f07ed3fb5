#ifndef FRAME_CP437_H_
#define FRAME_CP437_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace frame {

// The most bytes that ScreenForm makes of one character.
constexpr size_t kMaxScreenBytes = 3;

// Writes to `out` what the screen is sent for `count` characters: BEL, BS,
// LF and CR as they are, to act; every other code, control codes included, as
// the UTF-8 text of its glyph in the PC character set (code page 437), code 0
// as a blank, as a PC screen shows it. `out` needs room for kMaxScreenBytes
// per character and one byte more. Returns the number of bytes that count.
size_t ScreenForm(const char* chars, size_t count, char* out);

// What a terminal is sent for a file name: every byte that is no part of
// a well-formed UTF-8 letter (none of an overlong form, a surrogate or a
// code point past U+10FFFF, nor of a sequence cut short), and every control
// code, as the code page 437 glyph of that byte, so that none acts. Control
// codes are the bytes 0 to 31 and 127 and the UTF-8 forms of U+0080 to
// U+009F. Every other letter goes as it is, so UTF-8 letters stay letters.
std::string NameForm(std::string_view name);

}  // namespace frame

#endif  // FRAME_CP437_H_

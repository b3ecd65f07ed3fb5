#ifndef PAIRSCAN_CP437_H_
#define PAIRSCAN_CP437_H_

#include <string_view>

namespace pairscan {

// The UTF-8 text of the PC character set's glyph for `code`, control codes
// included; code 0 is a blank, as on a PC screen.
std::string_view Cp437Glyph(unsigned char code);

}  // namespace pairscan

#endif  // PAIRSCAN_CP437_H_

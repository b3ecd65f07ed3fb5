#ifndef PAIRSCAN_SCREEN_CONSOLE_H_
#define PAIRSCAN_SCREEN_CONSOLE_H_

#include <cstddef>
#include <span>

namespace pairscan {

// Binds ConsoleText to the controlling terminal, handed over as a device
// target, with every byte shown as its code page 437 glyph but BEL, BS, CR
// and LF, which act. The terminal goes into the tool's mode (no echo, no
// line editing, no output processing, signals on) until any end of the tool;
// Ctrl-Z suspends with the old mode back. Ctrl-C becomes the break key.
// Without a controlling terminal the screen is the standard error, bound as
// BindScreenWithoutKeyboard does, and there is no keyboard.
void OpenScreenConsole();

// Binds ConsoleText to a screen on descriptor `fd`, without a keyboard. A
// device gets each hand-over at once; a file or pipe gets the screen's bytes
// gathered into 64 KiB writes, the rest by the ending sequence or
// WriteOutGathered. Either way every group close hands over and is followed
// by the break check, as on a terminal.
void BindScreenWithoutKeyboard(int fd);

// Writes out the gathered screen bytes now; nothing when none are held.
void WriteOutGathered();

// The free part of the gathered screen bytes, where whole write groups may
// be put straight, already in screen form: at least `count` bytes, the
// gathered bytes written out first when fewer are free. Empty unless
// ConsoleText is bound to a gathered screen. Only between groups, when
// ConsoleText holds nothing.
std::span<char> GatheredRoom(size_t count);

// Counts the first `count` bytes of the room as shown, closing a group, then
// makes the break check. Gives the room left after them, which stays the
// room until anything else is shown.
std::span<char> CommitGathered(size_t count);

// Whether a key can be pressed: false without a controlling terminal.
bool HasKeyboard();

// Takes one whole key press, a key typed earlier first, then makes the
// break check. Returns at once without a keyboard.
void WaitKey();

}  // namespace pairscan

#endif  // PAIRSCAN_SCREEN_CONSOLE_H_

#ifndef PAIRSCAN_SCREEN_CONSOLE_H_
#define PAIRSCAN_SCREEN_CONSOLE_H_

namespace pairscan {

// Binds ConsoleText to the controlling terminal, handed over as a device
// target, with every byte shown as its code page 437 glyph but BEL, BS, CR
// and LF, which act. The terminal goes into the tool's mode (no echo, no
// line editing, no output processing, signals on) until any end of the tool;
// Ctrl-Z suspends with the old mode back. Ctrl-C becomes the break key.
// Without a controlling terminal the text goes to the standard error,
// handed over for its kind, and there is no keyboard.
void OpenScreenConsole();

// Whether a key can be pressed: false without a controlling terminal.
bool HasKeyboard();

// Takes one whole key press, a key typed earlier first, then makes the
// break check. Returns at once without a keyboard.
void WaitKey();

}  // namespace pairscan

#endif  // PAIRSCAN_SCREEN_CONSOLE_H_

#ifndef PAIRSCAN_SCREEN_CONSOLE_H_
#define PAIRSCAN_SCREEN_CONSOLE_H_

#include <cstddef>

namespace pairscan {

// A file behind the screen gets its bytes in pieces of this size, the rest
// at the end of the run; a terminal or device gets each hand-over at once.
constexpr size_t kGatherSize = 64 * 1024;

// The screen console: where the screen's bytes go and whether keys can be
// read there.
struct ScreenConsole {
  int fd = 2;
  bool keyboard = false;   // a terminal: keys are read from fd, pauses wait
  bool gathering = false;  // a file: bytes are gathered into whole pieces
  size_t gathered_size = 0;
  char gathered[kGatherSize];
};

extern ScreenConsole Screen;

// Binds ConsoleText to the controlling terminal, handed over as a device
// target, with every byte shown as its code page 437 glyph but BEL, BS, CR
// and LF, which act. The terminal goes into the tool's mode (no echo, no
// line editing, no output processing, signals on) until any end of the tool;
// Ctrl-Z suspends with the old mode back. Ctrl-C becomes the break key.
// Without a controlling terminal the text goes to the standard error,
// handed over for its kind, and there is no keyboard.
void OpenScreenConsole();

// Binds ConsoleText to the screen on `fd`: with `keyboard` as a device
// target that keys are read from; otherwise handed over for the kind of
// what `fd` leads to, gathered when that is a file. Makes Ctrl-C the break
// key, whose stop shows "^C" and a line end.
void BindScreen(int fd, bool keyboard);

// Whether a key can be pressed: false without a controlling terminal.
bool HasKeyboard();

// Takes one whole key press, a key typed earlier first, then makes the
// break check. Returns at once without a keyboard. A break or stop signal
// while it waits ends the tool.
void WaitKey();

}  // namespace pairscan

#endif  // PAIRSCAN_SCREEN_CONSOLE_H_

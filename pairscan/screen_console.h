#ifndef PAIRSCAN_SCREEN_CONSOLE_H_
#define PAIRSCAN_SCREEN_CONSOLE_H_

#include <cstddef>
#include <span>

#include "frame/gathered_output.h"

namespace pairscan {

// A file behind the screen gets its bytes in blocks of this size, the rest
// at the end of the run; a terminal or device gets each hand-over at once.
constexpr size_t kGatherSize = 512 * 1024;

// The screen console: where the screen's bytes go, gathered for a file, and
// whether keys can be read there.
struct ScreenConsole {
  int fd = 2;
  bool keyboard = false;  // a terminal: keys are read from fd, pauses wait
  // The tool's mode is kept for the whole run, not only at the pauses.
  bool keeps_mode = false;
  frame::GatheredOutput output;
};

extern ScreenConsole Screen;

// Binds ConsoleText to the controlling terminal, handed over as a device
// target, with every byte shown as its code page 437 glyph but BEL, BS, CR
// and LF, which act; the screen gets these bytes as they are whatever the
// terminal's output processing. The tool's mode (no echo, no line editing,
// signals on) is kept from now to the end of the run, so that every key
// typed meanwhile waits unechoed for the pauses, as a PC's keyboard buffer
// holds it; but where the standard input or output is a pipe, whose other
// end (a pager) may take the terminal's mode for its own as it starts, the
// terminal keeps the user's mode but while WaitKey waits. Ctrl-C becomes
// the break key. Without a controlling terminal the text goes to the
// standard error, handed over for its kind, and there is no keyboard.
void OpenScreenConsole();

// Whether the screen has a keyboard: keys read on its descriptor.
enum class Keyboard : bool { kAbsent, kPresent };

// Binds ConsoleText to the screen on `fd`, with keys read there when the
// `keyboard` is present. A terminal or other device gets each hand-over at
// once; a file or pipe gets the screen's bytes gathered into blocks of
// kGatherSize, which the stream's writer thread writes while the listing
// goes on, the rest at the end of the run or at WriteOutGathered. Either way
// every write group close hands over and is followed by the break check. Makes
// Ctrl-C the break key, whose break shows "^C" and a line end.
void BindScreen(int fd, Keyboard keyboard);

// Writes out the gathered screen bytes now; nothing when none are gathered.
// Without a keyboard, a failed write of the screen's bytes stores its error
// number, as a console write does; a terminal never fails.
void WriteOutGathered();

// Forgets the gathered screen bytes: none of them is written.
void DropGathered();

// The free part of the gathered screen bytes, where whole write groups may be
// put straight, already in screen form: at least `count` bytes, the gathered
// bytes handed over first (Stream::RoomFor) when fewer are free. Empty unless
// ConsoleText is bound to a gathered screen, or when a terminate signal left
// the gathered bytes unwritten. Only between write groups, when ConsoleText
// buffers nothing. Write groups put there are closed through a
// frame::GatheredGroups on Screen.output.
std::span<char> GatheredRoom(size_t count);

// Whether a key can be pressed: false without a controlling terminal.
bool HasKeyboard();

// Shows the prompt that `show_prompt` writes, then takes one whole key press,
// a key typed earlier first, then makes the break check; without a keyboard
// it shows nothing and returns at once. The tool's mode is in force before
// the prompt shows, and while the wait lasts but while Ctrl-Z suspends the
// tool; where the screen holds no mode for the run, it is given back right
// after. Resumed in the foreground it shows the prompt again, which the
// shell's lines have pushed away. A break or terminate signal while it waits
// ends the tool.
void WaitKey(void (*show_prompt)());

}  // namespace pairscan

#endif  // PAIRSCAN_SCREEN_CONSOLE_H_

#include "pairscan/screen_console.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "frame/console_text.h"
#include "frame/cp437.h"
#include "frame/ending.h"
#include "frame/process.h"
#include "frame/sys_calls.h"

namespace pairscan {

ScreenConsole Screen;

namespace {

constexpr unsigned char kEscape = 27;
// How long the rest of an escape sequence may take to arrive.
constexpr int kSequenceWaitMs = 50;

// A terminal never fails the tool; a file or pipe behind the screen does,
// as the console's own target would, so that a lost listing is no success.
bool Reports() { return !Screen.keyboard && frame::PendingError == 0; }

// Writes what is gathered, then `count` bytes at once.
void WriteOut(const char* bytes, size_t count) {
  bool report = Reports();
  frame::Written written = frame::SendThrough(*Screen.stream, bytes, count, report);
  if (!report || frame::PendingError != 0) return;
  if (uint16_t failure = frame::FailureOf(written, count); failure != 0) {
    frame::PendingError = failure;
  }
}

void WriteAll(const char* bytes, size_t count) {
  if (std::span<char> room = GatheredRoom(count); !room.empty()) {
    std::memcpy(room.data(), bytes, count);
    Screen.stream->write_held += count;
    return;
  }
  WriteOut(bytes, count);
}

// The break stop's text, after the console text still held; what is
// gathered goes out with it, as the tool ends.
void ShowBreak() {
  if (Screen.keyboard) frame::SysTcflush(Screen.fd, TCIFLUSH);
  frame::CloseConsoleText();
  WriteAll("^C\r\n", 4);
  WriteOutGathered();
}

void ShowOnScreen(const char* chars, size_t count) {
  constexpr size_t kMostShown = frame::kConsoleBufferSize * frame::kMaxScreenBytes + 1;
  if (std::span<char> room = GatheredRoom(kMostShown); !room.empty()) {
    CommitGathered(frame::ScreenForm(chars, count, room.data()));
    return;
  }
  char shown[kMostShown];
  WriteOut(shown, frame::ScreenForm(chars, count, shown));
  frame::ActOnBreak();
}

bool ByteArrives(unsigned char& byte) {
  pollfd ready = {Screen.fd, POLLIN, 0};
  return frame::SysPoll(&ready, 1, kSequenceWaitMs) == 1 &&
         frame::SysRead(Screen.fd, &byte, 1) == 1;
}

// Takes the rest of a key press that began with `first`: an escape sequence
// of a function or cursor key, or the continuation bytes of a UTF-8 letter.
void TakeRestOfKey(unsigned char first) {
  unsigned char byte;
  if (first == kEscape) {
    if (!ByteArrives(byte)) return;  // the Escape key alone
    if (byte == 'O') {
      ByteArrives(byte);
    } else if (byte == '[') {
      // Parameters and intermediates up to the final byte.
      while (ByteArrives(byte) && !(byte >= 0x40 && byte <= 0x7E)) {
      }
    }
    return;
  }
  int continuation = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
  while (continuation-- > 0 && ByteArrives(byte)) {
  }
}

}  // namespace

void OpenScreenConsole() {
  int terminal = frame::SysOpen("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC, 0);
  termios saved;
  if (terminal >= 0 && frame::SysTcgetattr(terminal, &saved) == 0) {
    termios working = saved;
    working.c_lflag &= ~(ICANON | ECHO);
    working.c_lflag |= ISIG;
    working.c_oflag &= ~OPOST;
    working.c_cc[VMIN] = 1;
    working.c_cc[VTIME] = 0;
    frame::HoldTerminal(terminal, saved, working);
    BindScreen(terminal, true);
    return;
  }
  if (terminal >= 0) frame::SysClose(terminal);
  BindScreen(2, false);
}

void BindScreen(int fd, bool keyboard) {
  if (Screen.stream != &frame::g_no_stream) frame::LeaveStream(*Screen.stream, false);
  Screen.fd = fd;
  Screen.keyboard = keyboard;
  frame::Stream* stream = frame::StreamOf(fd);
  Screen.stream = stream != nullptr ? stream : &frame::g_no_stream;
  // A file's bytes are gathered, when a block can be had for them.
  frame::AlignedBlock block;
  if (!keyboard && frame::KindOf(fd) == frame::TargetKind::kFile) block.Allocate(kGatherSize);
  if (stream != nullptr) frame::JoinStream(*stream, block, false, !block.empty());
  // Handed over as a device at every group close, so that a break acts
  // where it acts on a terminal; a file's bytes are gathered all the same.
  frame::BindConsoleToScreen(ShowOnScreen, WriteOutGathered, frame::TargetKind::kDevice);
  frame::UseBreakKey(ShowBreak);
}

void WriteOutGathered() { WriteOut(nullptr, 0); }

void DropGathered() { Screen.stream->write_from = Screen.stream->write_held = 0; }

std::span<char> GatheredRoom(size_t count) {
  if (Screen.stream->write_capacity == 0 || frame::ConsoleText.screen != ShowOnScreen) return {};
  // Full pieces go to the stream's writer thread, which writes them while the
  // listing goes on.
  if (ScreenRoom().size() < count) frame::PassBlock(*Screen.stream);
  // Still too little room: a stop left the gathered bytes unwritten.
  if (ScreenRoom().size() < count) return {};
  return ScreenRoom();
}

bool HasKeyboard() { return Screen.keyboard; }

void WaitKey() {
  if (!Screen.keyboard) return;
  // A break that came while the pause line was shown ends the pause at once.
  frame::ActOnBreak();
  unsigned char first;
  if (frame::SysRead(Screen.fd, &first, 1) == 1) TakeRestOfKey(first);
  frame::ActOnBreak();
}

}  // namespace pairscan

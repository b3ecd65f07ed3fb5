#include "pairscan/screen_console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "frame/console_text.h"
#include "frame/cp437.h"
#include "frame/ending.h"
#include "frame/signals.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"
#include "frame/terminal.h"
#include "frame/wait.h"

namespace pairscan {

ScreenConsole Screen;

namespace {

constexpr unsigned char kEscape = 27;
// How long the rest of an escape sequence may take to arrive.
constexpr int kSequenceWaitMs = 50;

// The most bytes that one hand-over shows.
constexpr size_t kMostShown = frame::kConsoleBufferSize * frame::kMaxScreenBytes + 1;

// What output processing (OPOST) can change in the screen's bytes.
constexpr tcflag_t kByteChanges = ONLCR | OCRNL | ONOCR | OLCUC;

// Sends what is gathered, then `count` bytes at once.
void Send(const char* bytes, size_t count) { Screen.output.WriteThrough(bytes, count); }

void OutputProcessingOff(termios& mode) { mode.c_oflag &= ~OPOST; }

// The bytes without the CR of each CR LF, into `out`, for a terminal that
// makes every LF CR LF itself (ONLCR); false when an LF follows no CR,
// which such a terminal cannot show.
bool LeaveReturnsToTheTerminal(const char* bytes, size_t count, char* out, size_t& out_count) {
  out_count = 0;
  for (size_t i = 0; i < count; ++i) {
    bool return_before_feed = bytes[i] == '\r' && i + 1 < count && bytes[i + 1] == '\n';
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
    if (!return_before_feed) out[out_count++] = bytes[i];
  }
  return true;
}

// Writes at most kMostShown bytes so that the terminal shows them as they
// are. Its output processing is left as the user set it, as any program
// that starts meanwhile (a pager in the same pipeline) would take a mode of
// the tool's for its own: where that processing would change the bytes
// other than by ONLCR's CR, it is taken off for this one hand-over.
void WriteToTerminal(const char* bytes, size_t count) {
  frame::RetakeKeptTerminalMode();
  termios mode;
  bool processed = frame::SysTcgetattr(Screen.fd, &mode) == 0 && (mode.c_oflag & OPOST) != 0;
  tcflag_t changes = processed ? mode.c_oflag & kByteChanges : 0;
  if (changes == 0) return Send(bytes, count);
  char fitted[kMostShown];
  size_t fitted_count;
  if (changes == ONLCR && LeaveReturnsToTheTerminal(bytes, count, fitted, fitted_count)) {
    return Send(fitted, fitted_count);
  }
  frame::TakeTerminalMode(OutputProcessingOff);
  Send(bytes, count);
  frame::GiveTerminalModeBack();
}

// Writes what is gathered, then `count` bytes at once.
void WriteOut(const char* bytes, size_t count) {
  if (Screen.keyboard) return WriteToTerminal(bytes, count);
  Send(bytes, count);
}

void WriteAll(const char* bytes, size_t count) {
  if (std::span<char> room = GatheredRoom(count); !room.empty()) {
    std::memcpy(room.data(), bytes, count);
    Screen.output.stream().AddGathered(count);
    return;
  }
  WriteOut(bytes, count);
}

// The break's text, after the console text still buffered; what is
// gathered goes out with it, as the tool ends.
void ShowBreak() {
  if (Screen.keyboard) frame::SysTcflush(Screen.fd, TCIFLUSH);
  frame::ConsoleText.Close();
  WriteAll("^C\r\n", 4);
  WriteOutGathered();
}

void ShowOnScreen(const char* chars, size_t count) {
  if (std::span<char> room = GatheredRoom(kMostShown); !room.empty()) {
    Screen.output.stream().AddGathered(frame::ScreenForm(chars, count, room.data()));
    frame::ActOnBreak();
    return;
  }
  char shown[kMostShown];
  WriteOut(shown, frame::ScreenForm(chars, count, shown));
  frame::ActOnBreak();
}

// Reads the first byte of a key without waiting, so that only the poll
// waits, where a resume gets in: a read that suspended the tool in the
// background goes on in the foreground once `fg` resumes it, where the keys
// typed meanwhile went to the shell, and another reader of the terminal may
// take the byte that the poll saw. Nothing else uses the descriptor
// meanwhile, which the tool opened for itself.
ssize_t ReadWithoutWaiting(unsigned char& byte) {
  int flags = frame::SysFcntl(Screen.fd, F_GETFL);
  if (flags == -1) return -1;
  frame::SysFcntl(Screen.fd, F_SETFL, flags | O_NONBLOCK);
  ssize_t got = frame::SysReadOnce(Screen.fd, &byte, 1);
  int read_errno = errno;
  frame::SysFcntl(Screen.fd, F_SETFL, flags);
  errno = read_errno;
  return got;
}

bool ByteArrives(unsigned char& byte) {
  frame::WaitOutcome outcome;
  do {
    outcome = frame::WaitOnce({frame::WaitKind::kKey, Screen.fd, kSequenceWaitMs});
    // A block written or a signal other than a terminate signal: the time
    // begins anew, which only lengthens a wait that is short.
  } while (outcome == frame::WaitOutcome::kWoken);
  return outcome == frame::WaitOutcome::kReady && frame::SysRead(Screen.fd, &byte, 1) == 1;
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

// The mode of the page pause: each key taken alone and not echoed, Ctrl-C
// the break key, the screen's bytes as they are.
void KeyReadingMode(termios& mode) {
  mode.c_lflag &= ~(ICANON | ECHO);
  mode.c_lflag |= ISIG;
  mode.c_oflag &= ~OPOST;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
}

// Whether the standard input or output is a pipe (or a socket, which some
// shells join a pipeline with), so that another program in the same
// pipeline (a pager) may read the terminal and take its mode too.
bool InPipeline() {
  for (int fd : {0, 1}) {
    struct stat info;
    if (frame::SysFstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void OpenScreenConsole() {
  int terminal = frame::SysOpen("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC, 0);
  termios mode;
  if (terminal >= 0 && frame::SysTcgetattr(terminal, &mode) == 0) {
    frame::UseTerminal(terminal);
    BindScreen(terminal, Keyboard::kPresent);
    Screen.keeps_mode = !InPipeline();
    if (Screen.keeps_mode) frame::KeepTerminalMode(KeyReadingMode);
    return;
  }
  if (terminal >= 0) frame::SysClose(terminal);
  BindScreen(2, Keyboard::kAbsent);
}

void BindScreen(int fd, Keyboard keyboard) {
  Screen.fd = fd;
  Screen.keyboard = keyboard == Keyboard::kPresent;
  // A file's bytes are gathered. A terminal never fails the tool; a file or
  // pipe behind the screen does, as the console's own target would, so that
  // a lost listing is no success.
  bool gathers = !Screen.keyboard && frame::KindOf(fd) == frame::TargetKind::kFile;
  Screen.output.Bind(fd, gathers ? kGatherSize : 0,
                     Screen.keyboard ? frame::Failures::kDropped : frame::Failures::kReported);
  // Handed over as a device at every write group close, so that a break acts
  // where it acts on a terminal; a file's bytes are gathered all the same.
  frame::ConsoleText.BindToScreen(ShowOnScreen, WriteOutGathered, frame::TargetKind::kDevice);
  frame::UseBreakKey(ShowBreak);
}

void WriteOutGathered() { WriteOut(nullptr, 0); }

void DropGathered() { Screen.output.Drop(); }

std::span<char> GatheredRoom(size_t count) {
  if (frame::ConsoleText.screen() != ShowOnScreen) return {};
  // Full blocks go to the stream's writer thread, which writes them while
  // the listing goes on.
  std::span<unsigned char> room = Screen.output.stream().RoomFor(count);
  return {reinterpret_cast<char*>(room.data()), room.size()};
}

bool HasKeyboard() { return Screen.keyboard; }

void WaitKey(void (*show_prompt)()) {
  if (!Screen.keyboard) return;
  // SIGCONT is masked from each look for a resume to the wait, which lets it
  // in: a resume that comes between the two still ends the wait.
  sigset_t resume;
  sigemptyset(&resume);
  sigaddset(&resume, SIGCONT);
  sigset_t before;
  frame::SysSigprocmask(SIG_BLOCK, &resume, &before);
  std::sig_atomic_t resumes = frame::g_signals.resumes;
  // Before the prompt, so that a key pressed as it appears is not echoed.
  bool in_force = frame::TakeTerminalMode(KeyReadingMode);
  show_prompt();
  // A break that came while the prompt was shown ends the wait at once.
  frame::ActOnBreak();
  for (;;) {
    // Resumed in the foreground, after Ctrl-Z and fg: the shell's lines have
    // pushed the prompt away, and its mode may stand. A wait begun in the
    // background may also find itself in the foreground without a resume,
    // where `fg` came before its read could suspend it.
    if (frame::g_signals.resumes != resumes || !in_force) {
      resumes = frame::g_signals.resumes;
      in_force = frame::TakeTerminalMode(KeyReadingMode);
      if (in_force) show_prompt();
    }
    // In the background the read suspends the tool (SIGTTIN) until it is
    // resumed, as it suspends any program that reads its terminal there: a
    // poll would not learn of an `fg`, which resumes only a suspended job.
    if (frame::SysInForeground(Screen.fd)) {
      frame::WaitOutcome outcome = frame::WaitOnce({frame::WaitKind::kKey, Screen.fd, -1, &resume});
      if (outcome == frame::WaitOutcome::kGivenUp) break;
      if (outcome != frame::WaitOutcome::kReady) continue;
    }
    unsigned char first;
    ssize_t got = ReadWithoutWaiting(first);
    if (got == 1) {
      TakeRestOfKey(first);
      break;
    }
    bool waits_on = got == -1 && (errno == EINTR || errno == EAGAIN);
    if (!waits_on || frame::GivesUpWaiting(frame::Transfer::kReading)) break;
  }
  frame::SysSigprocmask(SIG_SETMASK, &before, nullptr);
  if (!Screen.keeps_mode) frame::GiveTerminalModeBack();
  frame::ActOnBreak();
}

}  // namespace pairscan

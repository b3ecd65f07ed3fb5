#include "pairscan/screen_console.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "frame/console_text.h"
#include "frame/program.h"
#include "frame/sys_calls.h"
#include "pairscan/cp437.h"

namespace pairscan {
namespace {

using namespace frame;

constexpr unsigned char kEscape = 27;
// A file behind the standard error gets the screen's bytes in blocks of this
// size, the rest at the end of the run; a terminal or device gets each
// hand-over at once.
constexpr size_t kGatherSize = 64 * 1024;
// How long the rest of an escape sequence may take to arrive.
constexpr int kSequenceWaitMs = 50;

int g_screen_fd = 2;
bool g_has_terminal = false;
termios g_saved_mode;
termios g_tool_mode;
struct sigaction g_saved_suspend;
volatile sig_atomic_t g_break_recorded = 0;
bool g_gathering = false;
char g_gathered[kGatherSize];
size_t g_gathered_size = 0;

void RecordBreak(int) { g_break_recorded = 1; }

// Ctrl-Z: the user's mode back while stopped, the tool's mode on resume.
void Suspend(int signal_number) {
  int saved_errno = errno;
  tcsetattr(g_screen_fd, TCSANOW, &g_saved_mode);
  InstallHandler(signal_number, SIG_DFL);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal_number);
  sigprocmask(SIG_UNBLOCK, &pending, nullptr);
  raise(signal_number);
  // Continued.
  InstallHandler(signal_number, Suspend);
  tcsetattr(g_screen_fd, TCSANOW, &g_tool_mode);
  errno = saved_errno;
}

void WriteOut(const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = SysWrite(g_screen_fd, bytes, count);
    if (written <= 0) return;  // the screen never fails the tool
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

void WriteAll(const char* bytes, size_t count) {
  if (std::span<char> room = GatheredRoom(count); !room.empty()) {
    std::memcpy(room.data(), bytes, count);
    g_gathered_size += count;
    return;
  }
  WriteOut(bytes, count);
}

void RestoreTerminal() {
  tcsetattr(g_screen_fd, TCSANOW, &g_saved_mode);
  sigaction(SIGTSTP, &g_saved_suspend, nullptr);
}

void BreakCheck() {
  if (g_break_recorded == 0) return;
  g_break_recorded = 0;
  if (g_has_terminal) tcflush(g_screen_fd, TCIFLUSH);
  WriteAll("^C\r\n", 4);
  EndProgram(255);
}

void ShowOnScreen(const char* chars, size_t count) {
  constexpr size_t kMostShown = kConsoleBufferSize * kMaxScreenBytes + 1;
  if (std::span<char> room = GatheredRoom(kMostShown); !room.empty()) {
    CommitGathered(ScreenForm(chars, count, room.data()));
    return;
  }
  char shown[kMostShown];
  WriteOut(shown, ScreenForm(chars, count, shown));
  BreakCheck();
}

bool ByteArrives(unsigned char& byte) {
  pollfd ready = {g_screen_fd, POLLIN, 0};
  return SysPoll(&ready, 1, kSequenceWaitMs) == 1 && SysRead(g_screen_fd, &byte, 1) == 1;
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
  int terminal = SysOpen("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC, 0);
  g_has_terminal = terminal >= 0 && tcgetattr(terminal, &g_saved_mode) == 0;
  if (g_has_terminal) {
    g_screen_fd = terminal;
    g_tool_mode = g_saved_mode;
    g_tool_mode.c_lflag &= ~(ICANON | ECHO);
    g_tool_mode.c_lflag |= ISIG;
    g_tool_mode.c_oflag &= ~OPOST;
    g_tool_mode.c_cc[VMIN] = 1;
    g_tool_mode.c_cc[VTIME] = 0;
    sigaction(SIGTSTP, nullptr, &g_saved_suspend);
    SetRestoreStep(RestoreTerminal);
    InstallHandler(SIGTSTP, Suspend);
    // TCSANOW keeps what the user typed ahead.
    tcsetattr(g_screen_fd, TCSANOW, &g_tool_mode);
    BindConsoleToScreen(ShowOnScreen, TargetKind::kDevice);
  } else {
    if (terminal >= 0) SysClose(terminal);
    BindScreenWithoutKeyboard(2);
  }
  InstallHandler(SIGINT, RecordBreak);
}

void BindScreenWithoutKeyboard(int fd) {
  g_screen_fd = fd;
  g_gathering = KindOf(fd) == TargetKind::kFile;
  g_gathered_size = 0;
  SetRestoreStep(WriteOutGathered);
  // Handed over as a device at every group close, so that a break acts
  // where it acts on a terminal; the bytes are gathered all the same.
  BindConsoleToScreen(ShowOnScreen, TargetKind::kDevice);
}

void WriteOutGathered() {
  WriteOut(g_gathered, g_gathered_size);
  g_gathered_size = 0;
}

std::span<char> GatheredRoom(size_t count) {
  if (!g_gathering || ConsoleText.screen != ShowOnScreen) return {};
  if (sizeof g_gathered - g_gathered_size < count) WriteOutGathered();
  return {g_gathered + g_gathered_size, sizeof g_gathered - g_gathered_size};
}

std::span<char> CommitGathered(size_t count) {
  g_gathered_size += count;
  BreakCheck();
  return {g_gathered + g_gathered_size, sizeof g_gathered - g_gathered_size};
}

bool HasKeyboard() { return g_has_terminal; }

void WaitKey() {
  if (!g_has_terminal) return;
  unsigned char first;
  for (;;) {
    // The seam's own read would go on waiting through the break key.
    ssize_t count = g_system_calls.read(g_screen_fd, &first, 1);
    if (count == 1) {
      TakeRestOfKey(first);
      break;
    }
    if (count == 0 || errno != EINTR || g_break_recorded != 0) break;
    ActOnStopSignal();
  }
  BreakCheck();
}

}  // namespace pairscan

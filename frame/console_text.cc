#include "frame/console_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "frame/cp437.h"
#include "frame/process.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"

namespace frame {

TextStream ConsoleText;

namespace {

// Empties the buffer whatever the outcome but a stop, which leaves the
// characters not written for the ending sequence; a failure is stored only
// when `report` is set.
void HandOver(bool report) {
  size_t count = ConsoleText.held;
  ConsoleText.held = 0;
  if (ConsoleText.screen != nullptr) {
    ConsoleText.screen(ConsoleText.buffer, count);
    return;
  }
  if (count == 0 || ConsoleText.stream == nullptr) return;
  Written written = SendThrough(*ConsoleText.stream, ConsoleText.buffer, count, report);
  if (written.error == EINTR) {
    ConsoleText.held = count - written.taken;
    std::memmove(ConsoleText.buffer, ConsoleText.buffer + written.taken, ConsoleText.held);
    return;
  }
  if (!report || PendingError != 0) return;
  // A device may take fewer characters than it is given without failing.
  size_t wanted = ConsoleText.kind == TargetKind::kFile ? count : written.taken;
  if (uint16_t failure = FailureOf(written, wanted); failure != 0) PendingError = failure;
}

// Fills the buffer piece by piece, handing it over each time it is full.
void Append(const char* chars, size_t count) {
  while (count > 0 && PendingError == 0) {
    size_t room = kConsoleBufferSize - ConsoleText.held;
    size_t piece = count < room ? count : room;
    std::memcpy(ConsoleText.buffer + ConsoleText.held, chars, piece);
    ConsoleText.held += piece;
    chars += piece;
    count -= piece;
    if (ConsoleText.held == kConsoleBufferSize) {
      if (ConsoleText.withholding) {
        ConsoleText.withheld.append(ConsoleText.buffer, kConsoleBufferSize);
        ConsoleText.held = 0;
        continue;
      }
      HandOver(true);
      // A stop gave the hand-over up: what it holds waits for the ending,
      // and what comes after is dropped.
      if (ConsoleText.held != 0) return;
    }
  }
}

void AppendBlanks(int width, size_t length) {
  static const std::string kBlanks(kConsoleBufferSize, ' ');
  if (width <= static_cast<int>(length)) return;
  size_t blanks = static_cast<size_t>(width) - length;
  while (blanks > 0 && PendingError == 0) {
    size_t piece = blanks < kBlanks.size() ? blanks : kBlanks.size();
    Append(kBlanks.data(), piece);
    blanks -= piece;
  }
}

}  // namespace

TargetKind KindOf(int fd) {
  // A handle closed at start holds its text as a file target would, so that
  // a short message is lost at the end without failing the tool.
  if (fd >= 0 && fd < 3 && g_process.standard_closed[fd]) return TargetKind::kFile;
  struct stat info;
  if (SysFstat(fd, &info) == 0 && TakesWritesAtOnce(info)) return TargetKind::kDevice;
  return TargetKind::kFile;
}

void BindConsoleText(int fd) {
  if (ConsoleText.stream != nullptr) ConsoleText.stream->console = false;
  ConsoleText.stream = StreamOf(fd);
  if (ConsoleText.stream != nullptr) ConsoleText.stream->console = true;
  ConsoleText.kind = KindOf(fd);
  termios mode;
  ConsoleText.terminal = ConsoleText.kind == TargetKind::kDevice && SysTcgetattr(fd, &mode) == 0;
  ConsoleText.screen = nullptr;
  ConsoleText.screen_close = nullptr;
  ConsoleText.withholding = false;
  DropConsoleText();
}

void BindConsoleToScreen(ScreenWriter screen, ScreenCloser close, TargetKind kind) {
  ConsoleText.kind = kind;
  ConsoleText.terminal = false;  // the screen shows every code as its glyph
  ConsoleText.screen = screen;
  ConsoleText.screen_close = close;
  ConsoleText.withholding = false;
  DropConsoleText();
}

void WriteTextFilling(std::string_view text, int width) {
  if (PendingError != 0) return;
  AppendBlanks(width, text.size());
  Append(text.data(), text.size());
}

void WriteName(std::string_view name) {
  if (!ConsoleText.terminal) {
    WriteText(name);
    return;
  }
  std::string shown = NameForm(name);
  WriteTextFilling(shown, 0);
}

void HandOverGroup() { HandOver(true); }

void WithholdConsoleText() {
  ConsoleText.withholding = ConsoleText.kind == TargetKind::kFile && ConsoleText.screen == nullptr;
}

void SendWithheld() {
  if (!ConsoleText.withholding) return;
  ConsoleText.withholding = false;
  std::string text;
  text.swap(ConsoleText.withheld);
  text.append(ConsoleText.buffer, ConsoleText.held);
  ConsoleText.held = 0;
  WriteTextFilling(text, 0);
}

void DropConsoleText() {
  ConsoleText.withheld.clear();
  ConsoleText.held = 0;
}

void CloseConsoleText() {
  // What was withheld was written before what the buffer holds.
  ConsoleText.withholding = false;
  if (!ConsoleText.withheld.empty() && ConsoleText.stream != nullptr) {
    SendThrough(*ConsoleText.stream, ConsoleText.withheld.data(), ConsoleText.withheld.size(),
                false);
  }
  ConsoleText.withheld.clear();
  HandOver(false);
  if (ConsoleText.screen_close != nullptr) ConsoleText.screen_close();
}

}  // namespace frame

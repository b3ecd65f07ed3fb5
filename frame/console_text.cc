#include "frame/console_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "frame/cp437.h"
#include "frame/standard_handles.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"

namespace frame {

TextStream ConsoleText;

void TextStream::HandOver(Failures failures) {
  size_t count = buffered_;
  buffered_ = 0;
  if (screen_ != nullptr) {
    screen_(buffer_, count);
    return;
  }
  if (count == 0 || stream_ == nullptr) return;
  Written written = stream_->SendThrough(buffer_, count, failures);
  if (written.error == EINTR) {
    buffered_ = count - written.taken;
    std::memmove(buffer_, buffer_ + written.taken, buffered_);
    return;
  }
  if (failures == Failures::kDropped || PendingError != 0) return;
  // A device may take fewer characters than it is given without failing.
  size_t wanted = kind_ == TargetKind::kFile ? count : written.taken;
  if (uint16_t failure = FailureOf(written, wanted); failure != 0) PendingError = failure;
}

void TextStream::Append(const char* chars, size_t count) {
  while (count > 0 && PendingError == 0) {
    size_t room = kConsoleBufferSize - buffered_;
    size_t part = count < room ? count : room;
    std::memcpy(buffer_ + buffered_, chars, part);
    buffered_ += part;
    chars += part;
    count -= part;
    if (buffered_ == kConsoleBufferSize) {
      if (withholding_) {
        withheld_.append(buffer_, kConsoleBufferSize);
        buffered_ = 0;
        continue;
      }
      HandOver(Failures::kReported);
      // An end request gave the hand-over up: what it keeps waits for the
      // ending, and what comes after is dropped.
      if (buffered_ != 0) return;
    }
  }
}

void TextStream::Clear() {
  withholding_ = false;
  Drop();
}

void TextStream::BindToDescriptor(int fd, TargetKind kind) {
  if (stream_ != nullptr) stream_->ReleaseConsole();
  stream_ = StreamOf(fd);
  if (stream_ != nullptr) stream_->CarryConsole();
  kind_ = kind;
  termios mode;
  terminal_ = kind_ == TargetKind::kDevice && SysTcgetattr(fd, &mode) == 0;
  screen_ = nullptr;
  screen_close_ = nullptr;
  Clear();
}

// stream_ stays as it was, but HandOver looks at screen_ first and Withhold refuses a screen, so
// no text goes there meanwhile.
void TextStream::BindToScreen(ScreenWriter screen, ScreenCloser close, TargetKind kind) {
  kind_ = kind;
  terminal_ = false;  // the screen shows every code as its glyph
  screen_ = screen;
  screen_close_ = close;
  Clear();
}

void TextStream::Withhold() { withholding_ = kind_ == TargetKind::kFile && screen_ == nullptr; }

void TextStream::SendWithheld() {
  if (!withholding_) return;
  withholding_ = false;
  std::string text;
  text.swap(withheld_);
  text.append(buffer_, buffered_);
  buffered_ = 0;
  WriteTextSlow(text, 0);
}

// Leaves withholding_ alone, so a file target that was withholding goes on doing so for text
// written after the drop.
void TextStream::Drop() {
  withheld_.clear();
  buffered_ = 0;
}

void TextStream::Close() {
  // What was withheld was written before what is buffered.
  withholding_ = false;
  if (!withheld_.empty() && stream_ != nullptr) {
    stream_->SendThrough(withheld_.data(), withheld_.size(), Failures::kDropped);
  }
  withheld_.clear();
  HandOver(Failures::kDropped);
  if (screen_close_ != nullptr) screen_close_();
}

namespace {

// A width of 300 for one character gives 299 blanks, in parts of 128, 128 and 43. A width no
// greater than the length, negative ones included, gives none.
void AppendBlanks(int width, size_t length) {
  static const std::string kBlanks(kConsoleBufferSize, ' ');
  if (width <= static_cast<int>(length)) return;
  size_t blanks = static_cast<size_t>(width) - length;
  while (blanks > 0 && PendingError == 0) {
    size_t part = blanks < kBlanks.size() ? blanks : kBlanks.size();
    ConsoleText.Append(kBlanks.data(), part);
    blanks -= part;
  }
}

}  // namespace

TargetKind KindOf(int fd) {
  // A handle closed at start keeps its text as a file target would, so that
  // a short message is lost at the end without failing the tool.
  if (fd >= 0 && fd < 3 && g_standard_closed[fd]) return TargetKind::kFile;
  struct stat info;
  if (SysFstat(fd, &info) == 0 && TakesWritesAtOnce(info)) return TargetKind::kDevice;
  return TargetKind::kFile;
}

void BindConsoleText(int fd) { ConsoleText.BindToDescriptor(fd, KindOf(fd)); }

void WriteTextSlow(std::string_view text, int width) {
  if (PendingError != 0) return;
  AppendBlanks(width, text.size());
  ConsoleText.Append(text.data(), text.size());
}

void WriteName(std::string_view name) {
  if (!ConsoleText.terminal()) {
    WriteText(name);
    return;
  }
  std::string shown = NameForm(name);
  WriteTextSlow(shown, 0);
}

}  // namespace frame

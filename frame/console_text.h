#ifndef FRAME_CONSOLE_TEXT_H_
#define FRAME_CONSOLE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/integer_text.h"
#include "frame/pending_error.h"
#include "frame/stream.h"

namespace frame {

constexpr size_t kConsoleBufferSize = 128;

// A device target hands its text over at every group close; a file target
// only when the buffer is full and at the end of the run.
enum class TargetKind { kDevice, kFile };

// Shows `count` characters on a screen instead of writing a descriptor;
// never fails, but may end the tool on a break (frame/ending.h), so
// every hand-over to a screen may end it.
using ScreenWriter = void (*)(const char* chars, size_t count);
// Sends on whatever the screen still keeps, at the end of the run.
using ScreenCloser = void (*)();

// A text stream: a buffer of kConsoleBufferSize characters, handed over to
// the stream of a descriptor (frame/stream.h), after the bytes that files
// written there gather, or to a screen. Only its own operations change it;
// the tools write to it through the free write operations below.
class TextStream {
 public:
  TargetKind kind() const { return kind_; }
  // Names are shown with their control codes as glyphs.
  bool terminal() const { return terminal_; }
  ScreenWriter screen() const { return screen_; }
  // The characters in the buffer, not handed over yet.
  size_t buffered() const { return buffered_; }

  // Appends `text` when the buffer keeps room after it; false otherwise.
  bool AppendLeavingRoom(std::string_view text) {
    // The buffer size is tested first so that compilers see that the copy
    // stays inside the buffer.
    if (text.size() >= kConsoleBufferSize || buffered_ >= kConsoleBufferSize ||
        text.size() >= kConsoleBufferSize - buffered_) {
      return false;
    }
    // A loop: the texts here are a few characters, for which a call or a
    // string instruction costs more than the copy.
    for (char c : text) buffer_[buffered_++] = c;
    return true;
  }
  // Appends `count` characters, handing the buffer over (or setting it aside
  // while withholding) each time it is full, up to the first failure in
  // PendingError; a hand-over that an end request gives up keeps its
  // characters, and those after them are dropped.
  void Append(const char* chars, size_t count);
  // Hands the buffer over, which is empty afterwards whatever the outcome but
  // one that an end request gives up, which leaves the characters not written
  // for the ending sequence; a failure is stored only when kReported.
  void HandOver(Failures failures);

  // Binds the stream, empty, to descriptor `fd` with the kind given
  // (BindConsoleText below asks it); whether it is a terminal is asked now.
  // Each hand-over goes through the stream of `fd`, after the bytes that
  // files written there gather, so that the two keep their order.
  void BindToDescriptor(int fd, TargetKind kind);
  // Binds the stream, empty, to a screen that takes hand-overs of `kind`;
  // `close` runs after the last hand-over.
  void BindToScreen(ScreenWriter screen, ScreenCloser close, TargetKind kind);

  // Makes a file target hand nothing over, however much is written, until
  // SendWithheld: a tool whose standard output may be its input writes its
  // first lines before it opens the input, and they must not land there. A
  // device target is never an input, and still shows each group as it
  // closes.
  void Withhold();
  // Ends the withholding: what was withheld and what is buffered are written
  // on as one text, handed over as full buffers as ever.
  void SendWithheld();
  // Drops every character buffered and withheld, as for a tool whose output
  // would land in its input.
  void Drop();
  // Hands over what is still withheld and buffered, whatever the kind and
  // PendingError, and closes a screen; a failure here is not stored.
  void Close();

 private:
  // Back to empty, bound anew.
  void Clear();

  Stream* stream_ = nullptr;  // the stream of its descriptor, which files written there share
  TargetKind kind_ = TargetKind::kFile;
  bool terminal_ = false;
  ScreenWriter screen_ = nullptr;
  ScreenCloser screen_close_ = nullptr;
  char buffer_[kConsoleBufferSize];
  size_t buffered_ = 0;
  // While withholding, full buffers wait here instead of being handed over.
  bool withholding_ = false;
  std::string withheld_;
};

// The stream on which a tool writes all its messages.
extern TextStream ConsoleText;

// The kind of what `fd` leads to: a device target for what takes writes at
// once (TakesWritesAtOnce of frame/stream.h), a file target otherwise.
TargetKind KindOf(int fd);

// Binds ConsoleText to descriptor `fd` (TextStream::BindToDescriptor) with
// the kind that KindOf asks now.
void BindConsoleText(int fd);

// The write operations of one write group. Each first writes blanks up to
// `width`, and does nothing at all while PendingError is not 0. A hand-over
// that the platform refuses stores its error number; a file target that
// takes fewer characters stores 101. Either way the characters are gone;
// only a hand-over that an end request gives up keeps the rest for
// ConsoleText.Close.
void WriteTextSlow(std::string_view text, int width);  // the general case
inline void WriteText(std::string_view text, int width = 0) {
  // Most writes fit in the buffer as they are.
  if (PendingError == 0 && width <= static_cast<int>(text.size()) &&
      ConsoleText.AppendLeavingRoom(text)) {
    return;
  }
  WriteTextSlow(text, width);
}
inline void WriteChar(char c, int width = 0) { WriteText({&c, 1}, width); }
// Writes a file name: on a terminal its control codes go as their code page
// 437 glyphs (UTF-8), so that a name cannot send control sequences; to
// anything else as WriteText does.
void WriteName(std::string_view name);
inline void WriteInteger(int64_t value, int width = 0) {
  WriteText(DecimalDigits(value).view(), width);
}

// Closes the group: a device target hands the buffered characters over now,
// a failure stored.
inline void EndWrite() {
  if (PendingError == 0 && ConsoleText.kind() == TargetKind::kDevice)
    ConsoleText.HandOver(Failures::kReported);
}
// EndWrite after writing CR LF.
inline void EndLine() {
  WriteText("\r\n");
  EndWrite();
}

}  // namespace frame

#endif  // FRAME_CONSOLE_TEXT_H_

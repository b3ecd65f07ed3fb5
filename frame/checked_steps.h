#ifndef FRAME_CHECKED_STEPS_H_
#define FRAME_CHECKED_STEPS_H_

#include <span>
#include <string>
#include <string_view>

#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/program.h"
#include "frame/same_file.h"
#include "frame/sys_calls.h"

namespace frame {

// A whole line as one write group, then CheckIo at the caller's site.
inline void WriteLine(std::string_view text, CallSite site = CallSite::Here()) {
  WriteText(text);
  EndLine();
  CheckIo(site);
}

// Binds `file` to `name` and opens it for reading, then CheckIo at the
// caller's site.
inline void OpenInput(ByteFile& file, std::string_view name, CallSite site = CallSite::Here()) {
  BindName(file, name);
  OpenForReading(file);
  CheckIo(site);
}

// One step of a tool's loop over `input`, AtEnd and ReadByte each followed
// by CheckIo: hands `work` the byte read and the bytes held after it, which
// count as read too. Where the byte came from the held bytes, they go as
// one span from the block's first byte, so that a scan starts aligned.
// False at the end.
template <typename Work>
bool ReadNextBytes(ByteFile& input, Work& work) {
  bool at_end = AtEnd(input);
  CheckIo();
  if (at_end) return false;
  std::span<const unsigned char> held = HeldBytes(input);
  unsigned char byte = 0;
  ReadByte(input, byte);
  CheckIo();
  if (!held.empty()) {  // its first byte is the one just read
    work(held);
    TakeHeld(input, held.size() - 1);
    return true;
  }
  work(std::span<const unsigned char>(&byte, 1));  // fetched by ReadByte itself
  held = HeldBytes(input);
  work(held);
  TakeHeld(input, held.size());
  return true;
}

// Reads `input` to its end, ReadNextBytes after ReadNextBytes.
template <typename Work>
void ReadThrough(ByteFile& input, Work work) {
  while (ReadNextBytes(input, work)) {
  }
}

// Ends the tool with status 5 for an input that its output lands in (see
// WritesInto), which it must not change, nor read on and on as it grows:
// the console text buffered and withheld is dropped, and the line "TOOL: input
// file is also the output" goes to the standard error unless that lands in
// the input too.
[[noreturn]] inline void EndAsInputIsOutput(std::string_view tool, const ByteFile& input) {
  ConsoleText.Drop();
  if (!WritesInto(2, input.handle)) {
    std::string line = std::string(tool) + ": input file is also the output\n";
    SysWrite(2, line.data(), line.size());
  }
  EndProgram(5);
}

// OpenInput, then EndAsInputIsOutput when the standard output lands in the
// input; otherwise the console text withheld until now (ConsoleText.Withhold)
// is sent on, and CheckIo follows.
inline void OpenInputApartFromOutput(std::string_view tool, ByteFile& file, std::string_view name,
                                     CallSite site = CallSite::Here()) {
  OpenInput(file, name, site);
  if (WritesInto(1, file.handle)) EndAsInputIsOutput(tool, file);
  ConsoleText.SendWithheld();
  CheckIo();
}

}  // namespace frame

#endif  // FRAME_CHECKED_STEPS_H_

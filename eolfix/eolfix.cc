#include "eolfix/eolfix.h"

#include <cstring>

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/program.h"

namespace eolfix {
namespace {

constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;
constexpr unsigned char kCrLf[] = {kCr, kLf};

}  // namespace

void ConvertBytes(std::span<const unsigned char> bytes, frame::ByteFile& output) {
  const unsigned char* next = bytes.data();
  const unsigned char* end = next + bytes.size();
  auto find_cr = [end](const unsigned char* from) {
    auto* found = static_cast<const unsigned char*>(std::memchr(from, kCr, end - from));
    return found != nullptr ? found : end;
  };
  // The next CR is looked for once per CR, not once per line.
  const unsigned char* cr = find_cr(next);
  while (next < end && frame::PendingError == 0) {
    if (cr < next) cr = find_cr(next);
    auto* lf = static_cast<const unsigned char*>(std::memchr(next, kLf, cr - next));
    const unsigned char* stop = lf != nullptr ? lf : cr;
    frame::WriteBytes(output, next, stop - next);
    if (stop == end) break;
    if (*stop == kLf) frame::WriteBytes(output, kCrLf, 2);
    next = stop + 1;
  }
}

std::string DefaultOutputName(std::string_view input_name) {
  return std::string(input_name.substr(0, input_name.find('.'))) + ".CRS";
}

void Run() {
  using namespace frame;
  if (ArgCount() == 0) {
    WriteText("Usage: Eolfix inputfile [outputfile]");
    EndLine();
    CheckIo();
    EndProgram(0);
  }
  std::string input_name(ArgText(1));
  std::string output_name = ArgCount() == 1 ? DefaultOutputName(input_name)
                                            : std::string(ArgText(2));
  WriteText("adding CRs to ");
  WriteText(input_name);
  WriteText(" and outputting to ");
  WriteText(output_name);
  WriteChar('.');
  EndLine();
  CheckIo();

  ByteFile input;
  BindName(input, input_name);
  OpenForReading(input);
  CheckIo();
  // Creating the output would empty the input before it is read.
  if (IsSameFile(input, output_name)) {
    WriteText("Output file is the input file; nothing written.");
    EndLine();
    CheckIo();
    EndProgram(5);
  }
  ByteFile output;
  BindName(output, output_name);
  CreateForWriting(output);
  CheckIo();

  unsigned char byte = 0;
  for (;;) {
    bool at_end = AtEnd(input);
    CheckIo();
    if (at_end) break;
    ReadByte(input, byte);
    CheckIo();
    // The byte just read, then the rest of its block at once.
    ConvertBytes({&byte, 1}, output);
    CheckIo();
    std::span<const unsigned char> held = HeldBytes(input);
    ConvertBytes(held, output);
    TakeHeld(input, held.size());
    CheckIo();
  }
  CloseFile(input);
  CheckIo();
  CloseFile(output);
  CheckIo();
  EndProgram(0);
}

}  // namespace eolfix

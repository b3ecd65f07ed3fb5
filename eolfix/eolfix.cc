#include "eolfix/eolfix.h"

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/program.h"

namespace eolfix {
namespace {

constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;

}  // namespace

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
    if (byte == kCr) continue;
    if (byte == kLf) {
      WriteByte(output, kCr);
      CheckIo();
    }
    WriteByte(output, byte);
    CheckIo();
  }
  CloseFile(input);
  CheckIo();
  CloseFile(output);
  CheckIo();
  EndProgram(0);
}

}  // namespace eolfix

#include "numscan/numscan.h"

#include <string>

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/integer_text.h"
#include "frame/program.h"
#include "frame/checked_steps.h"

namespace numscan {
namespace {

using namespace frame;

constexpr int kPositionWidth = 10;

[[noreturn]] void WriteUsage() {
  WriteLine("Usage: Numscan inputfile number length [-r]");
  WriteLine("       length: length of number in bytes (max 4)");
  WriteLine("       -r: searches for Unix/Amiga format number");
  EndProgram(0);
}

}  // namespace

std::vector<unsigned char> SearchPattern(int32_t number, int length, bool reversed) {
  std::vector<unsigned char> pattern;
  uint32_t bits = static_cast<uint32_t>(number);
  for (int i = 1; i <= length; ++i) {
    int byte_index = reversed ? length - i : i - 1;
    pattern.push_back(static_cast<unsigned char>(bits >> (8 * byte_index)));
  }
  return pattern;
}

void ListPositions(ByteFile& input, std::span<const unsigned char> pattern) {
  Tail tail;
  int64_t position = 0;  // of the next byte read
  auto scan = [&](std::span<const unsigned char> bytes) {
    if (!pattern.empty()) {
      ForEachOccurrence(tail, bytes, pattern, [&](int64_t offset) {
        WriteText(FormatInteger(position + offset, kPositionWidth));
        EndWrite();
        CheckIo();
      });
    }
    position += static_cast<int64_t>(bytes.size());
  };
  ReadInPieces(input, scan);
}

void Run() {
  int count = ArgCount();
  if (count < 3 || count > 4) WriteUsage();
  std::string input_name(ArgText(1));
  int32_t number = ParseInteger(ArgText(2)).value;
  auto length = static_cast<int16_t>(ParseInteger(ArgText(3)).value);
  // The pattern can take bytes only from the number's four.
  if (length > kMaxLength) WriteUsage();
  bool reversed = count == 4 && (ArgText(4) == "-r" || ArgText(4) == "-R");

  WriteText("Searching ");
  WriteName(input_name);
  WriteText(" for number ");
  WriteInteger(number);
  WriteText(" of length ");
  WriteInteger(length);
  WriteChar('.');
  EndLine();
  CheckIo();

  WriteText("Binary form: ");
  EndWrite();
  CheckIo();
  std::vector<unsigned char> pattern = SearchPattern(number, length, reversed);
  for (unsigned char byte : pattern) {
    WriteInteger(byte);
    WriteText("; ");
    EndWrite();
    CheckIo();
  }
  WriteLine("Positions of this sequence follow:");

  ByteFile input;
  OpenInput(input, input_name);

  ListPositions(input, pattern);
  EndLine();
  CheckIo();
  EndProgram(0);
}

}  // namespace numscan

#include "pairscan/pairscan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/integer_text.h"
#include "frame/program.h"
#include "frame/checked_steps.h"
#include "pairscan/screen_console.h"

namespace pairscan {
namespace {

using namespace frame;

// Shown between the two values of a pair: the right-pointing triangle.
constexpr char kTurnsInto = 16;
constexpr int kRunsPerPage = 23;

bool AtEndChecked(ByteFile& file, CallSite site = CallSite::Here()) {
  bool at_end = AtEnd(file);
  CheckIo(site);
  return at_end;
}

void WriteClosingLine(const char* which, int64_t position, const char* other,
                      CallSite site = CallSite::Here()) {
  WriteText(which);
  WriteText(" file ends at ");
  WriteInteger(position);
  WriteText(", before ");
  WriteText(other);
  WriteText(" file.");
  EndLine();
  CheckIo(site);
}

}  // namespace

size_t EqualPrefix(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  constexpr size_t kStep = 4096;
  size_t length = std::min(a.size(), b.size());
  size_t same = 0;
  while (same + kStep <= length && std::memcmp(a.data() + same, b.data() + same, kStep) == 0) {
    same += kStep;
  }
  // Eight bytes a step: the lowest differing bit of the two words tells the
  // first differing byte.
  static_assert(std::endian::native == std::endian::little);
  while (same + sizeof(uint64_t) <= length) {
    uint64_t word_a;
    uint64_t word_b;
    std::memcpy(&word_a, a.data() + same, sizeof word_a);
    std::memcpy(&word_b, b.data() + same, sizeof word_b);
    if (word_a != word_b) return same + std::countr_zero(word_a ^ word_b) / 8;
    same += sizeof(uint64_t);
  }
  while (same < length && a[same] == b[same]) ++same;
  return same;
}

void ListDifferences(ByteFile& first_file, ByteFile& second_file, const ChangeFilter& filter) {
  int64_t position = 0;
  int64_t run_length = 0;
  int16_t run_count = 0;
  unsigned char first = 0;
  unsigned char second = 0;
  for (;; ++position) {
    // Equal pairs outside a run show nothing: pass the bytes both blocks hold
    // in common at once.
    if (run_length == 0) {
      size_t same = EqualPrefix(HeldBytes(first_file), HeldBytes(second_file));
      TakeHeld(first_file, same);
      TakeHeld(second_file, same);
      position += static_cast<int64_t>(same);
    }
    if (AtEndChecked(first_file)) break;
    if (AtEndChecked(second_file)) break;
    ReadByte(first_file, first);
    CheckIo();
    ReadByte(second_file, second);
    CheckIo();
    if (filter.given && (first != filter.byte1 || second != filter.byte2)) first = second;

    if (first != second && run_length == 0) {
      WriteText("Pos ");
      WriteInteger(position);
      WriteChar(':');
      EndWrite();
      CheckIo();
    }
    if (first != second) {
      ++run_length;
      WriteChar(' ');
      WriteInteger(first);
      WriteChar(kTurnsInto);
      WriteInteger(second);
      EndWrite();
      CheckIo();
    }
    if (first == second && run_length != 0) {
      WriteText(". (len ");
      WriteInteger(run_length);
      WriteChar(')');
      EndLine();
      CheckIo();
      run_length = 0;
      run_count = static_cast<int16_t>(run_count + 1);
      // Without a keyboard nobody could end the pause.
      if (run_count % kRunsPerPage == 0 && HasKeyboard()) {
        WriteLine("(Press any key to continue)");
        WaitKey();
      }
    }
  }

  EndLine();
  CheckIo();
  // One CheckIo site a line, so that each end test has its own location.
  if (AtEndChecked(first_file)) {
    if (!AtEndChecked(second_file)) {
      WriteClosingLine("first", position, "second");
    }
  }
  if (AtEndChecked(second_file)) {
    if (!AtEndChecked(first_file)) {
      WriteClosingLine("second", position, "first");
    }
  }
}

void Run() {
  OpenScreenConsole();
  if (ArgCount() < 2) {
    WriteLine("Usage: Pairscan file1 file2 [byte1 byte2]");
    EndProgram(0);
  }
  std::string first_name(ArgText(1));
  std::string second_name(ArgText(2));
  ChangeFilter filter;

  WriteText("Comparing ");
  WriteText(first_name);
  WriteText(" with ");
  WriteText(second_name);
  WriteChar('.');
  EndLine();
  CheckIo();

  if (ArgCount() == 4) {
    filter.given = true;
    filter.byte1 = static_cast<unsigned char>(ParseInteger(ArgText(3)).value);
    filter.byte2 = static_cast<unsigned char>(ParseInteger(ArgText(4)).value);
    WriteText("Only displaying the change ");
    WriteInteger(filter.byte1);
    WriteText(" to ");
    WriteInteger(filter.byte2);
    EndLine();
    CheckIo();
  }

  ByteFile first_file;
  ByteFile second_file;
  OpenInput(first_file, first_name);
  OpenInput(second_file, second_name);

  ListDifferences(first_file, second_file, filter);
  CloseFile(first_file);
  CheckIo();
  CloseFile(second_file);
  CheckIo();
  EndProgram(0);
}

}  // namespace pairscan

#include "eolfix/eolfix.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/program.h"
#include "frame/steps.h"

namespace eolfix {
namespace {

constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;
constexpr unsigned char kCrLf[] = {kCr, kLf};

constexpr size_t kGroup = 16;

// Bit i set when bytes[i] is CR or LF, for the first `count` (at most 16)
// bytes.
uint32_t LineEndMask(const unsigned char* bytes, size_t count) {
#if defined(__SSE2__)
  if (count == kGroup) {
    __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(group, _mm_set1_epi8(kCr)),
                                _mm_cmpeq_epi8(group, _mm_set1_epi8(kLf)));
    return static_cast<uint32_t>(_mm_movemask_epi8(ends));
  }
#endif
  uint32_t mask = 0;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == kCr || bytes[i] == kLf) mask |= 1u << i;
  }
  return mask;
}

}  // namespace

std::string DefaultOutputName(std::string_view input_name) {
  return std::string(input_name.substr(0, input_name.find('.'))) + ".CRS";
}

void ConvertBytes(std::span<const unsigned char> bytes, frame::ByteFile& output) {
  const unsigned char* start = bytes.data();
  const unsigned char* copied = start;  // what lies before has been written
  for (size_t group = 0; group < bytes.size(); group += kGroup) {
    uint32_t ends = LineEndMask(start + group, std::min(kGroup, bytes.size() - group));
    for (; ends != 0; ends &= ends - 1) {
      const unsigned char* end = start + group + std::countr_zero(ends);
      frame::WriteBytes(output, copied, static_cast<size_t>(end - copied));
      if (*end == kLf) frame::WriteBytes(output, kCrLf, 2);
      if (frame::PendingError != 0) return;
      copied = end + 1;
    }
  }
  frame::WriteBytes(output, copied, static_cast<size_t>(start + bytes.size() - copied));
}

void CopyConverted(frame::ByteFile& input, frame::ByteFile& output) {
  frame::ReadInPieces(input, [&](std::span<const unsigned char> bytes) {
    ConvertBytes(bytes, output);
    frame::CheckIo();
  });
}

void Run() {
  using namespace frame;
  if (ArgCount() == 0) {
    WriteLine("Usage: Eolfix inputfile [outputfile]");
    EndProgram(0);
  }
  std::string input_name(ArgText(1));
  std::string output_name =
      ArgCount() == 1 ? DefaultOutputName(input_name) : std::string(ArgText(2));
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
    WriteLine("Output file is the input file; nothing written.");
    EndProgram(5);
  }
  ByteFile output;
  BindName(output, output_name);
  CreateForWriting(output);
  CheckIo();
  CopyConverted(input, output);
  CloseFile(input);
  CheckIo();
  CloseFile(output);
  CheckIo();
  EndProgram(0);
}

}  // namespace eolfix

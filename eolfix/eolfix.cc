#include "eolfix/eolfix.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/program.h"
#include "frame/checked_steps.h"

namespace eolfix {
namespace {

constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;
constexpr size_t kGroup = 16;
constexpr size_t kChunk = 4096;
constexpr size_t kConvertedRoom = 2 * kChunk + kGroup;

// Bit i set when bytes[i] is CR or LF, for the 16 bytes of a group.
uint32_t LineEndMask(const unsigned char* bytes) {
#if defined(__SSE2__)
  __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(group, _mm_set1_epi8(kCr)),
                              _mm_cmpeq_epi8(group, _mm_set1_epi8(kLf)));
  return static_cast<uint32_t>(_mm_movemask_epi8(ends));
#else
  uint32_t mask = 0;
  for (size_t i = 0; i < kGroup; ++i) {
    if (bytes[i] == kCr || bytes[i] == kLf) mask |= 1u << i;
  }
  return mask;
#endif
}

}  // namespace

std::string DefaultOutputName(std::string_view input_name) {
  return std::string(input_name.substr(0, input_name.find('.'))) + ".CRS";
}

size_t ConvertChunk(const unsigned char* in, size_t count, unsigned char* out) {
  unsigned char* next = out;
  size_t i = 0;
  // Sixteen bytes a step while a 16-byte copy from anywhere in the group stays
  // inside the input. Each piece between line ends moves as one fixed 16-byte
  // copy, of which only the piece's own bytes count; the next piece
  // overwrites the rest.
  for (; i + 2 * kGroup <= count; i += kGroup) {
    const unsigned char* piece = in + i;
    for (uint32_t ends = LineEndMask(in + i); ends != 0; ends &= ends - 1) {
      const unsigned char* end = in + i + std::countr_zero(ends);
      std::memcpy(next, piece, kGroup);
      next += end - piece;
      if (*end == kLf) {
        *next++ = kCr;
        *next++ = kLf;
      }
      piece = end + 1;
    }
    std::memcpy(next, piece, kGroup);
    next += in + i + kGroup - piece;
  }
  for (; i < count; ++i) {
    if (in[i] == kCr) continue;
    if (in[i] == kLf) *next++ = kCr;
    *next++ = in[i];
  }
  return static_cast<size_t>(next - out);
}

void ConvertBytes(std::span<const unsigned char> bytes, frame::ByteFile& output) {
  unsigned char converted[kConvertedRoom];
  for (size_t at = 0; at < bytes.size() && frame::PendingError == 0; at += kChunk) {
    size_t count = std::min(kChunk, bytes.size() - at);
    frame::WriteBytes(output, converted, ConvertChunk(bytes.data() + at, count, converted));
  }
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
  WriteName(input_name);
  WriteText(" and outputting to ");
  WriteName(output_name);
  WriteChar('.');
  EndLine();
  CheckIo();

  ByteFile input;
  OpenInput(input, input_name);
  ByteFile output;
  BindName(output, output_name);
  bool apart = CreateApartFrom(output, input);
  CheckIo();
  if (!apart) {
    WriteLine("Output file is the input file; nothing written.");
    EndProgram(5);
  }
  CopyConverted(input, output);
  CloseFile(input);
  CheckIo();
  CloseFile(output);
  CheckIo();
  EndProgram(0);
}

}  // namespace eolfix

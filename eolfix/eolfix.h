#ifndef EOLFIX_EOLFIX_H_
#define EOLFIX_EOLFIX_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "frame/byte_file.h"
#include "frame/simd_level.h"

namespace eolfix {

// The input name cut before its first "." (wherever it stands), plus ".CRS".
std::string DefaultOutputName(std::string_view input_name);

// What one ConvertInto call did.
struct Conversion {
  size_t taken = 0;      // input bytes used
  size_t made = 0;       // bytes written at the start of the room
  bool lf_owed = false;  // the last byte taken was an LF and only its CR fitted
};

// Converts `in` into `room`, every CR dropped and every LF as CR LF, until
// the input is used up or the room is full: while input is left, the room is
// filled to its last byte. Writes nothing outside the room and reads nothing
// outside `in`. The kernel of every level gives the same bytes: it finds the
// line ends of a 32-byte chunk with one AVX2 compare, two SSE2 halves, or
// byte by byte. `level` must be one that the machine runs.
Conversion ConvertInto(std::span<const unsigned char> in, std::span<unsigned char> room,
                       frame::SimdLevel level);

// Writes `bytes` to `output` with every CR dropped and every LF as CR LF,
// as WriteByte would byte by byte, up to the first failure. The bytes are
// made in the output's write block, which goes out whole whenever it fills.
void ConvertBytes(std::span<const unsigned char> bytes, frame::ByteFile& output,
                  frame::SimdLevel level = frame::MachineLevel());

// Reads `input` to its end and writes it converted to `output`, with the
// failure end on any failure.
void CopyConverted(frame::ByteFile& input, frame::ByteFile& output,
                   frame::SimdLevel level = frame::MachineLevel());

// The whole tool on the frame's arguments and console; does not return.
[[noreturn]] void Run();

}  // namespace eolfix

#endif  // EOLFIX_EOLFIX_H_

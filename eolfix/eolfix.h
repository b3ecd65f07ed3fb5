#ifndef EOLFIX_EOLFIX_H_
#define EOLFIX_EOLFIX_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "frame/byte_file.h"

namespace eolfix {

// The input name cut before its first "." (wherever it stands), plus ".CRS".
std::string DefaultOutputName(std::string_view input_name);

// Writes to `out` the `count` bytes at `in` with every CR dropped and every
// LF as CR LF; `out` needs room for 2 * count + 16 bytes. Returns the number
// of bytes written.
size_t ConvertChunk(const unsigned char* in, size_t count, unsigned char* out);

// Writes `bytes` to `output` with every CR dropped and every LF as CR LF,
// as WriteByte would byte by byte, up to the first failure.
void ConvertBytes(std::span<const unsigned char> bytes, frame::ByteFile& output);

// Reads `input` to its end and writes it converted to `output`, with the
// failure stop on any failure.
void CopyConverted(frame::ByteFile& input, frame::ByteFile& output);

// The whole tool on the frame's arguments and console; does not return.
[[noreturn]] void Run();

}  // namespace eolfix

#endif  // EOLFIX_EOLFIX_H_

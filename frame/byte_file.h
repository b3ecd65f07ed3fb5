#ifndef FRAME_BYTE_FILE_H_
#define FRAME_BYTE_FILE_H_

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/pending_error.h"

namespace frame {

constexpr size_t kFileBlockSize = 64 * 1024;

enum class FileState { kUnbound, kClosed, kOpen };

// A file read or written one byte per call. A named file moves whole blocks
// through `block`; the standard handles (the empty name) move one byte per
// platform call. Every failure is stored in PendingError.
struct ByteFile {
  FileState state = FileState::kUnbound;
  std::string name;
  int handle = -1;
  std::vector<unsigned char> block;
  size_t read_next = 0;              // reading: the next byte of `block` to give
  size_t read_end = 0;               // reading: the bytes in `block`
  size_t write_held = 0;             // writing: the bytes gathered in `block`
  size_t write_capacity = 0;         // writing: 0 while no block gathers bytes
  ByteFile* next_written = nullptr;  // the frame's list of files written
};

// Stores the name up to its first NUL character, whole otherwise, and makes
// the file closed. Cannot fail.
void BindName(ByteFile& file, std::string_view name);

// Opens the bound file read-only at position 0 (the empty name: the standard
// input). An open file is closed first. Stores 102 when unbound, 5 for a
// directory, or the platform's error; the file then stays closed.
void OpenForReading(ByteFile& file);

// Creates the bound file, or empties an existing one, for writing (the empty
// name: the standard output). Stores 102 when unbound, or the platform's
// error; the file then stays closed.
void CreateForWriting(ByteFile& file);

// Whether the open file is at or past its end. Answered from the block while
// it holds bytes; otherwise the platform is asked for position and size anew,
// and an input whose position cannot be asked is never at its end. Stores 103
// when the file is not open.
bool AtEndAsked(ByteFile& file);
inline bool AtEnd(ByteFile& file) {
  return file.read_next < file.read_end ? false : AtEndAsked(file);
}

// Gives the next byte. Stores 103 when not open, 100 when no byte is left, or
// the platform's error; `byte` is then unchanged.
void ReadByteFetching(ByteFile& file, unsigned char& byte);
inline void ReadByte(ByteFile& file, unsigned char& byte) {
  if (file.read_next < file.read_end) {
    byte = file.block[file.read_next++];
    return;
  }
  ReadByteFetching(file, byte);
}

// Adds a byte. A full block goes to the file at once, as do the bytes still
// held at CloseFile and in the ending sequence. Stores 103 when not open, the
// platform's error, or 101 when the platform takes fewer bytes than given;
// the bytes it took stay in the file and the rest of the block is dropped.
void WriteByteFlushing(ByteFile& file, unsigned char byte);
inline void WriteByte(ByteFile& file, unsigned char byte) {
  if (file.write_held + 1 < file.write_capacity) {
    file.block[file.write_held++] = byte;
    return;
  }
  WriteByteFlushing(file, byte);
}

// The bytes that the next ReadByte calls give without asking the platform:
// while these last, AtEnd is false and ReadByte cannot fail. Block-wise work
// reads them here and then takes them with TakeHeld.
inline std::span<const unsigned char> HeldBytes(const ByteFile& file) {
  return {file.block.data() + file.read_next, file.read_end - file.read_next};
}
inline void TakeHeld(ByteFile& file, size_t count) { file.read_next += count; }

// The same as WriteByte for each byte in turn, stopping at the first failure.
void WriteBytesFlushing(ByteFile& file, const unsigned char* bytes, size_t count);
inline void WriteBytes(ByteFile& file, const unsigned char* bytes, size_t count) {
  if (PendingError == 0 && count < file.write_capacity - file.write_held) {
    std::copy_n(bytes, count, file.block.data() + file.write_held);  // count may be 0
    file.write_held += count;
    return;
  }
  WriteBytesFlushing(file, bytes, count);
}

// The free room at the end of the write block, for block-wise work that makes
// its bytes in place; empty for a file that gathers no block or while a failure
// is pending. CommitWritten then counts the first `count` bytes of that room as
// written and, when the block is full, hands it to the platform as WriteByte would.
std::span<unsigned char> WriteRoom(ByteFile& file);
void CommitWritten(ByteFile& file, size_t count);

// Writes out what is held and closes the file; the standard handles stay
// open. The file is closed afterwards even when this stores a failure; 103
// when it was not open.
void CloseFile(ByteFile& file);

// True when `name` (the empty name: the standard output) leads to the very
// file that `open_file` has open, by device and inode.
bool IsSameFile(const ByteFile& open_file, std::string_view name);

// Writes out the bytes held by every file open for writing; failures are
// ignored. The ending sequence calls this.
void FlushWrittenFiles();

}  // namespace frame

#endif  // FRAME_BYTE_FILE_H_

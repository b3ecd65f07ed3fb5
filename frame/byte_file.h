#ifndef FRAME_BYTE_FILE_H_
#define FRAME_BYTE_FILE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/pending_error.h"

namespace frame {

constexpr size_t kFileBlockSize = 512 * 1024;

// A block of bytes that starts on a page boundary, where the platform moves
// data fastest; empty until allocated.
class AlignedBlock {
 public:
  AlignedBlock() = default;
  ~AlignedBlock() { Release(); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;

  void Allocate(size_t size);
  void Release();
  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned char& operator[](size_t i) { return data_[i]; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

enum class FileState { kUnbound, kClosed, kOpen };

// A file read or written one byte per call, moving whole blocks through
// `block`; the empty name stands for the standard handles. Every failure is
// stored in PendingError. A file destroyed while open is closed, its held
// bytes written out first; a failure there is not stored.
struct ByteFile {
  ByteFile() = default;
  ~ByteFile();
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;

  FileState state = FileState::kUnbound;
  std::string name;
  int handle = -1;
  // A standard handle, which the file never closes: the empty name's, or the
  // standard output itself for an output name that leads to its file.
  bool standard = false;
  AlignedBlock block;
  // Reading: whether the end can be told by reading ahead (a file whose
  // position can be asked: regular files, block and seekable character
  // devices); other inputs are never at their end.
  bool reads_ahead = false;
  uint16_t read_ahead_error = 0;     // a failure met reading ahead, for ReadByte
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
// directory, 6 for another name of a standard handle closed at start, or the
// platform's error; the file then stays closed.
void OpenForReading(ByteFile& file);

// Creates the bound file, or empties an existing regular file, for writing
// (the empty name: the standard output, which is never emptied; a name that
// leads to the standard output's file is written through the standard
// output, the same way). A terminal or other character device behind the
// standard output gets every write at once; anything else gathers whole
// blocks. Stores 102 when unbound, 6 for another name of a standard handle
// closed at start, or the platform's error; the file then stays closed.
void CreateForWriting(ByteFile& file);

// The same, unless what is written to the file that the name leads to
// lands in what `input` has open (WritesInto of frame/same_file.h; a
// terminal, other character device or socket never does): then nothing is
// emptied, the file stays closed and false is returned. The check is made on
// the opened descriptor, so no renaming between check and use can empty the
// input.
bool CreateApartFrom(ByteFile& file, const ByteFile& input);

// True when the two open files may show the same data (CompareData of
// frame/same_file.h is not kNo): one file, an overlay or FUSE view of it, or
// loop devices whose chains of backing files meet or cannot be followed.
bool IsSameFile(const ByteFile& first, const ByteFile& second);

// Whether the open file is at or past its end. Answered from the block while
// it holds bytes; otherwise a file that reads ahead fetches the next block
// and is at its end when that gives no byte (a failure there is kept for the
// ReadByte that needs the byte, and the answer is false); any other input is
// never at its end. Stores 103 when the file is not open.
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
// platform's error, or 101 when the platform takes nothing more; the bytes it
// took stay in the file and the rest of the block is dropped.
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

// The same as WriteByte for each byte in turn, stopping at the first failure;
// a file without a block gets the bytes in one hand-over.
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

// Writes out the bytes that files open for writing hold for descriptor `fd`
// (every descriptor when `fd` is -1); a failure is stored only when `report`.
void FlushHeldFor(int fd, bool report);

// Writes out the bytes held by every file open for writing; failures are
// ignored. The ending sequence calls this.
inline void FlushWrittenFiles() { FlushHeldFor(-1, false); }

}  // namespace frame

#endif  // FRAME_BYTE_FILE_H_

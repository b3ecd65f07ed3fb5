#ifndef FRAME_BYTE_FILE_H_
#define FRAME_BYTE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/pending_error.h"
#include "frame/stream.h"

namespace frame {

enum class FileState { kUnbound, kClosed, kOpen };

// A file read or written one byte per call, moving whole blocks through the
// stream of its descriptor (frame/stream.h), which every file open on the
// same descriptor shares; the empty name stands for the standard handles.
// Every failure is stored in PendingError. A file destroyed while open is
// closed, its gathered bytes written out first; a failure there is not
// stored.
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
  Transfer direction = Transfer::kWriting;
  Stream* stream = &g_no_stream;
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
// standard output, but the null device, gets every write at once; anything
// else gathers whole blocks. Stores 102 when unbound, 6 for another name of
// a standard handle closed at start, or the platform's error; the file then
// stays closed.
void CreateForWriting(ByteFile& file);

// The same, unless what is written to the file that the name leads to
// lands in what `input` has open (WritesInto of frame/same_file.h; a
// terminal, other character device or socket never does): then nothing is
// emptied, the file stays closed and false is returned. The check is made on
// the opened descriptor, so no renaming between check and use can empty the
// input.
bool CreateApartFrom(ByteFile& file, const ByteFile& input);

// Whether the open file is at or past its end. Answered from the block while
// it holds bytes; otherwise a file whose position can be asked fetches the
// next block and is at its end when that gives no byte (a failure there is
// kept for the ReadByte that needs the byte, and the answer is false); any
// other input is never at its end. Stores 103 when the file is not open.
bool AtEndSlow(ByteFile& file);
inline bool AtEnd(ByteFile& file) { return file.stream->HoldsBytes() ? false : AtEndSlow(file); }

// Gives the next byte of the file's stream: while two files read one
// stream, each call takes the next byte of it. Stores 103 when not open, 6
// when open for writing, 100 when no byte is left, or the platform's error;
// `byte` is then unchanged, as it is when an end request gave the read up.
void ReadByteSlow(ByteFile& file, unsigned char& byte);
inline void ReadByte(ByteFile& file, unsigned char& byte) {
  Stream& stream = *file.stream;
  if (stream.HoldsBytes()) {
    byte = stream.TakeHeldByte();
    return;
  }
  ReadByteSlow(file, byte);
}

// Adds a byte. A full block goes to the file at once, as do the bytes still
// gathered at CloseFile and in the ending sequence. Stores 103 when not
// open, 6 when open for reading, the platform's error, or 101 for a short
// write that takes nothing; the bytes it took stay in the file and the rest
// of the block is dropped. A write that an end request gives up keeps the
// rest for the ending sequence.
void WriteByteSlow(ByteFile& file, unsigned char byte);
inline void WriteByte(ByteFile& file, unsigned char byte) {
  if (!file.stream->GatherLeavingRoom(byte)) WriteByteSlow(file, byte);
}

// The bytes that the next ReadByte calls give without asking the platform:
// while these last, AtEnd is false and ReadByte cannot fail. Block-wise work
// reads them here and then takes them with TakeHeld. Empty while another
// file reads the same stream, whose bytes alternate between the two.
inline std::span<const unsigned char> HeldBytes(const ByteFile& file) {
  return file.stream->HeldBytes();
}
inline void TakeHeld(ByteFile& file, size_t count) { file.stream->TakeHeld(count); }

// The same as WriteByte for each byte in turn, up to the first failure;
// a file without a block gets the bytes in one hand-over.
void WriteBytesSlow(ByteFile& file, const unsigned char* bytes, size_t count);
inline void WriteBytes(ByteFile& file, const unsigned char* bytes, size_t count) {
  if (PendingError == 0 && file.stream->GatherLeavingRoom(bytes, count)) return;
  WriteBytesSlow(file, bytes, count);
}

// The free room at the end of the write block (Stream::FreeRoom), for
// block-wise work that makes its bytes in place; empty for a file that
// gathers no block or while a failure is pending. CommitWritten then counts
// the first `count` bytes of that room as gathered (Stream::AddGathered)
// and, when the block is full, hands it over as WriteByte would.
std::span<unsigned char> WriteRoom(ByteFile& file);
void CommitWritten(ByteFile& file, size_t count);

// Writes out what is gathered and closes the file; the standard handles stay
// open, as does a descriptor whose gathered bytes an end request left for the
// ending sequence. The file is closed afterwards even when this stores a
// failure; 103 when it was not open.
void CloseFile(ByteFile& file);

}  // namespace frame

#endif  // FRAME_BYTE_FILE_H_

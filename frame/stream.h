#ifndef FRAME_STREAM_H_
#define FRAME_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/call_site.h"
#include "frame/sys_calls.h"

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
  // Takes over the bytes of `other`, which is left empty; its own are released.
  void Take(AlignedBlock& other);
  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned char& operator[](size_t i) { return data_[i]; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// A thread that writes the whole blocks of one stream while the tool goes
// on making the next ones (frame/stream.cc).
struct Writer;

// The one record of a descriptor that the tool reads or writes: every file
// open on the descriptor, and the console text written to it, go through it,
// so that its bytes keep their order. A stream is read or written, never both.
struct Stream {
  int fd = -1;
  int files = 0;         // files open on it
  int readers = 0;       // of them, files that read
  bool console = false;  // console text is written through it
  AlignedBlock block;
  // Reading: whether the end can be told by reading ahead (a descriptor
  // whose position can be asked: regular files, block and seekable character
  // devices); other inputs are never at their end.
  bool reads_ahead = false;
  uint16_t read_ahead_error = 0;  // a failure met reading ahead, for the read that needs the byte
  size_t read_next = 0;           // the next byte of `block` to give
  size_t read_end = 0;            // the bytes fetched into `block`
  // Writing: bytes are gathered in `block` up to `write_capacity` (0: each
  // write goes at once); those before `write_from` are written already, the
  // rest of a write that a stop gave up.
  size_t write_from = 0;
  size_t write_held = 0;
  size_t write_capacity = 0;
  // Writing whole blocks: the stream's writer thread, made at its first
  // full block; null while there is none. Once none could be had, or none
  // would pay, `writes_itself` is set and each block is written as it is
  // handed on, without asking again.
  Writer* writer = nullptr;
  bool writes_itself = false;
};

// The part of a gathering stream's block after the bytes it holds, where
// bytes may be made in place.
inline std::span<unsigned char> FreeRoom(Stream& stream) {
  return {stream.block.data() + stream.write_held, stream.write_capacity - stream.write_held};
}

// Whether what has status `info` is to get every write at once: a terminal
// or other character device, whose reader sees the bytes as they come. Not
// the null device: it keeps nothing and never fails, so nobody can tell when
// its bytes arrived, and it gathers as a file does.
bool TakesWritesAtOnce(const struct stat& info);

// The stream of a file that is not open: it holds nothing and has no room.
extern Stream g_no_stream;

// The stream of `fd`, made when there is none; a file joins it with
// JoinStream. Null when every stream record is in use (too many open files).
Stream* StreamOf(int fd);

// Counts a file as open on `stream`, reading or writing, and gives the
// stream `block` when it has none. A writer gathers whole blocks when
// `gathers`. LeaveStream undoes it; the last file to leave empties the
// stream, whose held bytes must have been written out.
void JoinStream(Stream& stream, AlignedBlock& block, bool reading, bool gathers);
void LeaveStream(Stream& stream, bool reading);

// Fetches the next block of a read stream, replacing what it held: the
// count of bytes, or -1 with errno set (EINTR: the interrupt policy gave the
// read up, or a writer thread found a failure, which the next CheckIo acts
// on). A read that may wait (a pipe, FIFO, socket or terminal) waits for the
// input and the writer threads together, so that a failure found while the
// input is slow ends the tool as the write itself would have.
long FetchBlock(Stream& stream);

// Writes out what `stream` holds, its writer's blocks first, then `count`
// more bytes at once, and gives what became of those (see Written). When a
// stop gives the write up, the unwritten held bytes stay held and the caller
// keeps the rest of its own. A failure of the held bytes is stored in
// PendingError only when `report`: the platform's error number, or 101 when
// the platform takes nothing more; they are dropped then, and the caller's
// bytes are not written.
Written SendThrough(Stream& stream, const void* bytes, size_t count, bool report);

// Hands the stream's full block on: to its writer thread, which writes the
// blocks it is given in order while the tool goes on, or at once where no
// thread or no further block can be had. Waits while the writer has as many
// blocks as it takes. A failure of an earlier block found now is stored in
// PendingError as SendThrough stores one; the blocks after it are dropped.
// When a stop gives the wait up, the block stays held.
void PassBlock(Stream& stream);

// Whether `stream` still holds bytes that are not written, its writer's
// blocks included.
bool HoldsUnwritten(const Stream& stream);

// A failure that a writer thread finds belongs to the CheckIo that followed
// the hand-over of its block, as if the block had been written there. While
// a block handed over waits for that site, kSiteWanted is set in
// g_checks_due (frame/process.h), and CheckIo gives the site here.
void GiveSite(const CallSite& site);

// What CheckIo does before it acts on a failure or a stop: the failure that
// a writer thread found, if any, is stored in PendingError as SendThrough
// stores one, replacing the tool's own, since without the thread the tool
// would have stopped at the write. Where none was found but the tool has a
// failure of its own pending, the blocks handed over before it are written
// out first, as they would have been, and a failure among them is taken the
// same way; a stop gives that wait up.
void TakeWriterFailure();

// The site that the failure now pending belongs to: that of the check after
// its block's hand-over, or `here`.
CallSite FailureSite(const CallSite& here);

// Writes out the bytes that every stream holds, its writer's blocks first,
// failures ignored; bytes that a further stop gives up again stay held. The
// ending sequence calls this.
void WriteOutStreams();

}  // namespace frame

#endif  // FRAME_STREAM_H_

#ifndef FRAME_STREAM_H_
#define FRAME_STREAM_H_

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/aligned_block.h"
#include "frame/pending_error.h"
#include "frame/sys_calls.h"

namespace frame {

// A tool reads or writes a handful of descriptors: its files, the standard
// handles and a terminal.
constexpr size_t kStreamRecords = 8;

// A thread that writes a stream's whole blocks (frame/writer.h).
struct Writer;

// Whether a writer's bytes go out at every write or are gathered into
// blocks first.
enum class Gathering : bool { kAtOnce, kIntoBlocks };

// The one record of a descriptor that the tool reads or writes: every file
// open on the descriptor, and the console text written to it, go through it,
// so that its bytes keep their order. Only its own operations change it.
//
// A stream is read or written, never both. Reading, its block holds the bytes
// fetched from the descriptor; the held bytes, from the next one to give to
// the end of those fetched, are given without asking the platform. Writing, a
// stream that gathers (its capacity is its block's size) keeps the bytes
// written in its block until the block is full, then hands it over; one that
// does not (capacity 0) writes every write at once. Of the gathered bytes,
// those before the written mark went out already: the rest of a write that an
// end request gave up. These are always true, and debug builds assert them:
//   0 <= readers <= files;
//   next to give <= fetched <= block size;
//   written mark <= gathered <= capacity <= block size, capacity 0 or the
//   block size;
//   a stream that fetched bytes gathers none; a writer thread only while
//   gathering.
class Stream {
 public:
  int fd() const { return fd_; }

  // Reading.

  // Whether bytes are held: the next ReadByte takes one without the platform.
  bool HoldsBytes() const { return read_next_ < read_end_; }
  // Gives the next held byte; only while HoldsBytes.
  unsigned char TakeHeldByte() {
    assert(HoldsBytes());
    return block_[read_next_++];
  }
  // The held bytes while one file alone reads the stream; empty while two
  // do, whose bytes alternate between them.
  std::span<const unsigned char> HeldBytes() const {
    if (readers_ != 1) return {};
    return {block_.data() + read_next_, read_end_ - read_next_};
  }
  // Counts the first `count` held bytes as given.
  void TakeHeld(size_t count) {
    assert(count <= read_end_ - read_next_);
    read_next_ += count;
  }
  // Whether the next byte to give is the one at the descriptor's position,
  // and given to one file alone: one file reads the stream, it is seekable,
  // no failure is kept, and no byte is held. Work that reads the
  // descriptor itself may start only then.
  bool ReadsAloneAtPosition() const {
    return readers_ == 1 && seekable_ && fetch_error_ == 0 && !HoldsBytes();
  }
  // Whether the descriptor is seekable: its position can be asked (regular
  // files, block and seekable character devices), so its end is found by
  // fetching the next block; other inputs are never at their end. Set once
  // it is open.
  void SetSeekable(bool seekable);
  // A failure met fetching a block to find the end, kept for the read that
  // needs the byte; 0 while none.
  uint16_t fetch_error() const { return fetch_error_; }
  // Whether a seekable stream is at its end, asked while no byte is held:
  // fetches the next block, which is the end when it gives none. A failure
  // there is kept (fetch_error) and the answer is false, as it is for an
  // input that is not seekable or kept a failure already; a fetch that an
  // end request gave up is made again by the next call.
  bool AtEndSlow();
  // Fetches the next block, replacing what it held: the count of bytes, or -1
  // with errno set (EINTR: the interrupt policy gave the read up, or a writer
  // thread found a failure, which the next CheckIo acts on). A read that may
  // wait (a pipe, FIFO, socket or terminal in the foreground) waits in
  // WaitOnce first, so that an end request that comes just before is not lost
  // and a failure found while the input is slow ends the tool as the write
  // itself would have.
  long FetchBlock();

  // Writing.

  // Whether written bytes are gathered in the block.
  bool Gathers() const { return capacity_ != 0; }
  // The part of the block after the gathered bytes, where bytes may be made
  // in place; empty for a stream that does not gather.
  std::span<unsigned char> FreeRoom() { return {block_.data() + gathered_, capacity_ - gathered_}; }
  // At least `count` bytes of free room, the gathered block handed over
  // first (PassBlock) when less is free. Empty for a stream that does not
  // gather, and when an end request left the gathered bytes unwritten.
  std::span<unsigned char> RoomFor(size_t count);
  // Counts the first `count` bytes of the free room as gathered.
  void AddGathered(size_t count) {
    assert(count <= capacity_ - gathered_);
    gathered_ += count;
  }
  // Gathers `byte` when the block keeps room after it; false otherwise.
  bool GatherLeavingRoom(unsigned char byte) {
    if (gathered_ + 1 >= capacity_) return false;
    block_[gathered_++] = byte;
    return true;
  }
  // Gathers `count` bytes when the block keeps room after them; false
  // otherwise.
  bool GatherLeavingRoom(const unsigned char* bytes, size_t count) {
    if (count >= capacity_ - gathered_) return false;
    std::copy_n(bytes, count, block_.data() + gathered_);  // count may be 0
    gathered_ += count;
    return true;
  }
  // Gathers `count` bytes, handing each full block over (PassBlock), up to
  // the first failure in PendingError; a full block that an end request left
  // unwritten gathers nothing more.
  void Gather(const unsigned char* bytes, size_t count);
  // Forgets the gathered bytes: none of them is written.
  void DropGathered();
  // Hands the gathered block over, full or with too little room left: to the
  // writer thread, which writes the blocks it is given in order while the
  // tool goes on, or at once where no thread or no further block can be had.
  // Waits while the writer has as many blocks as it takes. A failure of an
  // earlier block found now is stored in PendingError as SendThrough stores
  // one; the blocks after it are dropped. When an end request gives the wait
  // up, the block stays gathered.
  void PassBlock();
  // Writes out what the stream gathered, its writer's blocks first, then
  // `count` more bytes at once, and gives what became of those (see Written).
  // When an end request gives the write up, the unwritten gathered bytes stay
  // gathered and the caller keeps the rest of its own. A failure of the
  // gathered bytes is stored in PendingError only when kReported: the
  // platform's error number, or 101 for a short write that takes nothing; they
  // are dropped then, and the caller's bytes are not written.
  Written SendThrough(const void* bytes, size_t count, Failures failures);
  // Whether bytes are not written yet, its writer's blocks included.
  bool HasUnwritten() const;
  // Whether a writer thread writes the stream's blocks.
  bool HasWriterThread() const { return writer_ != nullptr; }
  // The writer thread that writes the stream's blocks (frame/writer.h), or
  // null.
  Writer* writer() const { return writer_; }
  // Takes the failure that the writer found, if any (TakeFailureOf), and
  // then drops the gathered bytes. Gives the errno of the failed call, or 0.
  // Only while the stream has a writer thread.
  int TakeFailure(Failures failures);

  // Users.

  // Counts a file as open on the stream, reading or writing, and gives the
  // stream `block` when it has none; `gathering` says how a writer's bytes
  // go out, and is ignored for a reader. Leave undoes it; the last file to
  // leave empties the stream, unless bytes are left unwritten.
  void Join(AlignedBlock& block, Transfer direction, Gathering gathering);
  void Leave(Transfer direction);
  // Console text is written through the stream from CarryConsole until
  // ReleaseConsole; the stream is kept meanwhile, even with no file.
  void CarryConsole() { console_ = true; }
  void ReleaseConsole() { console_ = false; }
  // Whether a file reads the stream and it is seekable: the position of
  // such an input is where a failure found later puts it back.
  bool ReadAndSeekable() const { return readers_ > 0 && seekable_; }

 private:
  friend Stream* StreamOf(int fd);

  // The free record of `fd`: empty.
  void Reset(int fd);
  // Back to the state of a stream that nothing uses.
  void Empty();
  // A record that another descriptor may take: never used, or left by the
  // files and the console text of a descriptor that is not standard, with
  // nothing left to write.
  bool IsFree() const;
  // Waits until the writer has written every block it was given: {0, 0}, or
  // {0, EINTR} when an end request gave the wait up, or the failure it found.
  Written Drain(Failures failures);
  // Waits until `fd` can be read, in WaitOnce; false, with errno EINTR,
  // when the wait was given up.
  static bool AwaitInput(int fd);
  // Writes as SysWrite does. To a pipe, socket or terminal, each call waits
  // for room in WaitOnce first, and to a pipe takes no more than the room
  // it has, so that the write itself never waits.
  Written WriteWaiting(const void* bytes, size_t count);
  // The bytes that a write to the stream's descriptor can take without
  // waiting, of `count`.
  size_t RoomToWrite(size_t count) const;
  void AssertValid() const {
    assert(readers_ >= 0 && readers_ <= files_);
    assert(read_next_ <= read_end_ && read_end_ <= block_.size());
    assert(written_ <= gathered_ && gathered_ <= capacity_);
    assert(capacity_ == 0 || capacity_ == block_.size());
    assert(read_end_ == 0 || capacity_ == 0);
    assert(writer_ == nullptr || capacity_ != 0);
  }

  int fd_ = -1;
  int files_ = 0;         // files open on it
  int readers_ = 0;       // of them, files that read
  bool console_ = false;  // console text is written through it
  AlignedBlock block_;
  bool seekable_ = false;
  uint16_t fetch_error_ = 0;
  size_t read_next_ = 0;  // the next byte of the block to give
  size_t read_end_ = 0;   // the bytes fetched into the block
  size_t written_ = 0;    // the written mark among the gathered bytes
  size_t gathered_ = 0;
  size_t capacity_ = 0;
  // The stream's writer thread, made at its first full block; null while
  // there is none. Once none could be had, or none would pay,
  // `writes_itself_` is set and each block is written as it is handed over,
  // without asking again.
  Writer* writer_ = nullptr;
  bool writes_itself_ = false;
  // What the descriptor is, as far as a write may wait on it; asked at the
  // first write.
  enum class WriteWaits : unsigned char { kUnknown, kNever, kOnRoom, kOnPipeRoom };
  WriteWaits write_waits_ = WriteWaits::kUnknown;
};

// Whether what has status `info` is to get every write at once: a terminal
// or other character device, whose reader sees the bytes as they come. Not
// the null device: it keeps nothing and never fails, so nobody can tell when
// its bytes arrived, and it gathers as a file does.
bool TakesWritesAtOnce(const struct stat& info);

// The stream of a file that is not open: it holds nothing and has no room.
extern Stream g_no_stream;

// The stream of `fd`, made when there is none; a file joins it with
// Stream::Join. Null when every stream record is in use (too many open
// files).
Stream* StreamOf(int fd);

// Every stream record, in use or free.
std::span<Stream, kStreamRecords> Streams();

// Writes out the bytes that every stream has unwritten, its writer's blocks
// first, failures ignored; bytes whose write the ending gives up again (its
// deadline, or a further terminate signal) stay gathered. The ending
// sequence calls this. Where the ending cuts a writer thread's blocks short,
// the blocks after the first one not written whole are dropped, and the
// inputs are put back where they stood at the check after that block, as
// for a failure: the tool without the thread would have ended at its write.
void WriteOutStreams();

}  // namespace frame

#endif  // FRAME_STREAM_H_

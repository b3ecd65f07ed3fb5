#ifndef FRAME_AHEAD_PIECES_H_
#define FRAME_AHEAD_PIECES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "frame/byte_file.h"

namespace frame {

// Reads a regular file, or the two files of a comparison, in pieces that
// worker threads read with pread and work on ahead of the tool, each on a
// processor of its own; the tool takes the results in offset order and does
// every output and every CheckIo itself. A piece is used only when every
// piece before it was read whole, its block's pieces were read after the
// tool's last wait and neither file has changed since the pieces began, so
// that what is taken is what the ordinary read path reads; the first block
// that is not hands everything from its start on to that path, failures
// and all.
constexpr size_t kAheadPieceSize = size_t{256} << 10;
// The tools' results keep offsets within a piece in 32 bits.
static_assert(kAheadPieceSize <= UINT32_MAX, "an offset within a piece fits 32 bits");

// What the work made of a piece: bytes of any number up to
// kMostPieceResult, kept until the tool has taken the piece. Where a piece
// gives more, the tool's own work on it outweighs the read, and workers
// would only draw the bytes from memory twice: the block path reads on.
// The bound also keeps the memory of the results that wait small.
constexpr size_t kMostPieceResult = size_t{64} << 10;
struct PieceResult {
  unsigned char* bytes = nullptr;
  size_t size = 0;
  size_t room = 0;
};

// Adds `count` bytes to the result; false when that would pass
// kMostPieceResult or no memory can be had.
bool AddToResult(PieceResult& result, const void* bytes, size_t count);

// A piece read whole: kAheadPieceSize bytes of each file, `second` empty
// for one file.
struct PieceBytes {
  std::span<const unsigned char> first;
  std::span<const unsigned char> second;
};

// Works out the result of a piece into `result`, which comes empty; false
// when it cannot (AddToResult refused), and the piece then goes to the
// ordinary read path. Runs on a worker, with every signal masked, or on the
// tool's thread between its takes: it calls nothing of the frame but
// AddToResult.
using PieceWork = bool (*)(const PieceBytes& bytes, PieceResult& result, const void* context);

// The most bytes of a work's context. The run keeps a copy of its own until
// its last worker ends, which may be after ReadAhead has returned: a
// terminate signal leaves a worker in a slow read to end by itself.
constexpr size_t kMostWorkContext = 64;

struct AheadJob {
  ByteFile* first = nullptr;
  ByteFile* second = nullptr;  // null for one file
  PieceWork work = nullptr;
  // The bytes of a trivially copyable record, copied before the first
  // worker starts; the work is given the copy.
  const void* work_context = nullptr;
  size_t work_context_size = 0;
  // Takes a result on the tool's thread: its outputs and their checks.
  void (*take)(const PieceResult& result, void* context) = nullptr;
  void* take_context = nullptr;
};

// Where workers can be had (the tool may run on more than one processor) and
// each file is open for reading, a regular file whose stream no other open
// file reads and whose block holds no byte left to give: reads whole pieces
// from each file's own position on and hands their results to job.take in
// offset order, a CheckIo after each. The pieces go in blocks of
// kFileBlockSize from that position, as the ordinary read path reads them:
// every piece of a block is had before its first is taken, a piece whose read
// began before a wait of the tool's ended (a pause, a write that waits, a
// stalled output) is read again then, and the files' size and change time are
// compared with those at the start then. Ends at the start of the first block
// of which a piece was not filled by either file, could not be read or worked
// out, or that found either file changed; and when an end request, or a
// writer thread's failure, gives up the wait for a worker. While a block's
// pieces are taken, each descriptor stands behind that block, where the
// ordinary read path would, so that a terminate signal amid them leaves that
// position to whoever shares the descriptor. At the end each descriptor is
// moved to the start of the block where the pieces ended, where the ordinary
// read path goes on; a failure to move it is stored in PendingError. Does
// nothing otherwise, nor for a context of more than kMostWorkContext bytes.
void ReadAhead(const AheadJob& job);

// The same with `take` any callable on a result, and the work given a copy
// of `work_context`.
template <typename Context, typename Take>
void ReadAhead(ByteFile& first, ByteFile* second, PieceWork work, const Context& work_context,
               Take& take) {
  static_assert(std::is_trivially_copyable_v<Context> && sizeof(Context) <= kMostWorkContext &&
                    alignof(Context) <= alignof(std::max_align_t),
                "the run keeps a copy of the context");
  static_assert(!std::is_pointer_v<Context>,
                "the run copies the context itself: what a pointer points to could end first");
  auto call = [](const PieceResult& result, void* context) {
    (*static_cast<Take*>(context))(result);
  };
  ReadAhead({&first, second, work, &work_context, sizeof work_context, call, &take});
}

}  // namespace frame

#endif  // FRAME_AHEAD_PIECES_H_

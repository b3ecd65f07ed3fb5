#ifndef FRAME_AHEAD_PIECES_H_
#define FRAME_AHEAD_PIECES_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace frame {

// Helper threads that read the pieces of one or two regular files ahead of
// the tool and work on them, each on its own core, so that more than one
// core draws the bytes from memory. The tool takes the pieces in order: a
// piece's result when a helper has it, or the piece to do itself. A result
// is only ever a shortcut: a helper reads with pread, and a piece it could
// not read whole is the tool's to do by its own path, failures and all.
//
// Every signal is blocked in the helpers; they call nothing of the frame but
// the system-call seam.
constexpr size_t kAheadPieceSize = size_t{256} << 10;
constexpr size_t kMostAheadResult = 512;  // bytes of one result record

// What a helper read for one piece: each file's bytes from `lead` bytes
// before the piece's start (fewer at the start of a file) to the piece's
// end, or as far as the file reached then. `second` is empty for one file.
struct AheadBytes {
  std::span<const unsigned char> first;
  std::span<const unsigned char> second;
  size_t lead;
};

// Works out a piece's result, at most kMostAheadResult bytes, from its bytes
// and the job's context. Runs on a helper: it must not call the frame.
using AheadWork = void (*)(const AheadBytes& bytes, void* result, const void* context);

struct AheadJob {
  int first_fd = -1;
  int second_fd = -1;  // -1 for one file
  int64_t start = 0;   // the offset of the first piece, the same in both files
  size_t lead = 0;     // bytes read before each piece, at most 16
  AheadWork work = nullptr;
  // Must outlive the helpers, which a stop may leave running: static data.
  const void* context = nullptr;
};

struct AheadPieces;

// Starts helpers on the pieces from `job.start` on; null when no thread,
// memory or descriptor can be had, and the tool then does every piece.
AheadPieces* StartAheadPieces(const AheadJob& job);

// The result for the piece that begins at `offset` (offsets rise from call
// to call), valid until the next call; pieces passed over are dropped. Null
// when no piece begins there, or when the tool is to do the piece itself: no
// helper had taken it yet (and none will), or a stop gave up the wait for
// the helper that has (and the tool is to end). Rather than wait for a
// helper, the tool reads and works on the later pieces that no helper has
// taken, as a helper would; a stop ends that before the next piece.
const void* AheadResult(AheadPieces& pieces, int64_t offset);

// How many bytes from `offset` on the tool may take by itself before the
// next piece begins; `otherwise` without helpers.
size_t BytesToNextPiece(const AheadPieces* pieces, int64_t offset, size_t otherwise);

// Ends the helpers and frees them. When a stop gives up the wait for a
// helper still reading, the helpers are left to end by themselves.
void StopAheadPieces(AheadPieces* pieces);

}  // namespace frame

#endif  // FRAME_AHEAD_PIECES_H_

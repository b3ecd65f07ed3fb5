#ifndef FRAME_WRITER_H_
#define FRAME_WRITER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "frame/aligned_block.h"
#include "frame/call_site.h"
#include "frame/pending_error.h"

namespace frame {

// A thread that writes the whole blocks of one descriptor in order while
// the tool goes on making the next ones. Each block handed over waits for
// the site of the check after its hand-over (GiveSiteToBlocks): a failure
// that the thread meets belongs there, as if the block had been written
// there. Only the tool's thread calls these.
struct Writer;

// The blocks handed to a writer wait in a ring, the first being written;
// with the one the tool fills, a stream writing whole blocks has at most
// kRingBlocks + 1 of them. With one block in flight instead, the tool waits
// for every write that takes longer than its next block: slower on two
// processors and on many alike.
constexpr size_t kRingBlocks = 3;

// Where the inputs whose position can be asked stood at a check, and which
// check that was: checks are counted from the start.
constexpr size_t kMostInputs = 8;
struct InputPositions {
  uint64_t check = 0;
  size_t count = 0;
  int fds[kMostInputs];
  off_t positions[kMostInputs];
};

// Puts each input back where it stood.
void PutInputsBack(const InputPositions& inputs);

// Starts a writer thread for `fd`, its wake-up polled by every WaitOnce;
// null where no thread can be had or none would pay: on one processor the
// writer only takes turns with the tool.
Writer* StartWriter(int fd);
// Shuts the thread down: it ends once its queued blocks are written, and is
// joined and its record freed; nothing for null.
void ShutDownWriter(Writer* writer);

// Waits until the writer has at most `most` blocks queued, or has failed;
// false when an end request, or another writer's failure, gave the wait up.
bool WaitForWriter(Writer& writer, size_t most);

// What became of a block handed to QueueBlock.
enum class Queueing {
  kQueued,        // queued; the caller's block is a free one now
  kWriterFailed,  // the writer failed meanwhile: nothing queued
  kNoBlock,       // no memory for a block to give back: nothing queued
};
// Queues the first `size` bytes of the full `block` behind the writer's
// others, giving the caller a free block of the same size in its place,
// and marks a site as wanted (kSiteWanted) for it. Asked while the writer
// has room (WaitForWriter with kRingBlocks - 1) and no failure.
Queueing QueueBlock(Writer& writer, AlignedBlock& block, size_t size);

// Takes the failure that the writer found, if any; the ring starts afresh,
// the blocks after the failed one dropped. When kReported, the failure is
// stored in PendingError as a write's would be, and it belongs to the site
// of the check after the failed block's hand-over (FailureSite), where the
// inputs are put back. Gives the errno of the failed call (ENOSPC for one
// that took nothing), or 0.
int TakeFailureOf(Writer& writer, Failures failures);

// Whether blocks are queued, not yet written whole.
bool HasQueued(Writer& writer);

// Gives `site` and the inputs' positions there to every queued block that
// has no site yet.
void GiveSiteToBlocks(Writer& writer, const CallSite& site, const InputPositions& inputs);

// The ending's writes were cut while `writer` had blocks: the first one not
// written whole is where the tool without the thread would have ended, so
// the blocks after it go out no more. Where the inputs stood at the check
// after that block, or null when it had no check.
const InputPositions* DropAfterTheCutBlock(Writer& writer);

// The site that the failure now pending belongs to: that of the check after
// its block's hand-over, or `here`.
CallSite FailureSite(const CallSite& here);

}  // namespace frame

#endif  // FRAME_WRITER_H_

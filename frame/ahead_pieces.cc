#include "frame/ahead_pieces.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "frame/ending.h"
#include "frame/sys_calls.h"

namespace frame {
namespace {

// A helper spends most of its time in pread's copy, at about half the rate
// at which it then compares or searches: four helpers outrun a reader that
// maps the file. More made the time less steady where other work shares the
// processors.
constexpr int kMostHelpers = 4;
// Pieces that the helpers may work on ahead of the tool: their results wait
// in as many slots.
constexpr int64_t kSlots = 16;
constexpr size_t kMostLead = 16;
constexpr size_t kBufferAlignment = 4096;
// A helper is most often a few microseconds from the result the tool waits
// for, less than it takes to sleep and be woken: the tool first spins for
// about a tenth of a millisecond.
constexpr int kSpinsBeforeSleeping = 4096;

// Helpers beside the tool's own thread, on the processors it may run on.
int HelperCount() { return std::clamp(ProcessorsToRunOn() - 1, 0, kMostHelpers); }

}  // namespace

struct AheadSlot {
  std::atomic<int64_t> done{-1};  // the piece whose result the slot holds
  alignas(64) unsigned char result[kMostAheadResult];
};

struct AheadHelper {
  AheadPieces* pieces;
  pthread_t thread;
  // The helper waits in a poll of its own, as one that another helper woken
  // with it had emptied would wait on.
  int wakeup = -1;
};

struct AheadPieces {
  AheadJob job;
  AheadHelper helpers[kMostHelpers];
  int started = 0;
  // The tool waits for a result in a poll, which a signal interrupts.
  int tool_wakeup = -1;
  std::atomic<int64_t> next_claim{0};  // the first piece that nobody has taken
  std::atomic<int64_t> in_use{0};      // the tool is done with the pieces before it
  std::atomic<int> helpers_waiting{0};
  std::atomic<bool> tool_waiting{false};
  std::atomic<bool> quit{false};
  std::atomic<bool> ended{false};  // a file ended in a piece read
  std::atomic<int> running{0};
  unsigned char* tool_buffers = nullptr;  // for the pieces the tool works on as a helper would
  AheadSlot slots[kSlots];
};

namespace {

void Wake(int wakeup) { g_system_calls.eventfd_write(wakeup, 1); }

// Tells the processor that the thread waits in a loop.
void SpinPause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// As many of `count` bytes from `from` on as the file has; none when a read
// fails. A stop cuts short a read of the tool's that a signal interrupted
// (the helpers take none): the tool's own path then meets it.
size_t ReadAt(int fd, unsigned char* buffer, int64_t from, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t read = g_system_calls.pread(fd, buffer + got, count - got, from + got);
    if (read < 0 && errno == EINTR && StopRecorded() == kNoStop) continue;
    if (read < 0 && errno == EINTR) break;
    if (read < 0) return 0;
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  return got;
}

void WakeHelpers(AheadPieces& pieces) {
  for (int helper = 0; helper < pieces.started; ++helper) Wake(pieces.helpers[helper].wakeup);
}

// Waits until the slot of `piece` is free; false when the helpers are to end.
bool WaitForSlot(AheadHelper& helper, int64_t piece) {
  AheadPieces& pieces = *helper.pieces;
  for (;;) {
    if (pieces.quit) return false;
    if (piece < pieces.in_use + kSlots) return true;
    ++pieces.helpers_waiting;
    if (!pieces.quit && piece >= pieces.in_use + kSlots) {
      pollfd woken = {helper.wakeup, POLLIN, 0};
      g_system_calls.poll(&woken, 1, -1);
      eventfd_t count;
      g_system_calls.eventfd_read(helper.wakeup, &count);
    }
    --pieces.helpers_waiting;
  }
}

// The bytes of a piece's read, for each file a buffer from
// AllocateBuffers; the second file's starts at BufferRoom.
size_t BufferRoom(const AheadJob& job) {
  return (job.lead + kAheadPieceSize + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
}

unsigned char* AllocateBuffers(const AheadJob& job) {
  return static_cast<unsigned char*>(g_system_calls.aligned_alloc(
      kBufferAlignment, job.second_fd >= 0 ? 2 * BufferRoom(job) : BufferRoom(job)));
}

// Reads `piece` and works out its result into its slot. A file that ends in
// it ends the claims: the tool's own path takes it from there.
void WorkOnPiece(AheadPieces& pieces, int64_t piece, unsigned char* buffers) {
  const AheadJob& job = pieces.job;
  const int64_t begin = job.start + piece * static_cast<int64_t>(kAheadPieceSize);
  const size_t lead = static_cast<size_t>(std::min<int64_t>(job.lead, begin));
  const size_t wanted = lead + kAheadPieceSize;
  AheadBytes bytes = {{buffers, ReadAt(job.first_fd, buffers, begin - lead, wanted)}, {}, lead};
  if (job.second_fd >= 0) {
    unsigned char* second = buffers + BufferRoom(job);
    bytes.second = {second, ReadAt(job.second_fd, second, begin - lead, wanted)};
  }
  AheadSlot& slot = pieces.slots[piece % kSlots];
  job.work(bytes, slot.result, job.context);
  slot.done = piece;
  if (pieces.tool_waiting) Wake(pieces.tool_wakeup);
  if (bytes.first.size() < wanted || (job.second_fd >= 0 && bytes.second.size() < wanted)) {
    pieces.ended = true;
  }
}

void* RunHelper(void* argument) {
  AheadHelper& helper = *static_cast<AheadHelper*>(argument);
  AheadPieces& pieces = *helper.pieces;
  unsigned char* buffers = AllocateBuffers(pieces.job);
  while (buffers != nullptr && !pieces.ended) {
    const int64_t piece = pieces.next_claim++;
    if (!WaitForSlot(helper, piece)) break;
    WorkOnPiece(pieces, piece, buffers);
  }
  std::free(buffers);
  --pieces.running;
  Wake(pieces.tool_wakeup);
  return nullptr;
}

// Instead of waiting, the tool works on the next piece that nobody has
// taken, as a helper would, while its slot is free. False when there is
// none, or no buffer for it.
bool TakeNextPiece(AheadPieces& pieces) {
  if (pieces.ended) return false;
  if (pieces.tool_buffers == nullptr) pieces.tool_buffers = AllocateBuffers(pieces.job);
  if (pieces.tool_buffers == nullptr) return false;
  int64_t piece = pieces.next_claim;
  if (piece >= pieces.in_use + kSlots) return false;
  if (pieces.next_claim.compare_exchange_strong(piece, piece + 1)) {
    WorkOnPiece(pieces, piece, pieces.tool_buffers);
  }
  return true;
}

// Waits for a helper's word on `tool_wakeup`, or a signal; false when a
// stop gives the wait up. Any other signal only ends this one poll: a piece
// that a helper works on is never left to it, since its late result would
// land in the slot of a later piece. A helper's read is no read of the
// tool's: a break stays due at the next output, as amid the tool's own work.
bool WaitForHelpers(AheadPieces& pieces) {
  if (GivesUpWaiting(Transfer::kReading)) return false;
  pollfd woken = {pieces.tool_wakeup, POLLIN, 0};
  if (g_system_calls.poll(&woken, 1, -1) == 1) {
    eventfd_t count;
    g_system_calls.eventfd_read(pieces.tool_wakeup, &count);
  }
  return true;
}

}  // namespace

AheadPieces* StartAheadPieces(const AheadJob& job) {
  const int helpers = HelperCount();
  if (helpers == 0 || job.lead > kMostLead) return nullptr;
  auto* pieces = new AheadPieces;
  pieces->job = job;
  pieces->tool_wakeup = g_system_calls.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  for (; pieces->tool_wakeup >= 0 && pieces->started < helpers; ++pieces->started) {
    AheadHelper& helper = pieces->helpers[pieces->started];
    helper.pieces = pieces;
    helper.wakeup = g_system_calls.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ++pieces->running;
    if (helper.wakeup < 0 || !StartQuietThread(helper.thread, RunHelper, &helper)) {
      --pieces->running;
      if (helper.wakeup >= 0) SysClose(helper.wakeup);
      break;
    }
  }
  if (pieces->started > 0) return pieces;
  StopAheadPieces(pieces);
  return nullptr;
}

size_t BytesToNextPiece(const AheadPieces* pieces, int64_t offset, size_t otherwise) {
  if (pieces == nullptr) return otherwise;
  const int64_t into = (offset - pieces->job.start) % static_cast<int64_t>(kAheadPieceSize);
  return kAheadPieceSize - static_cast<size_t>(into);
}

const void* AheadResult(AheadPieces& pieces, int64_t offset) {
  if (BytesToNextPiece(&pieces, offset, 0) != kAheadPieceSize) return nullptr;
  const int64_t piece = (offset - pieces.job.start) / static_cast<int64_t>(kAheadPieceSize);
  // The slots of the pieces before this one are the helpers' again.
  pieces.in_use = piece;
  if (pieces.helpers_waiting > 0) WakeHelpers(pieces);
  for (int64_t claim = pieces.next_claim; claim <= piece;) {
    if (pieces.next_claim.compare_exchange_weak(claim, piece + 1)) return nullptr;
  }
  AheadSlot& slot = pieces.slots[piece % kSlots];
  while (slot.done != piece && StopRecorded() == kNoStop && TakeNextPiece(pieces)) {
  }
  for (int spin = 0; spin < kSpinsBeforeSleeping && slot.done != piece; ++spin) {
    if (StopRecorded() != kNoStop) break;
    SpinPause();
  }
  while (slot.done != piece) {
    pieces.tool_waiting = true;
    bool woken = slot.done == piece || (pieces.running > 0 && WaitForHelpers(pieces));
    pieces.tool_waiting = false;
    if (!woken) return slot.done == piece ? slot.result : nullptr;
  }
  return slot.result;
}

void StopAheadPieces(AheadPieces* pieces) {
  if (pieces == nullptr) return;
  pieces->quit = true;
  WakeHelpers(*pieces);
  while (pieces->running > 0) {
    pieces->tool_waiting = true;
    bool woken = pieces->running == 0 || WaitForHelpers(*pieces);
    pieces->tool_waiting = false;
    if (!woken) return;
  }
  for (int helper = 0; helper < pieces->started; ++helper) {
    g_system_calls.pthread_join(pieces->helpers[helper].thread, nullptr);
    SysClose(pieces->helpers[helper].wakeup);
  }
  if (pieces->tool_wakeup >= 0) SysClose(pieces->tool_wakeup);
  std::free(pieces->tool_buffers);
  delete pieces;
}

}  // namespace frame

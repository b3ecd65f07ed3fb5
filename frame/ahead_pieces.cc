#include "frame/ahead_pieces.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/aligned_block.h"
#include "frame/ending.h"
#include "frame/mutex.h"
#include "frame/pending_error.h"
#include "frame/processors.h"
#include "frame/signals.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"
#include "frame/threads.h"
#include "frame/wait.h"

namespace frame {
namespace {

// A worker spends most of its time in pread's copy: two of them, with the
// tool, draw the bytes from memory about as fast as it gives them. Four or
// more only contended for it, and took both more time and more processor
// time.
constexpr int kMostWorkers = 2;
// Pieces that may be worked on ahead of the tool: their results wait in as
// many slots.
constexpr int64_t kSlots = 8;
constexpr size_t kBufferAlignment = 4096;

// Workers beside the tool's own thread, one per other processor that the
// tool may run on: on one processor a worker would only take turns with the
// tool, and the ordinary read path is the faster.
int WorkerCount() { return std::clamp(ProcessorsToRunOn() - 1, 0, kMostWorkers); }

// A piece's result while it waits for the tool.
struct Slot {
  int64_t piece = -1;              // the piece whose result it holds, once worked out
  bool whole = false;              // read whole and worked out
  uint64_t waits_before_read = 0;  // the run's waits_ended as the read began
  PieceResult result;
};

// A file read in pieces: from `start` on, as it was at `at_start`.
struct PieceFile {
  int fd = -1;
  int64_t start = 0;
  struct stat at_start = {};
};

constexpr int64_t kNoPiece = -1;

// The state that the workers and the tool share. The run outlives its
// workers: it is freed only after every one has been joined, and a terminate
// signal that gives up the wait for them leaves it to them, the work's context
// included, as the tool ends.
struct AheadRun {
  // Set by the tool before the first worker starts; only read after.
  PieceWork work = nullptr;
  alignas(std::max_align_t) unsigned char work_context[kMostWorkContext];
  PieceFile files[2];
  int file_count = 1;
  // The tool sleeps in WaitOnce on this, which a signal interrupts; a worker
  // adds to it, with the lock taken, when it publishes what the tool waits
  // for. The tool marks its wait under the lock before it polls, and the
  // count stays until read, so no wake-up is lost between the two.
  int tool_wakeup = -1;

  // The tool's alone.
  pthread_t threads[kMostWorkers];
  int started = 0;
  unsigned char* tool_buffers = nullptr;  // for the pieces the tool works on itself

  Mutex lock;
  CondVar claimable;  // a piece can be claimed, or the workers are to end
  // Raised by whoever claims a piece: a worker, or the tool.
  int64_t next_claim GUARDED_BY(lock) = 0;  // the first piece that nobody has claimed
  // Written by the tool as it is done with a piece.
  int64_t taken GUARDED_BY(lock) = 0;  // the tool is done with the pieces before this one
  // Set by whoever publishes a piece that was not whole.
  bool ended GUARDED_BY(lock) = false;  // no later piece is of use
  bool quit GUARDED_BY(lock) = false;   // set by the tool: the workers end
  // Set by the tool before the first worker starts and lowered to those
  // started; each worker lowers it as it ends.
  int running GUARDED_BY(lock) = 0;
  int workers_waiting GUARDED_BY(lock) = 0;  // each worker's own, while it waits to claim
  // Written by the tool: what it sleeps for, a piece's result, or with
  // kNoPiece the end of every worker; false while it does not sleep.
  bool tool_waiting GUARDED_BY(lock) = false;
  int64_t tool_waits_for GUARDED_BY(lock) = kNoPiece;
  // WaitsEnded as the tool last saw it, for the claims: a wait that ended
  // since makes the pieces claimed meanwhile count as read before it, which
  // only reads them once more.
  uint64_t waits_ended GUARDED_BY(lock) = 0;
  // A slot's piece, whether whole and the waits before its read are written
  // under the lock as its piece is published; its result by the thread
  // that claimed the piece, before that. The tool reads a slot, and may
  // read its piece again into it, only after it has seen the piece
  // published under the lock and until TakenUpTo passes the piece: no
  // claim reaches the slot meanwhile, and the lock orders the rest.
  Slot slots[kSlots];
};

// As many of `count` bytes from `from` on as the file has; fewer when a read
// fails, or when a terminate signal interrupts a read of the tool's (the
// workers take no signal): the ordinary read path then meets either.
size_t ReadAt(int fd, unsigned char* buffer, int64_t from, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t read = g_system_calls.pread(fd, buffer + got, count - got, from + got);
    if (read < 0 && errno == EINTR && EndRequested() == kNoEndRequest) continue;
    if (read <= 0) break;
    got += static_cast<size_t>(read);
  }
  return got;
}

// A buffer of a piece of each file.
unsigned char* AllocateBuffers(const AheadRun& run) {
  return static_cast<unsigned char*>(
      g_system_calls.aligned_alloc(kBufferAlignment, run.file_count * kAheadPieceSize));
}

// The buffers the tool works on pieces in itself, made at the first such
// piece; null when no memory can be had.
unsigned char* ToolBuffers(AheadRun& run) {
  if (run.tool_buffers == nullptr) run.tool_buffers = AllocateBuffers(run);
  return run.tool_buffers;
}

// Reads `piece` of each file and works out its result into its slot, which
// the caller owns from its claim to its publication; whether it was whole.
bool WorkOnPiece(AheadRun& run, int64_t piece, unsigned char* buffers) {
  std::span<const unsigned char> bytes[2];
  for (int file = 0; file < run.file_count; ++file) {
    const PieceFile& read = run.files[file];
    unsigned char* buffer = buffers + file * kAheadPieceSize;
    const int64_t from = read.start + piece * static_cast<int64_t>(kAheadPieceSize);
    if (ReadAt(read.fd, buffer, from, kAheadPieceSize) < kAheadPieceSize) return false;
    bytes[file] = {buffer, kAheadPieceSize};
  }
  PieceResult& result = run.slots[piece % kSlots].result;
  result.size = 0;
  return run.work({bytes[0], bytes[1]}, result, run.work_context);
}

void WakeTool(AheadRun& run) { g_system_calls.eventfd_write(run.tool_wakeup, 1); }

// The piece's result is the tool's to take.
void Publish(AheadRun& run, int64_t piece, bool whole, uint64_t waits_before_read)
    REQUIRES(run.lock) {
  Slot& slot = run.slots[piece % kSlots];
  slot.piece = piece;
  slot.whole = whole;
  slot.waits_before_read = waits_before_read;
  if (!whole) run.ended = true;
  if (run.tool_waiting && run.tool_waits_for == piece) WakeTool(run);
}

// The next piece may be claimed, its slot being free.
bool Claimable(const AheadRun& run) REQUIRES(run.lock) {
  return !run.ended && !run.quit && run.next_claim < run.taken + kSlots;
}

// Claims the next piece, works on it with the lock let go and publishes it.
void WorkOnNextPiece(AheadRun& run, unsigned char* buffers) REQUIRES(run.lock) {
  const int64_t piece = run.next_claim++;
  const uint64_t waits_before_read = run.waits_ended;
  run.lock.Unlock();
  const bool whole = WorkOnPiece(run, piece, buffers);
  run.lock.Lock();
  Publish(run, piece, whole, waits_before_read);
}

void* RunWorker(void* argument) {
  AheadRun& run = *static_cast<AheadRun*>(argument);
  unsigned char* buffers = AllocateBuffers(run);
  {
    MutexLock locked(run.lock);
    while (buffers != nullptr && !run.quit) {
      if (!Claimable(run)) {
        ++run.workers_waiting;
        run.claimable.Wait(run.lock);
        --run.workers_waiting;
        continue;
      }
      WorkOnNextPiece(run, buffers);
    }
    --run.running;
    // Whatever the tool sleeps for: the last worker's end may also leave the
    // piece it waits for to nobody (no buffers could be had).
    if (run.tool_waiting) WakeTool(run);
  }
  std::free(buffers);
  return nullptr;
}

// Sleeps, with the lock let go, until a worker adds to the tool's wake-up,
// a signal comes or a writer writes a block; false when an end request or a
// writer's failure gives the wait up, which the next CheckIo acts on. Any
// other signal only ends this one poll: a piece that a worker reads is
// never left to it, since its late result would land in the slot of a
// later piece. A worker's read is no read of the tool's: a break stays due
// at the next output, as amid the tool's own work.
bool SleepForWorkers(AheadRun& run, int64_t waits_for) REQUIRES(run.lock) {
  run.tool_waiting = true;
  run.tool_waits_for = waits_for;
  run.lock.Unlock();
  const WaitOutcome outcome = WaitOnce({WaitKind::kWorkers, run.tool_wakeup, -1, nullptr, false});
  if (outcome == WaitOutcome::kReady) {
    eventfd_t count;
    g_system_calls.eventfd_read(run.tool_wakeup, &count);
  }
  run.lock.Lock();
  run.tool_waiting = false;
  return outcome != WaitOutcome::kGivenUp;
}

// The result of `piece`, whole, once it is worked out; null when the piece
// was not whole, or an end request gave up the wait for it. Its slot is read
// without the lock: no piece that shares it can be claimed before TakenUpTo
// passes `piece`. Rather than sleep, the tool works on the next piece that
// nobody has claimed, as a worker would.
Slot* NextResult(AheadRun& run, int64_t piece) {
  MutexLock locked(run.lock);
  run.waits_ended = WaitsEnded();
  for (;;) {
    Slot& slot = run.slots[piece % kSlots];
    if (slot.piece == piece) return slot.whole ? &slot : nullptr;
    if (Claimable(run) && EndRequested() == kNoEndRequest) {
      if (unsigned char* buffers = ToolBuffers(run)) {
        WorkOnNextPiece(run, buffers);
        continue;
      }
    }
    // Claimed by a worker, which publishes it before it ends; or nobody
    // is left to work on it.
    if (run.next_claim <= piece && run.running == 0) return nullptr;
    if (!SleepForWorkers(run, piece)) return nullptr;
  }
}

// The result of `piece` as NextResult gives it, read again on the tool's
// thread when its read began before a wait of the tool's ended: the plain
// path, which waited there, reads the bytes as they are after the wait (a
// write through a shared mapping, or within the same tick of a coarse
// clock, changes neither the size nor the change time). Null when the
// piece is not whole, or an end request is to be acted on.
const Slot* FreshResult(AheadRun& run, int64_t piece) {
  Slot* slot = NextResult(run, piece);
  if (slot == nullptr || slot->waits_before_read == WaitsEnded()) return slot;
  if (EndRequested() != kNoEndRequest) return nullptr;
  unsigned char* buffers = ToolBuffers(run);
  if (buffers == nullptr) return nullptr;
  // The tool owns a published slot until TakenUpTo passes it.
  slot->waits_before_read = WaitsEnded();
  slot->whole = WorkOnPiece(run, piece, buffers);
  return slot->whole ? slot : nullptr;
}

// The tool is done with the pieces before `piece`: one more slot is free,
// for one more claim.
void TakenUpTo(AheadRun& run, int64_t piece) {
  MutexLock locked(run.lock);
  run.taken = piece;
  run.waits_ended = WaitsEnded();
  if (run.workers_waiting > 0) run.claimable.Signal();
}

// Whether a file's size or change time moved since the pieces began: a
// piece read before the change and one read after it may hold what no
// reader going front to back could have read. Asked at each block's start,
// where the block path reads the block.
bool AnyChanged(const AheadRun& run) {
  for (int file = 0; file < run.file_count; ++file) {
    const struct stat& before = run.files[file].at_start;
    struct stat now;
    if (SysFstat(run.files[file].fd, &now) != 0 || now.st_size != before.st_size ||
        now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
      return true;
    }
  }
  return false;
}

void Free(AheadRun* run) {
  if (run->tool_wakeup >= 0) SysClose(run->tool_wakeup);
  std::free(run->tool_buffers);
  for (Slot& slot : run->slots) std::free(slot.result.bytes);
  delete run;
}

// Ends the workers and frees the run. When a terminate signal gives up the
// wait for a worker still reading, the workers are left to end by themselves
// with the run, and the tool is to end.
void ShutDownRun(AheadRun* run) {
  {
    MutexLock locked(run->lock);
    run->quit = true;
    run->claimable.SignalAll();
    while (run->running > 0) {
      if (!SleepForWorkers(*run, kNoPiece)) return;
    }
  }
  for (int worker = 0; worker < run->started; ++worker) {
    g_system_calls.pthread_join(run->threads[worker], nullptr);
  }
  Free(run);
}

constexpr int64_t kPiecesPerBlock = kFileBlockSize / kAheadPieceSize;
static_assert(kFileBlockSize % kAheadPieceSize == 0, "a block is made of whole pieces");

// Puts each descriptor where the block path stands while the tool works on
// `piece`: behind the block that holds it. A terminate signal ends the tool
// amid the pieces, and another process that shares the descriptor (a standard
// input given as a file) then finds the position that one processor leaves.
// Moving a regular file's position within its size cannot fail.
void SeekBehindTheBlock(const AheadRun& run, int64_t piece) {
  for (int file = 0; file < run.file_count; ++file) {
    const PieceFile& read = run.files[file];
    const int64_t block_end =
        read.start + (piece / kPiecesPerBlock + 1) * static_cast<int64_t>(kFileBlockSize);
    SysSeek(read.fd, std::min<int64_t>(block_end, read.at_start.st_size), SEEK_SET);
  }
}

// A file that pieces may be read of, from its position, as it is now.
bool PrepareForPieces(ByteFile& file, PieceFile& piece_file) {
  if (file.state != FileState::kOpen || file.direction != Transfer::kReading ||
      !file.stream->ReadsAloneAtPosition()) {
    return false;
  }
  if (SysFstat(file.handle, &piece_file.at_start) != 0 || !S_ISREG(piece_file.at_start.st_mode)) {
    return false;
  }
  piece_file.fd = file.handle;
  piece_file.start = SysSeek(file.handle, 0, SEEK_CUR);
  // Workers for less than a piece would only cost their start.
  return piece_file.start >= 0 &&
         piece_file.at_start.st_size - piece_file.start >= static_cast<int64_t>(kAheadPieceSize);
}

// The run with its workers started; null when none can be had.
AheadRun* StartRun(const AheadJob& job) {
  const int workers = WorkerCount();
  if (workers == 0 || job.work_context_size > kMostWorkContext) return nullptr;
  auto* run = new AheadRun;
  run->work = job.work;
  if (job.work_context_size > 0) {
    std::memcpy(run->work_context, job.work_context, job.work_context_size);
  }
  run->file_count = job.second != nullptr ? 2 : 1;
  if (!PrepareForPieces(*job.first, run->files[0]) ||
      (job.second != nullptr && !PrepareForPieces(*job.second, run->files[1]))) {
    Free(run);
    return nullptr;
  }
  run->tool_wakeup = g_system_calls.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    // Every worker is counted before the first starts, so that no worker's
    // end is missed, and the count is never changed beside a worker that
    // runs without the lock.
    MutexLock locked(run->lock);
    run->waits_ended = WaitsEnded();
    run->running = workers;
  }
  while (run->tool_wakeup >= 0 && run->started < workers &&
         StartSignalMaskedThread(run->threads[run->started], RunWorker, run)) {
    ++run->started;
  }
  if (run->started == 0) {
    Free(run);
    return nullptr;
  }
  MutexLock locked(run->lock);
  run->running -= workers - run->started;
  return run;
}

}  // namespace

bool AddToResult(PieceResult& result, const void* bytes, size_t count) {
  if (count > kMostPieceResult - result.size) return false;
  if (result.room - result.size < count) {
    const size_t room = std::min(std::max(result.size + count, 2 * result.room), kMostPieceResult);
    void* grown = std::realloc(result.bytes, room);
    if (grown == nullptr) return false;
    result.bytes = static_cast<unsigned char*>(grown);
    result.room = room;
  }
  if (count > 0) std::memcpy(result.bytes + result.size, bytes, count);
  result.size += count;
  return true;
}

void ReadAhead(const AheadJob& job) {
  AheadRun* run = StartRun(job);
  if (run == nullptr) return;
  // The block path reads a block whole at its first byte, and the file as
  // it is then: each block's pieces are had, and the files asked for a
  // change, before its first piece is taken, and a hand-over, for whatever
  // reason, comes at a block's start.
  int64_t block = 0;  // the first piece of the block the tool is at
  for (;; block += kPiecesPerBlock) {
    const Slot* slots[kPiecesPerBlock];
    bool had = true;
    for (int64_t piece = 0; had && piece < kPiecesPerBlock; ++piece) {
      slots[piece] = FreshResult(*run, block + piece);
      had = slots[piece] != nullptr;
    }
    if (!had || AnyChanged(*run)) break;
    SeekBehindTheBlock(*run, block);
    for (int64_t piece = 0; piece < kPiecesPerBlock; ++piece) {
      job.take(slots[piece]->result, job.take_context);
      TakenUpTo(*run, block + piece + 1);
      // A terminate signal acts between pieces as it does between blocks read.
      CheckIo();
    }
  }
  const PieceFile files[2] = {run->files[0], run->files[1]};
  const int file_count = run->file_count;
  ShutDownRun(run);
  for (int file = 0; file < file_count; ++file) {
    const int64_t next = files[file].start + block * static_cast<int64_t>(kAheadPieceSize);
    if (SysSeek(files[file].fd, next, SEEK_SET) < 0) PendingError = ErrorNumberOf(errno);
  }
}

}  // namespace frame

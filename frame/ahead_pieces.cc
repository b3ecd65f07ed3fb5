#include "frame/ahead_pieces.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frame/aligned_block.h"
#include "frame/ending.h"
#include "frame/pending_error.h"
#include "frame/process.h"
#include "frame/sys_calls.h"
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

// The state that the workers and the tool share. The fields above `lock`
// are set before the first worker starts, and the workers only read them
// (the tool alone uses `threads`, `started` and `tool_buffers`). Every field
// below `lock` is read and written only with it taken, and a slot's result
// is written by the thread that claimed its piece before it publishes the
// piece under the lock, and read by the tool only after it has seen the
// piece published under the lock: the mutex orders all of it.
struct AheadRun {
  AheadJob job;
  PieceFile files[2];
  int file_count = 1;
  pthread_t threads[kMostWorkers];
  int started = 0;
  // The tool sleeps in WaitOnce on this, which a signal interrupts; a worker
  // adds to it, with the lock taken, when it publishes what the tool waits
  // for. The tool marks its wait under the lock before it polls, and the
  // count stays until read, so no wake-up is lost between the two.
  int tool_wakeup = -1;
  unsigned char* tool_buffers = nullptr;  // for the pieces the tool works on itself

  std::mutex lock;
  std::condition_variable claimable;  // a piece can be claimed, or the workers are to end
  int64_t next_claim = 0;             // the first piece that nobody has claimed
  int64_t taken = 0;                  // the tool is done with the pieces before this one
  bool ended = false;                 // a piece was not whole: no later one is of use
  bool quit = false;
  int running = 0;
  int workers_waiting = 0;
  // What the tool sleeps for: a piece's result, or with kNoPiece the end of
  // every worker; false while it does not sleep.
  bool tool_waiting = false;
  int64_t tool_waits_for = kNoPiece;
  // WaitsEnded as the tool last saw it, for the claims: a wait that ended
  // since makes the pieces claimed meanwhile count as read before it, which
  // only reads them once more.
  uint64_t waits_ended = 0;
  Slot slots[kSlots];
};

// As many of `count` bytes from `from` on as the file has; fewer when a
// read fails, or when a stop interrupts a read of the tool's (the workers
// take no signal): the ordinary read path then meets either.
size_t ReadAt(int fd, unsigned char* buffer, int64_t from, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t read = g_system_calls.pread(fd, buffer + got, count - got, from + got);
    if (read < 0 && errno == EINTR && StopRecorded() == kNoStop) continue;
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
  return run.job.work({bytes[0], bytes[1]}, result, run.job.work_context);
}

void WakeTool(AheadRun& run) { g_system_calls.eventfd_write(run.tool_wakeup, 1); }

// With the lock taken: the piece's result is the tool's to take.
void Publish(AheadRun& run, int64_t piece, bool whole, uint64_t waits_before_read) {
  Slot& slot = run.slots[piece % kSlots];
  slot.piece = piece;
  slot.whole = whole;
  slot.waits_before_read = waits_before_read;
  if (!whole) run.ended = true;
  if (run.tool_waiting && run.tool_waits_for == piece) WakeTool(run);
}

// With the lock taken: the next piece may be claimed, its slot being free.
bool Claimable(const AheadRun& run) {
  return !run.ended && !run.quit && run.next_claim < run.taken + kSlots;
}

// With the lock taken, which it lets go while it works: claims the next
// piece, works on it and publishes it.
void WorkOnNextPiece(AheadRun& run, std::unique_lock<std::mutex>& locked, unsigned char* buffers) {
  const int64_t piece = run.next_claim++;
  const uint64_t waits_before_read = run.waits_ended;
  locked.unlock();
  const bool whole = WorkOnPiece(run, piece, buffers);
  locked.lock();
  Publish(run, piece, whole, waits_before_read);
}

void* RunWorker(void* argument) {
  AheadRun& run = *static_cast<AheadRun*>(argument);
  unsigned char* buffers = AllocateBuffers(run);
  std::unique_lock<std::mutex> locked(run.lock);
  while (buffers != nullptr && !run.quit) {
    if (!Claimable(run)) {
      ++run.workers_waiting;
      run.claimable.wait(locked);
      --run.workers_waiting;
      continue;
    }
    WorkOnNextPiece(run, locked, buffers);
  }
  --run.running;
  // Whatever the tool sleeps for: the last worker's end may also leave the
  // piece it waits for to nobody (no buffers could be had).
  if (run.tool_waiting) WakeTool(run);
  locked.unlock();
  std::free(buffers);
  return nullptr;
}

// Sleeps until a worker adds to the tool's wake-up, a signal comes or a
// writer writes a block; false when a stop or a writer's failure gives the
// wait up, which the next CheckIo acts on. Any other signal only ends this one
// poll: a piece that a worker reads is never left to it, since its late
// result would land in the slot of a later piece. A worker's read is no
// read of the tool's: a break stays due at the next output, as amid the
// tool's own work.
bool SleepForWorkers(AheadRun& run, std::unique_lock<std::mutex>& locked, int64_t waits_for) {
  run.tool_waiting = true;
  run.tool_waits_for = waits_for;
  locked.unlock();
  const WaitOutcome outcome = WaitOnce({WaitKind::kWorkers, run.tool_wakeup, -1, nullptr, false});
  if (outcome == WaitOutcome::kReady) {
    eventfd_t count;
    g_system_calls.eventfd_read(run.tool_wakeup, &count);
  }
  locked.lock();
  run.tool_waiting = false;
  return outcome != WaitOutcome::kGivenUp;
}

// The result of `piece`, whole, once it is worked out; null when the piece
// was not whole, or a stop gave up the wait for it. Its slot is read without
// the lock: no piece that shares it can be claimed before TakenUpTo passes
// `piece`. Rather than sleep, the tool works on the next piece that nobody
// has claimed, as a worker would.
Slot* NextResult(AheadRun& run, int64_t piece) {
  std::unique_lock<std::mutex> locked(run.lock);
  run.waits_ended = WaitsEnded();
  for (;;) {
    Slot& slot = run.slots[piece % kSlots];
    if (slot.piece == piece) return slot.whole ? &slot : nullptr;
    if (Claimable(run) && StopRecorded() == kNoStop) {
      if (run.tool_buffers == nullptr) run.tool_buffers = AllocateBuffers(run);
      if (run.tool_buffers != nullptr) {
        WorkOnNextPiece(run, locked, run.tool_buffers);
        continue;
      }
    }
    // Claimed by a worker, which publishes it before it ends; or nobody
    // is left to work on it.
    if (run.next_claim <= piece && run.running == 0) return nullptr;
    if (!SleepForWorkers(run, locked, piece)) return nullptr;
  }
}

// The result of `piece` as NextResult gives it, read again on the tool's
// thread when its read began before a wait of the tool's ended: the plain
// path, which waited there, reads the bytes as they are after the wait (a
// write through a shared mapping, or within the same tick of a coarse
// clock, changes neither the size nor the change time). Null when the
// piece is not whole, or a stop is to be acted on.
const Slot* FreshResult(AheadRun& run, int64_t piece) {
  Slot* slot = NextResult(run, piece);
  if (slot == nullptr || slot->waits_before_read == WaitsEnded()) return slot;
  if (StopRecorded() != kNoStop) return nullptr;
  if (run.tool_buffers == nullptr) run.tool_buffers = AllocateBuffers(run);
  if (run.tool_buffers == nullptr) return nullptr;
  // The tool owns a published slot until TakenUpTo passes it.
  slot->waits_before_read = WaitsEnded();
  slot->whole = WorkOnPiece(run, piece, run.tool_buffers);
  return slot->whole ? slot : nullptr;
}

// The tool is done with the pieces before `piece`: one more slot is free,
// for one more claim.
void TakenUpTo(AheadRun& run, int64_t piece) {
  std::lock_guard<std::mutex> locked(run.lock);
  run.taken = piece;
  run.waits_ended = WaitsEnded();
  if (run.workers_waiting > 0) run.claimable.notify_one();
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

// Ends the workers and frees the run. When a stop gives up the wait for a
// worker still reading, the workers are left to end by themselves with the
// run, and the tool is to end.
void StopRun(AheadRun* run) {
  std::unique_lock<std::mutex> locked(run->lock);
  run->quit = true;
  run->claimable.notify_all();
  while (run->running > 0) {
    if (!SleepForWorkers(*run, locked, kNoPiece)) return;
  }
  locked.unlock();
  for (int worker = 0; worker < run->started; ++worker) {
    g_system_calls.pthread_join(run->threads[worker], nullptr);
  }
  Free(run);
}

constexpr int64_t kPiecesPerBlock = kFileBlockSize / kAheadPieceSize;
static_assert(kFileBlockSize % kAheadPieceSize == 0, "a block is made of whole pieces");

// Puts each descriptor where the block path stands while the tool works on
// `piece`: behind the block that holds it. A stop ends the tool amid the
// pieces, and another process that shares the descriptor (a standard input
// given as a file) then finds the position that one processor leaves.
// Moving a regular file's position within its size cannot fail.
void StandAsTheBlockPathWould(const AheadRun& run, int64_t piece) {
  for (int file = 0; file < run.file_count; ++file) {
    const PieceFile& read = run.files[file];
    const int64_t block_end =
        read.start + (piece / kPiecesPerBlock + 1) * static_cast<int64_t>(kFileBlockSize);
    SysSeek(read.fd, std::min<int64_t>(block_end, read.at_start.st_size), SEEK_SET);
  }
}

// A file that pieces may be read of, from its position, as it is now.
bool OpenToPieces(ByteFile& file, PieceFile& piece_file) {
  if (file.state != FileState::kOpen || !file.reading || !file.stream->ReadsAloneAtPosition()) {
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
  if (workers == 0) return nullptr;
  auto* run = new AheadRun;
  run->job = job;
  run->file_count = job.second != nullptr ? 2 : 1;
  if (!OpenToPieces(*job.first, run->files[0]) ||
      (job.second != nullptr && !OpenToPieces(*job.second, run->files[1]))) {
    Free(run);
    return nullptr;
  }
  run->tool_wakeup = g_system_calls.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  run->waits_ended = WaitsEnded();
  // Every worker is counted before the first starts, so that no worker's
  // end is missed, and the count is never changed beside a worker that runs
  // without the lock.
  run->running = workers;
  while (run->tool_wakeup >= 0 && run->started < workers &&
         StartSignalBlockedThread(run->threads[run->started], RunWorker, run)) {
    ++run->started;
  }
  if (run->started == 0) {
    Free(run);
    return nullptr;
  }
  std::lock_guard<std::mutex> locked(run->lock);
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
    StandAsTheBlockPathWould(*run, block);
    for (int64_t piece = 0; piece < kPiecesPerBlock; ++piece) {
      job.take(slots[piece]->result, job.take_context);
      TakenUpTo(*run, block + piece + 1);
      // A stop acts between pieces as it does between blocks read.
      CheckIo();
    }
  }
  const PieceFile files[2] = {run->files[0], run->files[1]};
  const int file_count = run->file_count;
  StopRun(run);
  for (int file = 0; file < file_count; ++file) {
    const int64_t next = files[file].start + block * static_cast<int64_t>(kAheadPieceSize);
    if (SysSeek(files[file].fd, next, SEEK_SET) < 0) PendingError = ErrorNumberOf(errno);
  }
}

}  // namespace frame

#include "frame/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "frame/check_reasons.h"
#include "frame/mutex.h"
#include "frame/pending_error.h"
#include "frame/processors.h"
#include "frame/threads.h"

namespace frame {

// The blocks handed to a writer wait in a ring, the first being written;
// with the one the tool fills, a stream writing whole blocks holds at most
// kRingBlocks + 1 of them. With one block in flight instead, the tool waits
// for every write that takes longer than its next block: slower on two
// processors and on many alike.
constexpr size_t kRingBlocks = 3;
// A tool reads or writes a handful of descriptors: its files, the standard
// handles and a terminal.
constexpr size_t kStreamRecords = 8;

// Where the inputs whose position can be asked stood at a check, and which
// check that was: checks are counted from the start.
struct InputPositions {
  uint64_t check = 0;
  size_t count = 0;
  int fds[kStreamRecords];
  off_t positions[kStreamRecords];
};

// Who touches what: the tool's own thread makes the record, hands blocks
// over and takes failures; the writer thread writes the queued blocks.
struct Writer {
  // Set by the tool before the thread starts; read by both after.
  pthread_t thread;
  int fd = -1;
  // The writer adds to it after each block, so that the tool waits in a
  // poll, which a signal interrupts, and not on the condition; a read that
  // may wait polls it beside its input.
  int wakeup = -1;
  // Whether a write to `fd` may wait (a pipe, socket or terminal): the
  // tool's wait for room then stands for the plain path's wait in its write.
  bool output_may_wait = false;
  Mutex lock;
  CondVar work;  // a block was queued, or the writer is to end
  // Slot i holds a block of sizes[i] bytes while queued, a free block (or
  // none) otherwise. The tool writes a slot's block and size only while it
  // is not queued, before it queues it under `lock`; the writer reads them
  // only while the slot is queued, which it learnt under `lock`.
  AlignedBlock blocks[kRingBlocks];
  size_t sizes[kRingBlocks] = {};
  // The check after each block's hand-over; no file while none has come.
  // Only the tool reads and writes these, of queued slots too: GiveSite
  // fills those of the queued slots that have none yet, and the failure
  // taken reads its slot's.
  CallSite sites[kRingBlocks] = {};
  // Where the inputs stood at that check: the tool without the thread
  // stops there, and whoever shares an input reads on from there.
  InputPositions inputs_at_sites[kRingBlocks];
  // The writer advances `first` and lowers `queued` after each block
  // written whole; the tool raises `queued` as it hands a block over, and
  // resets the ring when it takes a failure.
  size_t first GUARDED_BY(lock) = 0;
  size_t queued GUARDED_BY(lock) = 0;
  // Set by the writer when a block was not written whole; it then writes
  // nothing more until the tool has taken the failure.
  bool failed GUARDED_BY(lock) = false;
  Written failed_write GUARDED_BY(lock) = {0, 0};  // what became of it
  size_t failed_slot GUARDED_BY(lock) = 0;
  bool quit GUARDED_BY(lock) = false;  // set by the tool: the writer ends
};

Stream g_no_stream;

bool TakesWritesAtOnce(const struct stat& info) {
  constexpr unsigned kNullMajor = 1;
  constexpr unsigned kNullMinor = 3;
  return S_ISCHR(info.st_mode) &&
         !(major(info.st_rdev) == kNullMajor && minor(info.st_rdev) == kNullMinor);
}

namespace {

constexpr size_t kPageSize = 4096;

Stream g_streams[kStreamRecords];

// The site of the check after the failed block's hand-over, when known.
CallSite g_failure_site = {nullptr, 0};
// The checks that gave their site so far, which orders the sites.
uint64_t g_checks_given = 0;

void PutInputsBack(const InputPositions& inputs) {
  for (size_t input = 0; input < inputs.count; ++input) {
    SysSeek(inputs.fds[input], inputs.positions[input], SEEK_SET);
  }
}

// Runs with every signal blocked.
void* RunWriter(void* argument) {
  Writer& writer = *static_cast<Writer*>(argument);
  MutexLock locked(writer.lock);
  for (;;) {
    while ((writer.queued == 0 || writer.failed) && !writer.quit) writer.work.Wait(writer.lock);
    if (writer.queued == 0 || writer.failed) return nullptr;
    size_t slot = writer.first;
    writer.lock.Unlock();
    size_t size = writer.sizes[slot];
    Written written = SysWriteOnSignalBlockedThread(writer.fd, writer.blocks[slot].data(), size);
    writer.lock.Lock();
    if (written.taken < size) {
      writer.failed = true;
      writer.failed_write = written;
      writer.failed_slot = slot;
      writer.queued = 0;
      // Under the lock, which the tool takes before it reads the failure,
      // and before the wakeup below, so that a tool woken by that finds the
      // bit.
      g_checks_due.fetch_or(kWriterFailed);
    } else {
      writer.first = (writer.first + 1) % kRingBlocks;
      --writer.queued;
    }
    g_system_calls.eventfd_write(writer.wakeup, 1);
  }
}

}  // namespace

void Stream::StartWriter() {
  if (ProcessorsToRunOn() < 2) return;
  Writer* writer = new Writer;
  writer->fd = fd_;
  struct stat info;
  writer->output_may_wait = SysFstat(fd_, &info) == 0 && !S_ISREG(info.st_mode) &&
                            !S_ISBLK(info.st_mode);
  writer->wakeup = g_system_calls.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (writer->wakeup >= 0 && StartSignalBlockedThread(writer->thread, RunWriter, writer)) {
    writer_ = writer;
    return;
  }
  if (writer->wakeup >= 0) SysClose(writer->wakeup);
  delete writer;
}

void Stream::StopWriter() {
  Writer* writer = writer_;
  if (writer == nullptr) return;
  {
    MutexLock locked(writer->lock);
    writer->quit = true;
  }
  writer->work.Signal();
  g_system_calls.pthread_join(writer->thread, nullptr);
  SysClose(writer->wakeup);
  delete writer;
  writer_ = nullptr;
}

namespace {

// Waits until the writer has at most `most` blocks queued, or has failed;
// false when a stop, or another writer's failure, gave the wait up.
bool WaitForWriter(Writer& writer, size_t most) {
  for (;;) {
    // A stop also ends a wait that would not have to wait.
    if (GivesUpWaiting(Transfer::kWriting)) return false;
    {
      MutexLock locked(writer.lock);
      if (writer.queued <= most || writer.failed) return true;
    }
    const WaitRequest room = {WaitKind::kWriterRoom, writer.wakeup, -1, nullptr,
                              writer.output_may_wait};
    if (WaitOnce(room) == WaitOutcome::kGivenUp) return false;
  }
}

std::atomic<uint64_t> g_waits_ended{0};

}  // namespace

int Stream::TakeFailure(bool report) {
  Writer& writer = *writer_;
  MutexLock locked(writer.lock);
  if (!writer.failed) return 0;
  writer.failed = false;
  // The tool acts on the failure taken; a second writer's, if any, comes to
  // light when that stream is written out.
  g_checks_due.fetch_and(~unsigned{kWriterFailed});
  int error = writer.failed_write.error != 0 ? writer.failed_write.error : ENOSPC;
  if (report) {
    PendingError = FailureOf(writer.failed_write, writer.sizes[writer.failed_slot]);
    g_failure_site = writer.sites[writer.failed_slot];
    // Without the thread the tool would have stopped at that site, having
    // read nothing since; it read on, and whoever shares an input must find
    // it where it stood there.
    if (g_failure_site.file != nullptr) PutInputsBack(writer.inputs_at_sites[writer.failed_slot]);
  }
  // The ring starts afresh: the blocks after the failed one are dropped.
  writer.first = writer.queued = 0;
  std::fill(std::begin(writer.sites), std::end(writer.sites), CallSite{nullptr, 0});
  written_ = gathered_ = 0;
  AssertValid();
  return error;
}

Written Stream::Drain(bool report) {
  if (!WaitForWriter(*writer_, 0)) return {0, EINTR};
  return {0, TakeFailure(report)};
}

void Stream::Empty() {
  StopWriter();
  writes_itself_ = false;
  files_ = readers_ = 0;
  block_.Release();
  tells_end_ = false;
  fetch_error_ = 0;
  read_next_ = read_end_ = 0;
  written_ = gathered_ = capacity_ = 0;
  write_waits_ = WriteWaits::kUnknown;
  AssertValid();
}

void Stream::Reset(int fd) {
  Empty();
  fd_ = fd;
}

bool Stream::IsFree() const {
  return fd_ < 0 || (fd_ > 2 && files_ == 0 && !console_ && !HasUnwritten());
}

WaitOutcome WaitOnce(const WaitRequest& wait) {
  pollfd waits[1 + std::size(g_streams)];
  nfds_t count = 0;
  waits[count++] = {wait.fd, wait.kind == WaitKind::kOutputRoom ? short{POLLOUT} : short{POLLIN},
                    0};
  for (const Stream& stream : g_streams) {
    const int wakeup = stream.WriterWakeup();
    if (wakeup >= 0 && wakeup != wait.fd) waits[count++] = {wakeup, POLLIN, 0};
  }
  const Transfer transfer = wait.kind == WaitKind::kWriterRoom || wait.kind == WaitKind::kOutputRoom
                                ? Transfer::kWriting
                                : Transfer::kReading;
  // Held from the questions to the poll, which lets them in: a signal that
  // comes between the two still ends the poll.
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  SysSigprocmask(SIG_BLOCK, &all, &before);
  sigset_t while_waiting = before;
  for (int signal_number = 1; wait.let_in != nullptr && signal_number < NSIG; ++signal_number) {
    if (sigismember(wait.let_in, signal_number) == 1) sigdelset(&while_waiting, signal_number);
  }
  // A writer sets the bit before it wakes the poll, so a failure found
  // after this question still ends the poll.
  const bool writer_failed = wait.kind != WaitKind::kWriterRoom &&
                             wait.kind != WaitKind::kOutputRoom &&
                             (g_checks_due.load() & kWriterFailed) != 0;
  WaitOutcome outcome = WaitOutcome::kGivenUp;
  if (!writer_failed && !GivesUpWaiting(transfer)) {
    // A look first, so that only a wait that sleeps counts as one.
    const timespec now = {0, 0};
    const timespec limit = {wait.timeout_ms / 1000, wait.timeout_ms % 1000 * 1000000L};
    int ready = g_system_calls.ppoll(waits, count, &now, &while_waiting);
    if (ready == 0) {
      ready = g_system_calls.ppoll(waits, count, wait.timeout_ms >= 0 ? &limit : nullptr,
                                   &while_waiting);
      if (wait.plain_path_waits) ++g_waits_ended;
    }
    if (ready < 0 && errno == EINTR) {
      // A worker's read is no read of the tool's: a break stays due at the
      // next output, as amid the tool's own work.
      const bool interrupted = wait.kind != WaitKind::kWorkers;
      outcome = GivesUpWaiting(transfer, interrupted) ? WaitOutcome::kGivenUp : WaitOutcome::kWoken;
    } else {
      // Bytes, the input's end or its failure: the read tells which. Every
      // wait for a writer asks for its state, not for the count, so the
      // counts may be taken here.
      outcome = ready == 0              ? WaitOutcome::kTimedOut
                : waits[0].revents != 0 ? WaitOutcome::kReady
                                        : WaitOutcome::kWoken;
      for (nfds_t i = 0; i < count; ++i) {
        eventfd_t written;
        if (waits[i].revents != 0 && (i > 0 || wait.kind == WaitKind::kWriterRoom)) {
          g_system_calls.eventfd_read(waits[i].fd, &written);
        }
      }
    }
  }
  SysSigprocmask(SIG_SETMASK, &before, nullptr);
  if (outcome == WaitOutcome::kGivenUp) errno = EINTR;
  return outcome;
}

uint64_t WaitsEnded() { return g_waits_ended.load(); }

bool Stream::AwaitInput(int fd) {
  // A terminal read in the background stops the tool (SIGTTIN) until it is
  // resumed, as it stops any program that reads its terminal there.
  termios mode;
  if (SysTcgetattr(fd, &mode) == 0 && !SysInForeground(fd)) return true;
  for (;;) {
    switch (WaitOnce({WaitKind::kInput, fd})) {
      case WaitOutcome::kReady:
        return true;
      case WaitOutcome::kGivenUp:
        return false;
      case WaitOutcome::kWoken:
      case WaitOutcome::kTimedOut:
        break;
    }
  }
}

void AlignedBlock::Allocate(size_t size) {
  if (size == size_) return;
  Release();
  data_ = static_cast<unsigned char*>(g_system_calls.aligned_alloc(kPageSize, size));
  size_ = data_ != nullptr ? size : 0;
}

void AlignedBlock::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

void AlignedBlock::Take(AlignedBlock& other) {
  Release();
  data_ = other.data_;
  size_ = other.size_;
  other.data_ = nullptr;
  other.size_ = 0;
}

Stream* StreamOf(int fd) {
  for (Stream& stream : g_streams) {
    if (stream.fd_ == fd) return &stream;
  }
  for (Stream& stream : g_streams) {
    if (stream.IsFree()) {
      stream.Reset(fd);
      return &stream;
    }
  }
  return nullptr;
}

void Stream::Join(AlignedBlock& block, bool reading, bool gathers) {
  if (block_.empty()) block_.Take(block);
  ++files_;
  if (reading) ++readers_;
  if (!reading && gathers) capacity_ = block_.size();
  AssertValid();
}

void Stream::Leave(bool reading) {
  --files_;
  if (reading) --readers_;
  if (files_ == 0 && !HasUnwritten()) Empty();
  AssertValid();
}

void Stream::CarryConsole(bool console) { console_ = console; }

void Stream::SetTellsEnd(bool tells_end) { tells_end_ = tells_end; }

bool Stream::AtEndFetching() {
  assert(!HoldsBytes());
  if (!tells_end_ || fetch_error_ != 0) return false;
  if (FetchBlock() < 0) {
    if (errno != EINTR) fetch_error_ = ErrorNumberOf(errno);
    return false;
  }
  return read_end_ == 0;
}

long Stream::FetchBlock() {
  // A file whose position can be asked never keeps a read waiting.
  if (!tells_end_ && !AwaitInput(fd_)) return -1;
  ssize_t count = SysRead(fd_, block_.data(), block_.size());
  if (count < 0) return -1;
  read_next_ = 0;
  read_end_ = static_cast<size_t>(count);
  AssertValid();
  return count;
}

void Stream::Gather(const unsigned char* bytes, size_t count) {
  while (count > 0 && PendingError == 0) {
    size_t part = std::min(count, capacity_ - gathered_);
    std::memcpy(block_.data() + gathered_, bytes, part);
    gathered_ += part;
    bytes += part;
    count -= part;
    if (gathered_ == capacity_) PassBlock();
    // A full block that a stop left unwritten takes nothing more.
    if (gathered_ == capacity_) return;
  }
  AssertValid();
}

void Stream::DropGathered() {
  written_ = gathered_ = 0;
  AssertValid();
}

void Stream::PassBlock() {
  assert(Gathers());
  if (writer_ == nullptr && !writes_itself_) {
    StartWriter();
    writes_itself_ = writer_ == nullptr;
  }
  Writer* writer = writer_;
  if (writer == nullptr) {
    SendThrough(nullptr, 0, true);
    return;
  }
  if (!WaitForWriter(*writer, kRingBlocks - 1)) return;
  if (TakeFailure(true) != 0) return;
  // The first time round the ring, the slot that takes the full block has
  // none to give back: a new one is made ready first, outside the lock. The
  // tool alone changes the slots' blocks, so it may look at them.
  AlignedBlock fresh;
  if (std::any_of(std::begin(writer->blocks), std::end(writer->blocks),
                  [](const AlignedBlock& block) { return block.empty(); })) {
    fresh.Allocate(block_.size());
  }
  // The slot, the swap and the queueing in one section: a failure that the
  // writer records meanwhile leaves the block gathered, not queued behind
  // the failed one.
  bool queued = false;
  bool failed;
  {
    MutexLock locked(writer->lock);
    failed = writer->failed;
    const size_t slot = (writer->first + writer->queued) % kRingBlocks;
    AlignedBlock& free = writer->blocks[slot];
    if (!failed && (!free.empty() || !fresh.empty())) {
      if (free.empty()) free.Take(fresh);
      AlignedBlock full;
      full.Take(block_);
      block_.Take(free);
      free.Take(full);
      writer->sizes[slot] = gathered_;
      writer->sites[slot] = {nullptr, 0};
      ++writer->queued;
      queued = true;
    }
  }
  if (failed) {
    TakeFailure(true);
    return;
  }
  // No memory for a block to gather into: this one is written at once.
  if (!queued) {
    SendThrough(nullptr, 0, true);
    return;
  }
  // Only this thread clears the bit, in the CheckIo that gives the site.
  g_checks_due.fetch_or(kSiteWanted, std::memory_order_relaxed);
  written_ = gathered_ = 0;
  AssertValid();
  writer->work.Signal();
}

int Stream::WriterWakeup() const { return writer_ != nullptr ? writer_->wakeup : -1; }

std::span<unsigned char> Stream::RoomFor(size_t count) {
  if (!Gathers()) return {};
  if (FreeRoom().size() < count) PassBlock();
  // Still too little room: a stop left the gathered bytes unwritten.
  if (FreeRoom().size() < count) return {};
  return FreeRoom();
}

bool Stream::HasUnwritten() const {
  if (written_ < gathered_) return true;
  if (writer_ == nullptr) return false;
  MutexLock locked(writer_->lock);
  return writer_->queued > 0;
}

void GiveSite(const CallSite& site) {
  g_checks_due.fetch_and(~unsigned{kSiteWanted}, std::memory_order_relaxed);
  InputPositions inputs;
  inputs.check = ++g_checks_given;
  for (const Stream& stream : g_streams) {
    if (stream.readers_ == 0 || !stream.tells_end_) continue;
    const off_t position = SysSeek(stream.fd_, 0, SEEK_CUR);
    if (position < 0) continue;
    inputs.fds[inputs.count] = stream.fd_;
    inputs.positions[inputs.count++] = position;
  }
  for (Stream& stream : g_streams) {
    if (stream.writer_ == nullptr) continue;
    for (size_t slot = 0; slot < kRingBlocks; ++slot) {
      if (stream.writer_->sites[slot].file != nullptr) continue;
      stream.writer_->sites[slot] = site;
      stream.writer_->inputs_at_sites[slot] = inputs;
    }
  }
}

void TakeWriterFailure() {
  for (Stream& stream : g_streams) {
    if (stream.writer_ == nullptr) continue;
    if (PendingError != 0 && !WaitForWriter(*stream.writer_, 0)) return;
    if (stream.TakeFailure(true) != 0) return;
  }
}

void CheckWriters(const CallSite& site) {
  unsigned due = g_checks_due.load(std::memory_order_relaxed);
  if ((due & kSiteWanted) != 0) GiveSite(site);
  if ((due & kWriterFailed) != 0 || PendingError != 0) TakeWriterFailure();
}

CallSite FailureSite(const CallSite& here) {
  return g_failure_site.file != nullptr ? g_failure_site : here;
}

Written Stream::SendThrough(const void* bytes, size_t count, bool report) {
  if (writer_ != nullptr) {
    Written drained = Drain(report);
    if (drained.error != 0) return drained;
  }
  if (written_ < gathered_) {
    size_t unwritten = gathered_ - written_;
    Written gathered = WriteWaiting(block_.data() + written_, unwritten);
    written_ += gathered.taken;
    if (gathered.error == EINTR) return {0, EINTR};
    written_ = gathered_ = 0;
    if (gathered.taken < unwritten) {
      if (report) PendingError = FailureOf(gathered, unwritten);
      return {0, gathered.error != 0 ? gathered.error : ENOSPC};
    }
  }
  written_ = gathered_ = 0;
  if (count == 0) return {0, 0};
  return WriteWaiting(bytes, count);
}

Written Stream::WriteWaiting(const void* bytes, size_t count) {
  if (write_waits_ == WriteWaits::kUnknown) {
    struct stat info;
    write_waits_ = SysFstat(fd_, &info) != 0 || S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)
                       ? WriteWaits::kNever
                   : S_ISFIFO(info.st_mode) ? WriteWaits::kOnPipeRoom
                                            : WriteWaits::kOnRoom;
  }
  if (write_waits_ == WriteWaits::kNever) return SysWrite(fd_, bytes, count);
  Written done = {0, 0};
  while (done.taken < count) {
    const WaitOutcome outcome = WaitOnce({WaitKind::kOutputRoom, fd_});
    if (outcome == WaitOutcome::kGivenUp) {
      done.error = EINTR;
      break;
    }
    if (outcome != WaitOutcome::kReady) continue;
    const size_t left = count - done.taken;
    const Written part =
        SysWrite(fd_, static_cast<const char*>(bytes) + done.taken, RoomToWrite(left));
    done.taken += part.taken;
    if (part.error != 0 || part.taken == 0) {
      done.error = part.error;
      break;
    }
  }
  return done;
}

size_t Stream::RoomToWrite(size_t count) const {
  if (write_waits_ != WriteWaits::kOnPipeRoom) return count;
  // A pipe keeps its bytes in pages, and the reader may have left part of
  // the first unread: a page less than the free bytes, and at least what a
  // pipe that polls writable always takes.
  const int size = SysFcntl(fd_, F_GETPIPE_SZ);
  int queued = 0;
  if (size <= 0 || SysIoctl(fd_, FIONREAD, &queued) != 0 || queued > size) return count;
  const size_t free_pages = static_cast<size_t>(size - queued) / kPageSize;
  const size_t room = free_pages > 1 ? (free_pages - 1) * kPageSize : 0;
  return std::min(count, std::max<size_t>(room, PIPE_BUF));
}

namespace {

// The ending's writes were cut while `writer` had blocks: the first one not
// written whole is where the tool without the thread would have stopped, so
// the blocks after it go out no more. Where the inputs stood at the check
// after that block, or null when it had no check.
const InputPositions* DropAfterTheCutBlock(Writer& writer) {
  size_t slot;
  {
    MutexLock locked(writer.lock);
    if (writer.failed) {
      slot = writer.failed_slot;
    } else if (writer.queued > 0) {
      slot = writer.first;  // the writer's now
      writer.queued = 1;
    } else {
      return nullptr;
    }
  }
  return writer.sites[slot].file != nullptr ? &writer.inputs_at_sites[slot] : nullptr;
}

}  // namespace

void WriteOutStreams() {
  const InputPositions* cut_at = nullptr;
  for (Stream& stream : g_streams) {
    if (stream.fd() < 0 || !stream.HasUnwritten()) continue;
    if (stream.SendThrough(nullptr, 0, false).error != EINTR || stream.writer_ == nullptr) continue;
    const InputPositions* at = DropAfterTheCutBlock(*stream.writer_);
    if (at != nullptr && (cut_at == nullptr || at->check < cut_at->check)) cut_at = at;
  }
  // As after a failure: whoever shares an input finds it where the tool
  // without the threads would have left it.
  if (cut_at != nullptr) PutInputsBack(*cut_at);
}

}  // namespace frame

#include "frame/stream.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>

#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "frame/pending_error.h"
#include "frame/process.h"

namespace frame {

// The blocks handed to a writer wait in a ring, the first being written;
// with the one the tool fills, a stream writing whole blocks holds at most
// kRingBlocks + 1 of them.
constexpr size_t kRingBlocks = 3;

struct Writer {
  pthread_t thread;
  int fd = -1;
  // The writer adds to it after each block, so that the tool waits in a
  // poll, which a signal interrupts, and not on the condition; a read that
  // may wait polls it beside its input.
  int wakeup = -1;
  std::mutex lock;
  std::condition_variable work;
  // Slot i holds a block of sizes[i] bytes while queued, a free block (or
  // none) otherwise; only the writer touches queued slots, and only the
  // tool the others.
  AlignedBlock blocks[kRingBlocks];
  size_t sizes[kRingBlocks] = {};
  // The check after each block's hand-over; no file while none has come.
  CallSite sites[kRingBlocks] = {};
  // Guarded by `lock`.
  size_t first = 0;
  size_t queued = 0;
  bool failed = false;            // a block was not written whole: the rest are dropped
  Written failed_write = {0, 0};  // what became of it
  size_t failed_slot = 0;
  bool quit = false;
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

// A tool reads or writes a handful of descriptors: its files, the standard
// handles and a terminal.
Stream g_streams[8];

// The site of the check after the failed block's hand-over, when known.
CallSite g_failure_site = {nullptr, 0};

// Runs with every signal blocked.
void* RunWriter(void* argument) {
  Writer& writer = *static_cast<Writer*>(argument);
  std::unique_lock<std::mutex> held(writer.lock);
  for (;;) {
    writer.work.wait(held, [&] { return writer.queued > 0 || writer.quit; });
    if (writer.queued == 0) return nullptr;
    size_t slot = writer.first;
    held.unlock();
    size_t size = writer.sizes[slot];
    Written written = SysWriteOnQuietThread(writer.fd, writer.blocks[slot].data(), size);
    held.lock();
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

// A writer for `stream`, or null when no thread can be had or none would
// pay: on one processor the writer only takes turns with the tool.
Writer* StartWriter(Stream& stream) {
  if (ProcessorsToRunOn() < 2) return nullptr;
  Writer* writer = new Writer;
  writer->fd = stream.fd;
  writer->wakeup = g_system_calls.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (writer->wakeup >= 0 && StartQuietThread(writer->thread, RunWriter, writer)) return writer;
  if (writer->wakeup >= 0) SysClose(writer->wakeup);
  delete writer;
  return nullptr;
}

void StopWriter(Stream& stream) {
  Writer* writer = stream.writer;
  if (writer == nullptr) return;
  {
    std::lock_guard<std::mutex> held(writer->lock);
    writer->quit = true;
  }
  writer->work.notify_one();
  g_system_calls.pthread_join(writer->thread, nullptr);
  SysClose(writer->wakeup);
  delete writer;
  stream.writer = nullptr;
}

// Waits until the writer has at most `most` blocks queued, or has failed;
// false when a stop gave the wait up.
bool WaitForWriter(Writer& writer, size_t most) {
  for (;;) {
    // A stop also ends a wait that would not have to wait.
    if (GivesUpWaiting(Transfer::kWriting)) return false;
    {
      std::lock_guard<std::mutex> held(writer.lock);
      if (writer.queued <= most || writer.failed) return true;
    }
    pollfd woken = {writer.wakeup, POLLIN, 0};
    if (SysPoll(&woken, 1, -1, Transfer::kWriting) < 0 && errno == EINTR) return false;
    eventfd_t count;
    g_system_calls.eventfd_read(writer.wakeup, &count);
  }
}

// Takes the failure that the writer found, if any: stored when `report`,
// with the site it belongs to; the bytes the stream holds are dropped.
// Gives the errno of the failed call (ENOSPC for one that took nothing), or 0.
int TakeFailure(Stream& stream, bool report) {
  Writer& writer = *stream.writer;
  std::lock_guard<std::mutex> held(writer.lock);
  if (!writer.failed) return 0;
  writer.failed = false;
  // The tool acts on the failure taken; a second writer's, if any, comes to
  // light when that stream is written out.
  g_checks_due.fetch_and(~unsigned{kWriterFailed});
  int error = writer.failed_write.error != 0 ? writer.failed_write.error : ENOSPC;
  if (report) {
    PendingError = FailureOf(writer.failed_write, writer.sizes[writer.failed_slot]);
    g_failure_site = writer.sites[writer.failed_slot];
  }
  stream.write_from = stream.write_held = 0;
  return error;
}

// Waits until the writer has written every block it was given: {0, 0}, or
// {0, EINTR} when a stop gave the wait up, or the failure it found.
Written Drain(Stream& stream, bool report) {
  if (!WaitForWriter(*stream.writer, 0)) return {0, EINTR};
  return {0, TakeFailure(stream, report)};
}

// Back to the state of a stream that nothing uses.
void Empty(Stream& stream) {
  StopWriter(stream);
  stream.writes_itself = false;
  stream.files = stream.readers = 0;
  stream.block.Release();
  stream.reads_ahead = false;
  stream.read_ahead_error = 0;
  stream.read_next = stream.read_end = 0;
  stream.write_from = stream.write_held = stream.write_capacity = 0;
}

// A record that another descriptor may take: never used, or left by the
// files and the console text of a descriptor that is not standard, with
// nothing left to write.
bool IsFree(const Stream& stream) {
  return stream.fd < 0 ||
         (stream.fd > 2 && stream.files == 0 && !stream.console && !HoldsUnwritten(stream));
}

// Waits until `fd` can be read or a writer thread has found a failure;
// false, with errno EINTR, for the failure and when a stop gave the wait up.
// Without a writer the read itself waits.
bool AwaitInputOrWriterFailure(int fd) {
  pollfd waits[1 + std::size(g_streams)];
  nfds_t count = 0;
  waits[count++] = {fd, POLLIN, 0};
  for (Stream& stream : g_streams) {
    if (stream.writer != nullptr) waits[count++] = {stream.writer->wakeup, POLLIN, 0};
  }
  if (count == 1) return true;
  for (;;) {
    // Asked before each poll: a writer sets the bit before it wakes the
    // poll, so a failure found after this test still ends the poll.
    if ((g_checks_due.load() & kWriterFailed) != 0) {
      errno = EINTR;
      return false;
    }
    if (SysPoll(waits, count, -1) < 0) return errno != EINTR;
    // Bytes, the input's end or its failure: the read tells which.
    if (waits[0].revents != 0) return true;
    // A block was written. The waits for a writer ask for its state, not
    // for the count, so it may be taken here.
    for (nfds_t i = 1; i < count; ++i) {
      eventfd_t written;
      if (waits[i].revents != 0) g_system_calls.eventfd_read(waits[i].fd, &written);
    }
  }
}

}  // namespace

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
    if (stream.fd == fd) return &stream;
  }
  for (Stream& stream : g_streams) {
    if (IsFree(stream)) {
      Empty(stream);
      stream.fd = fd;
      return &stream;
    }
  }
  return nullptr;
}

void JoinStream(Stream& stream, AlignedBlock& block, bool reading, bool gathers) {
  if (stream.block.empty()) stream.block.Take(block);
  ++stream.files;
  if (reading) ++stream.readers;
  if (!reading && gathers) stream.write_capacity = stream.block.size();
}

void LeaveStream(Stream& stream, bool reading) {
  --stream.files;
  if (reading) --stream.readers;
  if (stream.files == 0 && !HoldsUnwritten(stream)) Empty(stream);
}

long FetchBlock(Stream& stream) {
  // A file whose position can be asked never keeps a read waiting.
  if (!stream.reads_ahead && !AwaitInputOrWriterFailure(stream.fd)) return -1;
  ssize_t count = SysRead(stream.fd, stream.block.data(), stream.block.size());
  if (count < 0) return -1;
  stream.read_next = 0;
  stream.read_end = static_cast<size_t>(count);
  return count;
}

void PassBlock(Stream& stream) {
  if (stream.writer == nullptr && !stream.writes_itself) {
    stream.writer = StartWriter(stream);
    stream.writes_itself = stream.writer == nullptr;
  }
  Writer* writer = stream.writer;
  if (writer == nullptr) {
    SendThrough(stream, nullptr, 0, true);
    return;
  }
  if (!WaitForWriter(*writer, kRingBlocks - 1)) return;
  if (TakeFailure(stream, true) != 0) return;
  size_t slot;
  {
    std::lock_guard<std::mutex> held(writer->lock);
    slot = (writer->first + writer->queued) % kRingBlocks;
  }
  AlignedBlock& free = writer->blocks[slot];
  free.Allocate(stream.block.size());
  if (free.empty()) {
    SendThrough(stream, nullptr, 0, true);
    return;
  }
  AlignedBlock full;
  full.Take(stream.block);
  stream.block.Take(free);
  free.Take(full);
  writer->sizes[slot] = stream.write_held;
  writer->sites[slot] = {nullptr, 0};
  // Only this thread clears the bit, in the CheckIo that gives the site.
  g_checks_due.fetch_or(kSiteWanted, std::memory_order_relaxed);
  stream.write_from = stream.write_held = 0;
  {
    std::lock_guard<std::mutex> held(writer->lock);
    ++writer->queued;
  }
  writer->work.notify_one();
}

bool HoldsUnwritten(const Stream& stream) {
  if (stream.write_from < stream.write_held) return true;
  if (stream.writer == nullptr) return false;
  std::lock_guard<std::mutex> held(stream.writer->lock);
  return stream.writer->queued > 0;
}

void GiveSite(const CallSite& site) {
  g_checks_due.fetch_and(~unsigned{kSiteWanted}, std::memory_order_relaxed);
  for (Stream& stream : g_streams) {
    if (stream.writer == nullptr) continue;
    for (size_t slot = 0; slot < kRingBlocks; ++slot) {
      if (stream.writer->sites[slot].file == nullptr) stream.writer->sites[slot] = site;
    }
  }
}

void TakeWriterFailure() {
  for (Stream& stream : g_streams) {
    if (stream.writer == nullptr) continue;
    if (PendingError != 0 && !WaitForWriter(*stream.writer, 0)) return;
    if (TakeFailure(stream, true) != 0) return;
  }
}

CallSite FailureSite(const CallSite& here) {
  return g_failure_site.file != nullptr ? g_failure_site : here;
}

Written SendThrough(Stream& stream, const void* bytes, size_t count, bool report) {
  if (stream.writer != nullptr) {
    Written drained = Drain(stream, report);
    if (drained.error != 0) return drained;
  }
  if (stream.write_from < stream.write_held) {
    size_t unwritten = stream.write_held - stream.write_from;
    Written held = SysWrite(stream.fd, stream.block.data() + stream.write_from, unwritten);
    stream.write_from += held.taken;
    if (held.error == EINTR) return {0, EINTR};
    stream.write_from = stream.write_held = 0;
    if (held.taken < unwritten) {
      if (report) PendingError = FailureOf(held, unwritten);
      return {0, held.error != 0 ? held.error : ENOSPC};
    }
  }
  stream.write_from = stream.write_held = 0;
  if (count == 0) return {0, 0};
  return SysWrite(stream.fd, bytes, count);
}

void WriteOutStreams() {
  for (Stream& stream : g_streams) {
    if (stream.fd >= 0 && HoldsUnwritten(stream)) SendThrough(stream, nullptr, 0, false);
  }
}

}  // namespace frame

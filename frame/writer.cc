#include "frame/writer.h"

#include <errno.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "frame/check_reasons.h"
#include "frame/mutex.h"
#include "frame/pending_error.h"
#include "frame/processors.h"
#include "frame/sys_calls.h"
#include "frame/threads.h"
#include "frame/wait.h"

namespace frame {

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
  // Slot i has a block of sizes[i] bytes while queued, a free block (or
  // none) otherwise. The tool writes a slot's block and size only while it
  // is not queued, before it queues it under `lock`; the writer reads them
  // only while the slot is queued, which it learnt under `lock`.
  AlignedBlock blocks[kRingBlocks];
  size_t sizes[kRingBlocks] = {};
  // The check after each block's hand-over; no file while none has come.
  // Only the tool reads and writes these, of queued slots too:
  // GiveSiteToBlocks fills those of the queued slots that have none yet,
  // and the failure taken reads its slot's.
  CallSite sites[kRingBlocks] = {};
  // Where the inputs stood at that check: the tool without the thread
  // ends there, and whoever shares an input reads on from there.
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

namespace {

// The site of the check after the failed block's hand-over, when known.
CallSite g_failure_site = {nullptr, 0};

// Runs with every signal masked.
void* RunWriter(void* argument) {
  Writer& writer = *static_cast<Writer*>(argument);
  MutexLock locked(writer.lock);
  for (;;) {
    while ((writer.queued == 0 || writer.failed) && !writer.quit) writer.work.Wait(writer.lock);
    if (writer.queued == 0 || writer.failed) return nullptr;
    size_t slot = writer.first;
    writer.lock.Unlock();
    size_t size = writer.sizes[slot];
    Written written = SysWriteOnSignalMaskedThread(writer.fd, writer.blocks[slot].data(), size);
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

void PutInputsBack(const InputPositions& inputs) {
  for (size_t input = 0; input < inputs.count; ++input) {
    SysSeek(inputs.fds[input], inputs.positions[input], SEEK_SET);
  }
}

Writer* StartWriter(int fd) {
  if (ProcessorsToRunOn() < 2) return nullptr;
  Writer* writer = new Writer;
  writer->fd = fd;
  struct stat info;
  writer->output_may_wait =
      SysFstat(fd, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode);
  writer->wakeup = g_system_calls.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (writer->wakeup >= 0 && StartSignalMaskedThread(writer->thread, RunWriter, writer)) {
    AddWakeup(writer->wakeup);
    return writer;
  }
  if (writer->wakeup >= 0) SysClose(writer->wakeup);
  delete writer;
  return nullptr;
}

void ShutDownWriter(Writer* writer) {
  if (writer == nullptr) return;
  {
    MutexLock locked(writer->lock);
    writer->quit = true;
  }
  writer->work.Signal();
  g_system_calls.pthread_join(writer->thread, nullptr);
  RemoveWakeup(writer->wakeup);
  SysClose(writer->wakeup);
  delete writer;
}

bool WaitForWriter(Writer& writer, size_t most) {
  for (;;) {
    // An end request also ends a wait that would not have to wait.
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

Queueing QueueBlock(Writer& writer, AlignedBlock& block, size_t size) {
  // The first time round the ring, the slot that takes the full block has
  // none to give back: a new one is made ready first, outside the lock. The
  // tool alone changes the slots' blocks, so it may look at them.
  AlignedBlock fresh;
  if (std::any_of(std::begin(writer.blocks), std::end(writer.blocks),
                  [](const AlignedBlock& slot_block) { return slot_block.empty(); })) {
    fresh.Allocate(block.size());
  }
  // The slot, the swap and the queueing in one section: a failure that the
  // writer records meanwhile leaves the block with the caller, not queued
  // behind the failed one.
  {
    MutexLock locked(writer.lock);
    if (writer.failed) return Queueing::kWriterFailed;
    const size_t slot = (writer.first + writer.queued) % kRingBlocks;
    AlignedBlock& free = writer.blocks[slot];
    if (free.empty() && fresh.empty()) return Queueing::kNoBlock;
    if (free.empty()) free.Take(fresh);
    AlignedBlock full;
    full.Take(block);
    block.Take(free);
    free.Take(full);
    writer.sizes[slot] = size;
    writer.sites[slot] = {nullptr, 0};
    ++writer.queued;
  }
  // Only the tool's thread clears the bit, in the CheckIo that gives the site.
  g_checks_due.fetch_or(kSiteWanted, std::memory_order_relaxed);
  writer.work.Signal();
  return Queueing::kQueued;
}

int TakeFailureOf(Writer& writer, Failures failures) {
  MutexLock locked(writer.lock);
  if (!writer.failed) return 0;
  writer.failed = false;
  // The tool acts on the failure taken; a second writer's, if any, comes to
  // light when that stream is written out.
  g_checks_due.fetch_and(~unsigned{kWriterFailed});
  int error = writer.failed_write.error != 0 ? writer.failed_write.error : ENOSPC;
  if (failures == Failures::kReported) {
    PendingError = FailureOf(writer.failed_write, writer.sizes[writer.failed_slot]);
    g_failure_site = writer.sites[writer.failed_slot];
    // Without the thread the tool would have ended at that site, having
    // read nothing since; it read on, and whoever shares an input must find
    // it where it stood there.
    if (g_failure_site.file != nullptr) PutInputsBack(writer.inputs_at_sites[writer.failed_slot]);
  }
  // The ring starts afresh: the blocks after the failed one are dropped.
  writer.first = writer.queued = 0;
  std::fill(std::begin(writer.sites), std::end(writer.sites), CallSite{nullptr, 0});
  return error;
}

bool HasQueued(Writer& writer) {
  MutexLock locked(writer.lock);
  return writer.queued > 0;
}

void GiveSiteToBlocks(Writer& writer, const CallSite& site, const InputPositions& inputs) {
  for (size_t slot = 0; slot < kRingBlocks; ++slot) {
    if (writer.sites[slot].file != nullptr) continue;
    writer.sites[slot] = site;
    writer.inputs_at_sites[slot] = inputs;
  }
}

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

CallSite FailureSite(const CallSite& here) {
  return g_failure_site.file != nullptr ? g_failure_site : here;
}

}  // namespace frame

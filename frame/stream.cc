#include "frame/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <algorithm>
#include <cstring>

#include "frame/pending_error.h"
#include "frame/wait.h"
#include "frame/writer.h"

namespace frame {

Stream g_no_stream;

bool TakesWritesAtOnce(const struct stat& info) {
  constexpr unsigned kNullMajor = 1;
  constexpr unsigned kNullMinor = 3;
  return S_ISCHR(info.st_mode) &&
         !(major(info.st_rdev) == kNullMajor && minor(info.st_rdev) == kNullMinor);
}

namespace {

static_assert(kStreamRecords <= kMostWakeups, "every stream's writer wakes the one wait");

Stream g_streams[kStreamRecords];

}  // namespace

int Stream::TakeFailure(Failures failures) {
  const int error = TakeFailureOf(*writer_, failures);
  if (error != 0) DropGathered();
  return error;
}

Written Stream::Drain(Failures failures) {
  if (!WaitForWriter(*writer_, 0)) return {0, EINTR};
  return {0, TakeFailure(failures)};
}

void Stream::Empty() {
  ShutDownWriter(writer_);
  writer_ = nullptr;
  writes_itself_ = false;
  files_ = readers_ = 0;
  block_.Release();
  seekable_ = false;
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

bool Stream::AwaitInput(int fd) {
  // A terminal read in the background suspends the tool (SIGTTIN) until it
  // is continued, as it suspends any program that reads its terminal there.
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

std::span<Stream, kStreamRecords> Streams() { return g_streams; }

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

void Stream::Join(AlignedBlock& block, Transfer direction, Gathering gathering) {
  if (block_.empty()) block_.Take(block);
  ++files_;
  if (direction == Transfer::kReading) ++readers_;
  if (direction == Transfer::kWriting && gathering == Gathering::kIntoBlocks) {
    capacity_ = block_.size();
  }
  AssertValid();
}

void Stream::Leave(Transfer direction) {
  --files_;
  if (direction == Transfer::kReading) --readers_;
  if (files_ == 0 && !HasUnwritten()) Empty();
  AssertValid();
}

void Stream::SetSeekable(bool seekable) { seekable_ = seekable; }

bool Stream::AtEndSlow() {
  assert(!HoldsBytes());
  if (!seekable_ || fetch_error_ != 0) return false;
  if (FetchBlock() < 0) {
    if (errno != EINTR) fetch_error_ = ErrorNumberOf(errno);
    return false;
  }
  return read_end_ == 0;
}

long Stream::FetchBlock() {
  // A file whose position can be asked never keeps a read waiting.
  if (!seekable_ && !AwaitInput(fd_)) return -1;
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
    // A full block that an end request left unwritten gathers nothing more.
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
    writer_ = StartWriter(fd_);
    writes_itself_ = writer_ == nullptr;
  }
  if (writer_ == nullptr) {
    SendThrough(nullptr, 0, Failures::kReported);
    return;
  }
  if (!WaitForWriter(*writer_, kRingBlocks - 1)) return;
  if (TakeFailure(Failures::kReported) != 0) return;
  switch (QueueBlock(*writer_, block_, gathered_)) {
    case Queueing::kQueued:
      break;
    case Queueing::kWriterFailed:
      TakeFailure(Failures::kReported);
      return;
    case Queueing::kNoBlock:
      // No memory for a block to gather into: this one is written at once.
      SendThrough(nullptr, 0, Failures::kReported);
      return;
  }
  written_ = gathered_ = 0;
  AssertValid();
}

std::span<unsigned char> Stream::RoomFor(size_t count) {
  if (!Gathers()) return {};
  if (FreeRoom().size() < count) PassBlock();
  // Still too little room: an end request left the gathered bytes unwritten.
  if (FreeRoom().size() < count) return {};
  return FreeRoom();
}

bool Stream::HasUnwritten() const {
  if (written_ < gathered_) return true;
  return writer_ != nullptr && HasQueued(*writer_);
}

Written Stream::SendThrough(const void* bytes, size_t count, Failures failures) {
  if (writer_ != nullptr) {
    Written drained = Drain(failures);
    if (drained.error != 0) return drained;
  }
  if (written_ < gathered_) {
    size_t unwritten = gathered_ - written_;
    Written gathered = WriteWaiting(block_.data() + written_, unwritten);
    written_ += gathered.taken;
    if (gathered.error == EINTR) return {0, EINTR};
    written_ = gathered_ = 0;
    if (gathered.taken < unwritten) {
      if (failures == Failures::kReported) PendingError = FailureOf(gathered, unwritten);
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

void WriteOutStreams() {
  const InputPositions* cut_at = nullptr;
  for (Stream& stream : g_streams) {
    if (stream.fd() < 0 || !stream.HasUnwritten()) continue;
    if (stream.SendThrough(nullptr, 0, Failures::kDropped).error != EINTR ||
        stream.writer() == nullptr)
      continue;
    const InputPositions* at = DropAfterTheCutBlock(*stream.writer());
    if (at != nullptr && (cut_at == nullptr || at->check < cut_at->check)) cut_at = at;
  }
  // As after a failure: whoever shares an input finds it where the tool
  // without the threads would have left it.
  if (cut_at != nullptr) PutInputsBack(*cut_at);
}

}  // namespace frame

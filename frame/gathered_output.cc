#include "frame/gathered_output.h"

#include "frame/aligned_block.h"
#include "frame/pending_error.h"
#include "frame/sys_calls.h"

namespace frame {

void GatheredOutput::Bind(int fd, size_t block_size, Failures failures) {
  Unbind();
  Stream* stream = StreamOf(fd);
  stream_ = stream != nullptr ? stream : &g_no_stream;
  failures_ = failures;
  AlignedBlock block;
  if (block_size != 0) block.Allocate(block_size);
  const Gathering gathering = block.empty() ? Gathering::kAtOnce : Gathering::kIntoBlocks;
  if (stream != nullptr) stream->Join(block, Transfer::kWriting, gathering);
}

void GatheredOutput::Unbind() {
  if (stream_ != &g_no_stream) stream_->Leave(Transfer::kWriting);
  stream_ = &g_no_stream;
}

void GatheredOutput::WriteThrough(const char* bytes, size_t count) {
  const Failures failures = PendingError == 0 ? failures_ : Failures::kDropped;
  Written written = stream_->SendThrough(bytes, count, failures);
  if (failures == Failures::kDropped || PendingError != 0) return;
  if (uint16_t failure = FailureOf(written, count); failure != 0) PendingError = failure;
}

char* GatheredGroups::RoomInNextBlock() {
  CheckClosedGroups();
  Use(stream_.RoomFor(most_per_group_));
  // None: an end request left the gathered bytes unwritten, and the check ends
  // the tool here.
  if (next_ == end_) CheckIo(site_);
  // A block was handed over: a failure found of it is for the next check.
  block_passed_since_check_ = true;
  return next_;
}

}  // namespace frame

#ifndef FRAME_GATHERED_OUTPUT_H_
#define FRAME_GATHERED_OUTPUT_H_

#include <cstddef>
#include <span>

#include "frame/call_site.h"
#include "frame/ending.h"
#include "frame/pending_error.h"
#include "frame/signals.h"
#include "frame/stream.h"

namespace frame {

// Output to one descriptor through its stream (frame/stream.h), whose bytes
// may be made in place: gathered into blocks, which the stream's writer
// thread writes while the tool goes on, the rest at WriteOut or at the end
// of the run; or, without a block, every write at once. Where the output
// reports failures, a failed write stores its error number in PendingError
// as a console write does, unless a failure is pending already.
class GatheredOutput {
 public:
  // Binds the output to `fd`, leaving the descriptor it had: gathered into
  // blocks of `block_size` bytes, when that is not 0 and a block can be had;
  // failures reported or dropped as `failures` says.
  void Bind(int fd, size_t block_size, Failures failures);
  // Leaves the descriptor bound, as closing a file does: its stream is
  // emptied once nothing else uses it and nothing is left to write.
  void Unbind();
  // Writes out what is gathered, then `count` bytes at once.
  void WriteThrough(const char* bytes, size_t count);
  // Writes out the gathered bytes now; nothing when none are gathered.
  void WriteOut() { WriteThrough(nullptr, 0); }
  // Forgets the gathered bytes: none of them is written.
  void Drop() { stream_->DropGathered(); }
  // The stream of the bound descriptor, whose room the bytes may be made in
  // (Stream::RoomFor, Stream::AddGathered); one that has no room while the
  // output does not gather.
  Stream& stream() const { return *stream_; }

 private:
  Stream* stream_ = &g_no_stream;
  Failures failures_ = Failures::kDropped;
};

// Write groups put straight into a gathered output's free room, already in
// their final form. The checks that follow a group's close (the break check,
// then CheckIo at the site given) are made at once only where they could act:
// while an end request is recorded, and after a block was handed over since
// the last checks, as a failure found of it belongs to the next check.
// Otherwise the groups closed are counted as gathered, and checked, at the
// next CheckClosedGroups, which must come before anything else is written to
// the output and before any other check that may end the tool, so that the
// ending sequence writes every group closed before it.
class GatheredGroups {
 public:
  // For an output whose free room holds `most_per_group` bytes: the most
  // that one group puts down, the rest of any fixed-size copy included.
  GatheredGroups(GatheredOutput& output, size_t most_per_group, CallSite site = CallSite::Here())
      : stream_(output.stream()), most_per_group_(most_per_group), site_(site) {
    Use(stream_.FreeRoom());
  }

  // Where the next group goes, with room for most_per_group bytes.
  char* RoomForGroup() {
    if (static_cast<size_t>(end_ - next_) >= most_per_group_) return next_;
    return RoomInNextBlock();
  }
  // Closes the group that ends at `end`.
  void CloseGroup(char* end) {
    next_ = end;
    if (block_passed_since_check_ || EndRequested() != kNoEndRequest) CheckClosedGroups();
  }
  // Counts the groups closed since the last checks as gathered, then makes
  // the checks that follow a group's close.
  void CheckClosedGroups() {
    stream_.AddGathered(static_cast<size_t>(next_ - unchecked_));
    // Inline, as it closes every group of a listing: the call only when a
    // break is recorded.
    if (EndRequested() == kBreak) ActOnBreak();
    Use(stream_.FreeRoom());
    block_passed_since_check_ = false;
    CheckIo(site_);
  }

 private:
  void Use(std::span<unsigned char> room) {
    next_ = unchecked_ = reinterpret_cast<char*>(room.data());
    end_ = next_ + room.size();
  }
  char* RoomInNextBlock();

  Stream& stream_;
  const size_t most_per_group_;
  const CallSite site_;
  char* next_;       // where the next group goes
  char* unchecked_;  // from here to next_: groups closed, not yet checked
  char* end_;
  bool block_passed_since_check_ = false;
};

}  // namespace frame

#endif  // FRAME_GATHERED_OUTPUT_H_

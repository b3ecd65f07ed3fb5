#ifndef FRAME_CHECK_REASONS_H_
#define FRAME_CHECK_REASONS_H_

#include <atomic>

namespace frame {

// Why the next CheckIo has more to do than look at PendingError, one bit a
// reason, so that its fast path reads this word and PendingError alone
// (frame/ending.h). Set on any thread: by the terminate and break handlers,
// by a block's hand-over to a writer thread, which wants the site of the
// check after it, and by a writer thread that found a failure
// (frame/writer.h). What deals with a reason clears its bit; a bit left set
// only sends CheckIo the slow way.
enum CheckReason : unsigned { kEndRequestToActOn = 1, kSiteWanted = 2, kWriterFailed = 4 };
inline std::atomic<unsigned> g_checks_due{0};

static_assert(std::atomic<unsigned>::is_always_lock_free, "a handler may set a reason");

}  // namespace frame

#endif  // FRAME_CHECK_REASONS_H_

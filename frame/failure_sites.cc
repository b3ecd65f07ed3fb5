/*
 * Gives each check's site to the blocks of the writer threads and takes the failures those threads
 * found. CheckWriters chooses the work from the bits of g_checks_due and from PendingError, giving
 * the site first so that blocks have it before a failure is taken.
 */
#include "frame/failure_sites.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "frame/check_reasons.h"
#include "frame/pending_error.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"
#include "frame/writer.h"

namespace frame {
namespace {

// RecordCheckSite adds up to one entry per stream and tests no bound itself.
static_assert(kStreamRecords <= kMostInputs, "every input's position is kept");

// The checks that gave their site so far, which orders the sites.
uint64_t g_checks_given = 0;

}  // namespace

void RecordCheckSite(const CallSite& site) {
  // Clears this bit alone in one atomic step, so a kWriterFailed set meanwhile is not lost.
  g_checks_due.fetch_and(~unsigned{kSiteWanted}, std::memory_order_relaxed);
  InputPositions inputs;
  inputs.check = ++g_checks_given;
  for (const Stream& stream : Streams()) {
    if (!stream.ReadAndSeekable()) continue;
    const off_t position = SysSeek(stream.fd(), 0, SEEK_CUR);
    if (position < 0) continue;
    inputs.fds[inputs.count] = stream.fd();
    inputs.positions[inputs.count++] = position;
  }
  // A second pass, since every writer needs the complete list of positions.
  for (Stream& stream : Streams()) {
    if (stream.writer() != nullptr) GiveSiteToBlocks(*stream.writer(), site, inputs);
  }
}

void WaitForWritersAndTakeFailure() {
  for (Stream& stream : Streams()) {
    if (stream.writer() == nullptr) continue;
    if (PendingError != 0 && !WaitForWriter(*stream.writer(), 0)) return;
    if (stream.TakeFailure(Failures::kReported) != 0) return;
  }
}

void CheckWriters(const CallSite& site) {
  unsigned due = g_checks_due.load(std::memory_order_relaxed);
  if ((due & kSiteWanted) != 0) RecordCheckSite(site);
  if ((due & kWriterFailed) != 0 || PendingError != 0) WaitForWritersAndTakeFailure();
}

}  // namespace frame

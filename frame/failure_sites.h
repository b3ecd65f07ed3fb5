#ifndef FRAME_FAILURE_SITES_H_
#define FRAME_FAILURE_SITES_H_

#include "frame/call_site.h"

namespace frame {

// What each check does for the writer threads: a failure that one finds
// belongs to the CheckIo that followed the hand-over of its block, as if
// the block had been written there, so every check gives its site to the
// blocks that wait for one, and takes a failure that a writer found.

// While a block handed over waits for its site, kSiteWanted is set in
// g_checks_due (frame/check_reasons.h), and CheckIo gives the site here, with the
// positions of the inputs whose position can be asked.
void RecordCheckSite(const CallSite& site);

// What CheckIo does before it acts on a failure or an end request: the failure
// that a writer thread found, if any, is stored in PendingError as SendThrough
// stores one, replacing the tool's own, since without the thread the tool
// would have ended at the write; the inputs are put back where they stood at
// the failed block's site. Where none was found but the tool has a failure of
// its own pending, the blocks handed over before it are written out first, as
// they would have been, and a failure among them is taken the same way; an end
// request gives that wait up.
void WaitForWritersAndTakeFailure();

// The writer threads' part of CheckIo's slow way at `site`: RecordCheckSite when a
// block waits for its site, WaitForWritersAndTakeFailure when a writer failed or the
// tool has a failure pending.
void CheckWriters(const CallSite& site);

}  // namespace frame

#endif  // FRAME_FAILURE_SITES_H_

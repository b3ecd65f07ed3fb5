#ifndef FRAME_ENDING_H_
#define FRAME_ENDING_H_

#include <cstdint>

#include "frame/call_site.h"
#include "frame/check_reasons.h"
#include "frame/pending_error.h"
#include "frame/signals.h"
#include "frame/sys_calls.h"

namespace frame {

// How a tool ends: CheckIo, the decisions on end requests, the bounded
// time of the last writes after a terminate signal, and the one ending
// sequence.

// The place of a CheckIo call site, as the failure report shows it: a number
// of the source file, and the line. Call CheckIo at most once per line.
struct FailureLocation {
  uint16_t file;
  uint16_t line;
};

FailureLocation LocationOf(const CallSite& site);

// What the signal handlers have recorded and no ending has acted on yet; the
// one reading of the record, on any thread.
inline EndRequest EndRequested() { return static_cast<EndRequest>(g_signals.end_request.load()); }

// The interrupt policy (frame/sys_calls.h) of a running tool. Before the
// ending sequence: a recorded terminate signal gives up every call that may
// wait, and a break the call it interrupts, or any call once it has done so;
// CheckIo then ends the tool. In the ending sequence: a read is given up when
// interrupted, and writes once their bounded time after a terminate signal
// has run out or a further one arrived. Starts that time when a terminate
// signal is recorded.
bool GiveUpCall(Transfer transfer, CallState state);

// Makes SIGINT the break key: it records a break, which ends the tool by the
// break where ActOnBreak is called and at the first CheckIo after the
// break gave up a call. `show_break` shows the break as the ending sequence
// begins, console text still buffered first.
void UseBreakKey(void (*show_break)());

// Ends the tool by the break (status 255) when a break is recorded; may
// be called in the ending sequence too, which it then enters anew. A terminate
// signal that replaces the break before it is cleared stays recorded, and
// returns: the next CheckIo ends the tool by it.
void ActOnBreak();

// What CheckIo does when an end request is recorded: a terminate signal
// ends the tool (status 255, no report), a break that gave up a call ends it
// by the break; anything else returns.
void ActOnEndRequest();

// The one ending sequence: the bytes gathered for written files and the
// console text buffered handed over, the process record put back, the failure
// report for the failure end, and the process ended with the low 8 bits of
// the status. Status 0 becomes 255 when a terminate signal cut the last
// writes short.
[[noreturn]] void EndWithFailure(FailureLocation location);
[[noreturn]] void EndProgram(uint16_t status);
// The break: status 255, with `show_break` run where the console text
// would be handed over (it hands that over itself, first).
[[noreturn]] void EndByBreak(void (*show_break)());

// True once the ending sequence has given up its writes.
bool WritesCut();

// CheckIo's way when g_checks_due or PendingError is set: the writer
// threads' part first (CheckWriters of frame/failure_sites.h), then acts on
// an end request and on the failure pending.
void ActOnChecksDue(const CallSite& site);

// Returns only when no end request is to be acted on and no failure is
// pending; otherwise ends the tool, a failure by the failure end with this
// call site's location, or with that of the check after the write that failed
// when a writer thread found the failure later (frame/writer.h). An end
// request comes first: a write that the signal cut short is the user's end
// request, not a failure. Two loads while nothing is due; the relaxed load
// suffices, as the slow way reads what a bit stands for under the lock or on
// the thread that set it.
inline void CheckIo(CallSite site = CallSite::Here()) {
  if ((g_checks_due.load(std::memory_order_relaxed) | PendingError) != 0) [[unlikely]] {
    ActOnChecksDue(site);
  }
}

}  // namespace frame

#endif  // FRAME_ENDING_H_

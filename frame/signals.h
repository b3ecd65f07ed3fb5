#ifndef FRAME_SIGNALS_H_
#define FRAME_SIGNALS_H_

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <iterator>

#include "frame/sys_calls.h"

namespace frame {

// What the signal handlers record, and how the dispositions they replace are
// put back.

// What the signal handlers have recorded. A terminate signal (SIGTERM, SIGHUP,
// or SIGINT while it is not the break key) outranks a break.
enum EndRequest : std::sig_atomic_t { kNoEndRequest = 0, kBreak = 1, kTerminate = 2 };

// What the signal handlers have recorded in the process, and the
// dispositions they replaced. Built at start-up by InstallTerminateHandlers;
// PutBackSignals and PutBackTerminateHandlers restore what it changed. What a
// recorded signal means for the tool is decided above (frame/ending.h).
struct SignalRecord {
  // Written by the handlers (RecordEndRequest), and by the tool's own thread
  // when it acts on a break (ClearBreak) or a test records an end request;
  // read on any thread, through EndRequested (frame/ending.h). Atomic, as a
  // handler may write it amid the tool's own change.
  std::atomic<int> end_request{kNoEndRequest};
  volatile std::sig_atomic_t end_request_signals = 0;  // every terminate or break signal
  volatile std::sig_atomic_t alarm_rang = 0;           // the timer of StartAlarm ran out
  bool break_key = false;                              // SIGINT records a break
  // Every SIGCONT once the terminal is used (frame/terminal.h).
  volatile std::sig_atomic_t resumes = 0;
  SignalAction replaced_actions[NSIG] = {};
  bool replaced[NSIG] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "a handler may write the end request");

extern SignalRecord g_signals;

// Records an end request of `kind` as the handlers do: a terminate signal
// outranks a break, which never replaces it.
void RecordEndRequest(EndRequest kind);

// Clears a recorded break, in one step from the break to no end request, so
// that a terminate signal recorded at any moment before stays recorded.
// Whether it cleared a break.
bool ClearBreak();

// Start-up: the terminate handlers are installed for SIGINT, SIGTERM and
// SIGHUP, and SIGPIPE and SIGXFSZ are ignored so that a write fails with an
// error number. A signal that was ignored at start stays so.
void InstallTerminateHandlers();

// From now on SIGINT records a break instead of a terminate signal.
void RecordBreaks();

// Whether `signal_number` is one of `signals`.
template <size_t kCount>
bool IsIn(const int (&signals)[kCount], int signal_number) {
  return std::find(std::begin(signals), std::end(signals), signal_number) != std::end(signals);
}

// What SetHandler does with a signal that was ignored before.
enum class IfIgnored : bool { kKeepIgnored, kReplace };

// Sets the disposition of `signal_number`, remembering the first one replaced
// so that PutBack can restore it. Calls it interrupts are not restarted, so
// that a read or write that waits returns and the interrupt policy acts at
// once. A signal ignored before stays ignored with kKeepIgnored.
void SetHandler(int signal_number, void (*handler)(int), IfIgnored if_ignored);

// Gives `signal_number` back the disposition that SetHandler replaced.
void PutBack(int signal_number);

// Takes `signal_number` out of the calling thread's mask, whatever mask the
// parent handed down.
void UnblockSignal(int signal_number);

// Lets `signal_number` take its default action now.
void RaiseWithDefault(int signal_number);

// Runs `step` with every signal masked, so that no handler finds a
// record half made that it reads or changes.
template <typename Step>
void WithSignalsMasked(Step step) {
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  SysSigprocmask(SIG_BLOCK, &all, &before);
  step();
  SysSigprocmask(SIG_SETMASK, &before, nullptr);
}

// Whether the process was continued while every signal is masked: the
// SIGCONT waits.
bool ContinuedMeanwhile();

// Starts the real-time timer once for `ms` milliseconds; alarm_rang is set
// when it runs out, interrupting the call that waits then. A mask handed
// down by the parent does not keep it out.
void StartAlarm(long ms);

// PutBackSignals puts back every replaced disposition but those of the
// terminate signals and the timer, which PutBackTerminateHandlers puts back,
// the timer ended. SIGPIPE and SIGXFSZ stay ignored up to the exit.
void PutBackSignals();
void PutBackTerminateHandlers();

}  // namespace frame

#endif  // FRAME_SIGNALS_H_

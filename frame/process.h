#ifndef FRAME_PROCESS_H_
#define FRAME_PROCESS_H_

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <csignal>
#include <cstddef>

#include "frame/sys_calls.h"

namespace frame {

// What the signal handlers have recorded. A stop signal (SIGTERM, SIGHUP,
// or SIGINT while it is not the break key) outranks a break.
enum StopKind : std::sig_atomic_t { kNoStop = 0, kBreak = 1, kStopSignal = 2 };

// The state of the process that outlives any one operation: the standard
// handles, the replaced signal dispositions, the terminal's modes and what
// the signal handlers recorded. Built by TakeProcess at start-up;
// PutBackProcess and PutBackStopHandlers restore what it changed. What a
// recorded signal means for the tool is decided above (frame/ending.h).
struct ProcessRecord {
  // Written by the handlers (RecordStopKind), and by the tool's own thread
  // when it acts on a break (ClearBreak) or a test records a stop; read on
  // any thread, through StopRecorded (frame/ending.h). Atomic, as a handler
  // may write it amid the tool's own change.
  std::atomic<int> stop{kNoStop};
  volatile std::sig_atomic_t stop_signals = 0;  // every stop or break signal
  volatile std::sig_atomic_t alarm_rang = 0;    // the timer of StartAlarm ran out
  bool break_key = false;                       // SIGINT records a break
  bool standard_closed[3] = {};                 // taken by a placeholder at start-up
  int terminal = -1;                            // the terminal used, or -1
  // Whether a mode that the tool took is in force; the handlers give it back.
  volatile std::sig_atomic_t mode_taken = 0;
  termios saved_mode = {};                 // the mode found when it was taken, to give back
  termios taken_mode = {};                 // the mode taken, as the terminal keeps it
  volatile std::sig_atomic_t resumes = 0;  // every SIGCONT once the terminal is used
  // The mode held for the whole run (HoldTerminalMode), or none.
  void (*volatile held_change)(termios& mode) = nullptr;
  SignalAction replaced_actions[NSIG] = {};
  bool replaced[NSIG] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "a handler may write the stop");

extern ProcessRecord g_process;

// Why the next CheckIo has more to do than look at PendingError, one bit a
// reason, so that its fast path reads this word and PendingError alone
// (frame/ending.h). Set on any thread: by the stop handlers, by a block's
// hand-over to a writer thread, which wants the site of the check after it,
// and by a writer thread that found a failure (frame/stream.h). What deals
// with a reason clears its bit; a bit left set only sends CheckIo the slow way.
enum CheckReason : unsigned { kStopToActOn = 1, kSiteWanted = 2, kWriterFailed = 4 };
extern std::atomic<unsigned> g_checks_due;

static_assert(std::atomic<unsigned>::is_always_lock_free, "a handler may set a reason");

// Records a stop of `kind` as the stop handlers do: a stop signal outranks
// a break, which never replaces it.
void RecordStopKind(StopKind kind);

// Clears a recorded break, in one step from the break to no stop, so that a
// stop signal recorded at any moment before stays recorded. Whether it
// cleared a break.
bool ClearBreak();

// Start-up: every closed descriptor of 0, 1 and 2 is taken by a
// placeholder, a path-only descriptor of the root folder, so that no file
// the tool opens gets a standard number, the closed handle still fails as a
// bad handle, and no other name of it (/dev/stdout, /proc/self/fd/1) opens
// a file; the stop handlers are installed for SIGINT, SIGTERM and SIGHUP,
// and SIGPIPE and SIGXFSZ are ignored so that a write fails with an error
// number. A signal that was ignored at start stays so.
void TakeProcess();

// From now on SIGINT records a break instead of a stop signal.
void RecordBreaks();

// The terminal whose modes the tool takes, for the whole run
// (HoldTerminalMode) or each only while it needs it, where another program
// (a pager started with the tool) may take the mode in force for its own at
// any moment and put it back when it ends. A mode taken is given back while
// the tool is stopped by Ctrl-Z and before the tool dies of any signal
// whose default action ends a process; every resume counts in `resumes`,
// and the tool takes its mode again where it needs it.
void UseTerminal(int fd);

// Puts into force the terminal's current mode as `change` changes it,
// keeping the current one to give back, when the tool's process group owns
// the terminal: a job in the background neither stops for the terminal nor
// changes the mode of the shell in front of it. A mode taken before stands
// while the terminal still keeps it; where another program has put a mode
// of its own since (the shell, while the tool was stopped), that one is
// changed and kept instead. Whether the changed mode is in force.
bool TakeTerminalMode(void (*change)(termios& mode));

// Gives back the mode that TakeTerminalMode found, unless another program
// has put a mode of its own since, which then stands.
void GiveTerminalModeBack();

// Keeps the mode that `change` makes in force for the rest of the run, each
// time as TakeTerminalMode takes it: now, again at every resume in the
// foreground, where the shell may have put its own, and at
// RetakeHeldTerminalMode. The hold gives it back only while the tool is
// stopped and before it dies of a signal; PutBackProcess gives it back and
// ends the hold.
void HoldTerminalMode(void (*change)(termios& mode));

// Takes the held mode again where the tool has none in force, as for a job
// brought to the foreground without being stopped; while one is in force, or
// none is held, it only looks at the record.
void RetakeHeldTerminalMode();

// Unblocks `signal_number` in the calling thread, whatever mask the parent
// handed down.
void UnblockSignal(int signal_number);

// The stack of every thread the frame starts: ample for what they run (a
// block's write, a piece's read and its search), under the sanitizers too,
// and their own, so that no `ulimit -s`, small or unlimited, decides it.
constexpr size_t kThreadStackSize = 256 * 1024;

// Starts a thread that runs run(argument) with every signal blocked, so
// that stops, breaks and job control stay the tool's, on its own thread,
// with a stack of kThreadStackSize. False when no thread can be had.
bool StartSignalBlockedThread(pthread_t& thread, void* (*run)(void*), void* argument);

// The number of processors that the tool may run on: its affinity, or the
// CPU quota of its own cgroups where that is fewer (cpu.max of the unified
// hierarchy, cpu.cfs_quota_us over cpu.cfs_period_us of the cpu
// controller's, rounded up to whole processors), all asked through the
// seam; 1 when the platform does not say.
int ProcessorsToRunOn();

// Starts the real-time timer once for `ms` milliseconds; alarm_rang is set
// when it runs out, interrupting the call that waits then. A mask handed
// down by the parent does not hold it back.
void StartAlarm(long ms);

// PutBackProcess gives back a terminal mode taken and puts back every
// replaced disposition but those of the stop signals and the timer, which
// PutBackStopHandlers puts back, the timer stopped. SIGPIPE and SIGXFSZ stay
// ignored up to the exit.
void PutBackProcess();
void PutBackStopHandlers();

}  // namespace frame

#endif  // FRAME_PROCESS_H_

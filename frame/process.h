#ifndef FRAME_PROCESS_H_
#define FRAME_PROCESS_H_

#include <setjmp.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <csignal>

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
  // Written by the handlers, read on any thread: read it through
  // StopRecorded (frame/ending.h).
  std::atomic<int> stop{kNoStop};
  volatile std::sig_atomic_t stop_signals = 0;  // every stop or break signal
  volatile std::sig_atomic_t alarm_rang = 0;    // the timer of StartAlarm ran out
  bool break_key = false;                       // SIGINT records a break
  bool standard_closed[3] = {};                 // taken by a path-only stand-in at start-up
  int terminal = -1;                            // the terminal held, or -1
  // Whether the tool's mode is in force now; the job-control handlers change it.
  volatile std::sig_atomic_t terminal_working = 0;
  termios saved_mode = {};
  termios working_mode = {};
  // Where SIGBUS jumps while mapped bytes are read (frame/mapped_window.h).
  sigjmp_buf* volatile mapped_fault_jump = nullptr;
  SignalAction replaced_actions[NSIG] = {};
  bool replaced[NSIG] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "a handler may write the stop");

extern ProcessRecord g_process;

// Start-up: every closed descriptor of 0, 1 and 2 is taken by a path-only
// descriptor of the root folder, so that no file the tool opens gets a
// standard number, the closed handle still fails as a bad handle, and no
// other name of it (/dev/stdout, /proc/self/fd/1) opens a file; the stop
// handlers are installed for SIGINT, SIGTERM and SIGHUP, and SIGPIPE and
// SIGXFSZ are ignored so that a write fails with an error number. A signal
// that was ignored at start stays so.
void TakeProcess();

// From now on SIGINT records a break instead of a stop signal.
void RecordBreaks();

// Puts terminal `fd` into `working` until the tool ends; `saved` is the mode
// to give back, which also stands while the tool is stopped by Ctrl-Z and
// before the tool dies of any signal whose default action ends a process.
// The tool's mode is taken again on resuming only in the foreground, so that
// a job resumed in the background neither stops for the terminal again nor
// changes the mode of the shell in front of it.
void HoldTerminal(int fd, const termios& saved, const termios& working);

// Unblocks `signal_number` in the calling thread, whatever mask the parent
// handed down or a handler's jump left.
void UnblockSignal(int signal_number);

// Starts a thread that runs run(argument) with every signal blocked, so
// that stops, breaks and job control stay the tool's, on its own thread.
// False when no thread can be had.
bool StartQuietThread(pthread_t& thread, void* (*run)(void*), void* argument);

// Starts the real-time timer once for `ms` milliseconds; alarm_rang is set
// when it runs out, interrupting the call that waits then. A mask handed
// down by the parent does not hold it back.
void StartAlarm(long ms);

// From now on SIGBUS, a read of a mapped page that its file no longer has,
// jumps to *mapped_fault_jump while that is set (siglongjmp with 1, SIGBUS
// left blocked); at any other time it ends the tool as it does by default,
// the terminal's mode put back first.
void CatchMappedFaults();

// PutBackProcess puts back the terminal's mode and every replaced
// disposition but those of the stop signals and the timer, which
// PutBackStopHandlers puts back, the timer stopped. SIGPIPE and SIGXFSZ stay
// ignored up to the exit.
void PutBackProcess();
void PutBackStopHandlers();

}  // namespace frame

#endif  // FRAME_PROCESS_H_

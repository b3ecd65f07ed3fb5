#ifndef FRAME_PROCESS_H_
#define FRAME_PROCESS_H_

#include <signal.h>
#include <termios.h>

#include <csignal>

#include "frame/sys_calls.h"

namespace frame {

// What the signal handlers have recorded. A stop signal (SIGTERM, SIGHUP,
// or SIGINT while no break key is set) outranks a break.
enum StopKind : std::sig_atomic_t { kNoStop = 0, kBreak = 1, kStopSignal = 2 };

// The state of the process that outlives any one operation: the standard
// handles, the replaced signal dispositions, the terminal's modes and the one
// stop record. Built by TakeProcess at start-up; PutBackProcess, run by the
// ending sequence, restores what it changed.
struct ProcessRecord {
  volatile std::sig_atomic_t stop = kNoStop;
  volatile std::sig_atomic_t stop_signals = 0;  // every stop or break signal
  void (*show_break)() = nullptr;               // set: SIGINT is the break key
  bool ending = false;
  // After a stop the ending sequence gives its writes a bounded time.
  bool deadline_armed = false;
  std::sig_atomic_t stop_signals_at_deadline = 0;
  volatile std::sig_atomic_t writes_cut = 0;
  bool standard_closed[3] = {};   // taken by a path-only stand-in at start-up
  int terminal = -1;              // the terminal held, or -1
  // Whether the tool's mode is in force now; the job-control handlers change it.
  volatile std::sig_atomic_t terminal_working = 0;
  termios saved_mode = {};
  termios working_mode = {};
  bool break_shown = false;  // the break stop has begun
  SignalAction replaced_actions[NSIG] = {};
  bool replaced[NSIG] = {};
};

extern ProcessRecord g_process;

// Start-up: every closed descriptor of 0, 1 and 2 is taken by a path-only
// descriptor of the root folder, so that no file the tool opens gets a
// standard number, the closed handle still fails as a bad handle, and no
// other name of it (/dev/stdout, /proc/self/fd/1) opens a file; the stop
// handlers are installed for SIGINT, SIGTERM and SIGHUP, and SIGPIPE and
// SIGXFSZ are ignored so that a write fails with an error number. A signal
// that was ignored at start stays so.
void TakeProcess();

// Makes SIGINT the break key: it records a break, which ends the tool by the
// break stop where ActOnBreak is called and where a blocked call is
// interrupted. `show_break` shows the break as the ending sequence begins,
// console text still held first.
void UseBreakKey(void (*show_break)());

// Ends the tool by the break stop (status 255) when a break is recorded; may
// be called in the ending sequence too, which it then enters anew.
void ActOnBreak();

// Puts terminal `fd` into `working` until the tool ends; `saved` is the mode
// to give back, which also stands while the tool is stopped by Ctrl-Z and
// before the tool dies of any signal whose default action ends a process.
// The tool's mode is taken again on resuming only in the foreground, so that
// a job resumed in the background neither stops for the terminal again nor
// changes the mode of the shell in front of it.
void HoldTerminal(int fd, const termios& saved, const termios& working);

// Which way an interrupted call moved data.
enum class Transfer { kReading, kWriting };

// The one interrupt policy, for a call that a signal interrupted: a recorded
// stop signal ends the tool (status 255), a recorded break ends it by the
// break stop, at a waiting read or write alike; in the ending sequence a
// read is given up, and writes are given up once the time after a stop has
// run out or a further stop arrived. Returns true when the call is to be
// made again.
bool RepeatAfterInterrupt(Transfer transfer);

// The same policy before a call that may wait, for a stop recorded between
// two calls: a stop signal ends the tool, and in the ending sequence the
// bounded time of the writes begins. A break still waits for the output.
void ActBeforeWaiting();

// True once the ending sequence has given up its writes.
inline bool WritesCut() { return g_process.writes_cut != 0; }

// The ending sequence's own steps: BeginEnding marks it begun and, after a
// stop, starts the time its writes are given; PutBackProcess puts back the
// terminal's mode and every replaced disposition but those of the stop
// signals and the timer, which PutBackStopHandlers puts back after the
// failure report. SIGPIPE and SIGXFSZ stay ignored up to the exit.
void BeginEnding();
void PutBackProcess();
void PutBackStopHandlers();

}  // namespace frame

#endif  // FRAME_PROCESS_H_

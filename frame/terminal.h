#ifndef FRAME_TERMINAL_H_
#define FRAME_TERMINAL_H_

#include <termios.h>

#include <csignal>

namespace frame {

// The terminal's mode is taken only while the tool needs it, and given back
// on every way out: Ctrl-Z, a fatal signal, the end of the run.

// The terminal used and the modes taken on it.
struct TerminalRecord {
  int terminal = -1;  // the terminal used, or -1
  // Whether a mode that the tool took is in force; the handlers give it back.
  volatile std::sig_atomic_t mode_taken = 0;
  termios saved_mode = {};  // the mode found when it was taken, to give back
  termios taken_mode = {};  // the mode taken, as the terminal keeps it
  // The mode kept for the whole run (KeepTerminalMode), or none.
  void (*volatile kept_change)(termios& mode) = nullptr;
};

extern TerminalRecord g_terminal;

// The terminal whose modes the tool takes, for the whole run
// (KeepTerminalMode) or each only while it needs it, where another program
// (a pager started with the tool) may take the mode in force for its own at
// any moment and put it back when it ends. A mode taken is given back while
// the tool is suspended by Ctrl-Z and before the tool dies of any signal
// whose default action ends a process; every resume counts in
// g_signals.resumes (frame/signals.h), and the tool takes its mode again
// where it needs it.
void UseTerminal(int fd);

// Puts into force the terminal's current mode as `change` changes it, keeping
// the current one to give back, when the tool's process group owns the
// terminal: a job in the background neither is suspended for the terminal nor
// changes the mode of the shell in front of it. A mode taken before stands
// while the terminal still keeps it; where another program has put a mode of
// its own since (the shell, while the tool was suspended), that one is
// changed and kept instead. Whether the changed mode is in force.
bool TakeTerminalMode(void (*change)(termios& mode));

// Gives back the mode that TakeTerminalMode found, unless another program
// has put a mode of its own since, which then stands.
void GiveTerminalModeBack();

// Keeps the mode that `change` makes in force for the rest of the run, each
// time as TakeTerminalMode takes it: now, again at every resume in the
// foreground, where the shell may have put its own, and at
// RetakeKeptTerminalMode. It is given back only while the tool is
// suspended and before it dies of a signal; PutBackJobControl gives it back
// and keeps it no longer.
void KeepTerminalMode(void (*change)(termios& mode));

// Takes the kept mode again where the tool has none in force, as for a job
// brought to the foreground without being suspended; while one is in force, or
// none is kept, it only looks at the record.
void RetakeKeptTerminalMode();

// Puts back the dispositions of Ctrl-Z and resuming, then gives back a
// terminal mode taken and keeps none any longer.
void PutBackJobControl();

}  // namespace frame

#endif  // FRAME_TERMINAL_H_

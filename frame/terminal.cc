#include "frame/terminal.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <iterator>

#include "frame/signals.h"
#include "frame/sys_calls.h"

namespace frame {

TerminalRecord g_terminal;

namespace {

// Signals whose default action does not end the process, or that cannot be
// caught, or that the frame handles otherwise.
constexpr int kNotFatal[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP,
                             SIGTTIN, SIGTTOU, SIGINT,  SIGTERM, SIGHUP, SIGPIPE,  SIGXFSZ};
constexpr int kJobSignals[] = {SIGTSTP, SIGCONT};

// Whether two modes agree in every flag and control character.
bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// Ctrl-Z: the mode found back while suspended. On resuming, the tool takes
// its mode again where it needs it.
void Suspend(int signal_number) {
  int saved_errno = errno;
  GiveTerminalModeBack();
  RaiseWithDefault(signal_number);
  // Continued.
  SetHandler(signal_number, Suspend, IfIgnored::kReplace);
  errno = saved_errno;
}

// Resumed, after Ctrl-Z or SIGSTOP: the shell may have put its own mode on
// the terminal and its lines on the screen meanwhile. A mode kept is taken
// again at once, so that no key typed from now on is echoed.
void RecordResume(int) {
  int saved_errno = errno;
  g_signals.resumes = g_signals.resumes + 1;
  if (g_terminal.kept_change != nullptr) TakeTerminalMode(g_terminal.kept_change);
  errno = saved_errno;
}

void DieOfSignal(int signal_number) {
  GiveTerminalModeBack();
  RaiseWithDefault(signal_number);
}

}  // namespace

void UseTerminal(int fd) {
  g_terminal.terminal = fd;
  SetHandler(SIGTSTP, Suspend, IfIgnored::kKeepIgnored);
  SetHandler(SIGCONT, RecordResume, IfIgnored::kReplace);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (!IsIn(kNotFatal, signal_number)) {
      SetHandler(signal_number, DieOfSignal, IfIgnored::kKeepIgnored);
    }
  }
}

// A take, as a give-back, holds every signal back, so that no handler finds
// the record of the terminal's modes half made, and so that a mode can be
// put back even from the background (where SIGTTOU would suspend the job once
// more).
bool TakeTerminalMode(void (*change)(termios& mode)) {
  bool in_force = false;
  WithSignalsMasked([&] {
    termios now;
    if (g_terminal.terminal < 0 || !SysInForeground(g_terminal.terminal) ||
        SysTcgetattr(g_terminal.terminal, &now) != 0) {
      return;
    }
    if (g_terminal.mode_taken && SameMode(now, g_terminal.taken_mode)) {
      in_force = true;
      return;
    }
    g_terminal.mode_taken = 0;
    termios wanted = now;
    change(wanted);
    if (SameMode(wanted, now)) {
      in_force = true;
      return;
    }
    if (SysTcsetattr(g_terminal.terminal, wanted) != 0) return;
    g_terminal.saved_mode = now;
    // As the terminal keeps it, which may differ in what it cannot take;
    // but what was asked where the tool was suspended and continued between
    // the two calls, as the shell may have put its own mode meanwhile.
    if (SysTcgetattr(g_terminal.terminal, &g_terminal.taken_mode) != 0 || ContinuedMeanwhile()) {
      g_terminal.taken_mode = wanted;
    }
    g_terminal.mode_taken = 1;
    in_force = true;
  });
  return in_force;
}

void GiveTerminalModeBack() {
  WithSignalsMasked([] {
    if (!g_terminal.mode_taken) return;
    g_terminal.mode_taken = 0;
    termios now;
    if (SysTcgetattr(g_terminal.terminal, &now) == 0 && SameMode(now, g_terminal.taken_mode)) {
      SysTcsetattr(g_terminal.terminal, g_terminal.saved_mode);
    }
  });
}

void KeepTerminalMode(void (*change)(termios& mode)) {
  g_terminal.kept_change = change;
  TakeTerminalMode(change);
}

void RetakeKeptTerminalMode() {
  if (g_terminal.kept_change != nullptr && !g_terminal.mode_taken) {
    TakeTerminalMode(g_terminal.kept_change);
  }
}

void PutBackJobControl() {
  // Ctrl-Z and resuming first, so that no handler acts on the terminal after.
  for (int signal_number : kJobSignals) PutBack(signal_number);
  g_terminal.kept_change = nullptr;
  GiveTerminalModeBack();
}

}  // namespace frame

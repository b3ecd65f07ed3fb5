#include "frame/signals.h"

#include <sys/time.h>

#include "frame/check_reasons.h"

namespace frame {

ProcessRecord g_process;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored so that a write fails with an error number instead of killing the
// tool before the ending sequence has saved its output. They stay ignored to
// the end, so that the failure report to a closed pipe or a full file cannot
// kill the tool either.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
// Kept to the very end of the ending sequence, so that a stop signal while
// the failure report waits ends the write and not the process; the ignored
// ones stay ignored to the end.
constexpr int kKeptToTheEnd[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE, SIGXFSZ};

void RecordStop(int signal_number) {
  g_process.stop_signals = g_process.stop_signals + 1;
  RecordStopKind(signal_number == SIGINT && g_process.break_key ? kBreak : kStopSignal);
}

void RecordAlarm(int) { g_process.alarm_rang = 1; }

}  // namespace

void UnblockSignal(int signal_number) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  SysSigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void SetHandler(int signal_number, void (*handler)(int), IfIgnored if_ignored) {
  SignalAction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  SignalAction old;
  if (SysSigaction(signal_number, nullptr, &old) != 0) return;
  if (if_ignored == IfIgnored::kKeepIgnored && old.sa_handler == SIG_IGN) return;
  if (!g_process.replaced[signal_number]) {
    g_process.replaced_actions[signal_number] = old;
    g_process.replaced[signal_number] = true;
  }
  SysSigaction(signal_number, &action, nullptr);
}

void PutBack(int signal_number) {
  if (!g_process.replaced[signal_number]) return;
  SysSigaction(signal_number, &g_process.replaced_actions[signal_number], nullptr);
  g_process.replaced[signal_number] = false;
}

bool ContinuedMeanwhile() {
  sigset_t pending;
  return g_system_calls.sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1;
}

void RaiseWithDefault(int signal_number) {
  SetHandler(signal_number, SIG_DFL, IfIgnored::kReplace);
  UnblockSignal(signal_number);
  SysRaise(signal_number);
}

void InstallStopHandlers() {
  for (int signal_number : kStopSignals) {
    SetHandler(signal_number, RecordStop, IfIgnored::kKeepIgnored);
  }
  for (int signal_number : kIgnoredSignals) SetHandler(signal_number, SIG_IGN, IfIgnored::kReplace);
}

void RecordBreaks() { g_process.break_key = true; }

void RecordStopKind(StopKind kind) {
  if (kind == kBreak) {
    int none = kNoStop;
    g_process.stop.compare_exchange_strong(none, kBreak);
  } else {
    g_process.stop = kind;
  }
  // After the stop itself, so that the CheckIo sent the slow way finds it.
  g_checks_due.fetch_or(kStopToActOn);
}

bool ClearBreak() {
  int recorded = kBreak;
  return g_process.stop.compare_exchange_strong(recorded, kNoStop);
}

void StartAlarm(long ms) {
  SetHandler(SIGALRM, RecordAlarm, IfIgnored::kReplace);
  UnblockSignal(SIGALRM);
  itimerval once = {};
  once.it_value.tv_sec = ms / 1000;
  once.it_value.tv_usec = ms % 1000 * 1000;
  SysSetitimer(once);
}

void PutBackSignals() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (!IsIn(kKeptToTheEnd, signal_number)) PutBack(signal_number);
  }
}

void PutBackStopHandlers() {
  if (g_process.replaced[SIGALRM]) SysSetitimer(itimerval{});
  for (int signal_number : kKeptToTheEnd) {
    if (!IsIn(kIgnoredSignals, signal_number)) PutBack(signal_number);
  }
}

}  // namespace frame

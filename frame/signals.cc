#include "frame/signals.h"

#include <sys/time.h>

#include "frame/check_reasons.h"

namespace frame {

SignalRecord g_signals;

namespace {

constexpr int kTerminateSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored so that a write fails with an error number instead of killing the
// tool before the ending sequence has saved its output. They stay ignored to
// the end, so that the failure report to a closed pipe or a full file cannot
// kill the tool either.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
// Kept to the very end of the ending sequence, so that a terminate signal while
// the failure report waits ends the write and not the process; the ignored
// ones stay ignored to the end.
constexpr int kKeptToTheEnd[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE, SIGXFSZ};

void RecordTerminateSignal(int signal_number) {
  g_signals.end_request_signals = g_signals.end_request_signals + 1;
  RecordEndRequest(signal_number == SIGINT && g_signals.break_key ? kBreak : kTerminate);
}

void RecordAlarm(int) { g_signals.alarm_rang = 1; }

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
  if (!g_signals.replaced[signal_number]) {
    g_signals.replaced_actions[signal_number] = old;
    g_signals.replaced[signal_number] = true;
  }
  SysSigaction(signal_number, &action, nullptr);
}

void PutBack(int signal_number) {
  if (!g_signals.replaced[signal_number]) return;
  SysSigaction(signal_number, &g_signals.replaced_actions[signal_number], nullptr);
  g_signals.replaced[signal_number] = false;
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

void InstallTerminateHandlers() {
  for (int signal_number : kTerminateSignals) {
    SetHandler(signal_number, RecordTerminateSignal, IfIgnored::kKeepIgnored);
  }
  for (int signal_number : kIgnoredSignals) SetHandler(signal_number, SIG_IGN, IfIgnored::kReplace);
}

void RecordBreaks() { g_signals.break_key = true; }

void RecordEndRequest(EndRequest kind) {
  if (kind == kBreak) {
    int none = kNoEndRequest;
    g_signals.end_request.compare_exchange_strong(none, kBreak);
  } else {
    g_signals.end_request = kind;
  }
  // After the end request itself, so that the CheckIo sent the slow way finds
  // it.
  g_checks_due.fetch_or(kEndRequestToActOn);
}

bool ClearBreak() {
  int recorded = kBreak;
  return g_signals.end_request.compare_exchange_strong(recorded, kNoEndRequest);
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

void PutBackTerminateHandlers() {
  if (g_signals.replaced[SIGALRM]) SysSetitimer(itimerval{});
  for (int signal_number : kKeptToTheEnd) {
    if (!IsIn(kIgnoredSignals, signal_number)) PutBack(signal_number);
  }
}

}  // namespace frame

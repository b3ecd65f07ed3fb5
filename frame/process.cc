#include "frame/process.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace frame {

ProcessRecord g_process;
std::atomic<unsigned> g_checks_due{0};

void UnblockSignal(int signal_number) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  SysSigprocmask(SIG_UNBLOCK, &only, nullptr);
}

bool StartSignalBlockedThread(pthread_t& thread, void* (*run)(void*), void* argument) {
  // Without a size of its own a thread's stack is as large as the limit of
  // the main thread's, which may be too small for it.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = pthread_attr_setstacksize(&attributes, kThreadStackSize) == 0;
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  SysSigprocmask(SIG_SETMASK, &all, &before);
  started = started && g_system_calls.pthread_create(&thread, &attributes, run, argument) == 0;
  SysSigprocmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

namespace {

// The text of a small file, read through the seam; empty when it cannot be
// read. The files asked for here hold a line or a few dozen.
std::string SmallFileText(const std::string& path) {
  std::string text;
  int fd = SysOpen(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = SysRead(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
  SysClose(fd);
  return text;
}

// The leading decimal number of `text`, or -1 where there is none ("max",
// "-1", nothing).
int64_t LeadingNumber(std::string_view text) {
  int64_t number = 0;
  size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    if (number > (INT64_MAX - 9) / 10) return -1;
    number = number * 10 + (text[digits] - '0');
  }
  return digits == 0 ? -1 : number;
}

// Processors' worth of a quota of `quota` in every `period`, rounded up; 0
// for no quota.
int ProcessorsOfQuota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return int(std::min<int64_t>((quota + period - 1) / period, INT32_MAX));
}

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// The quota of the cgroup of one line of /proc/self/cgroup
// ("id:controllers:path"): cpu.max in the unified hierarchy (id 0),
// cpu.cfs_quota_us over cpu.cfs_period_us where the line's controllers
// include cpu; 0 for none.
int ProcessorsOfCgroupLine(std::string_view line) {
  size_t first = line.find(':');
  size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view id = line.substr(0, first);
  std::string_view controllers = line.substr(first + 1, second - first - 1);
  std::string path(line.substr(second + 1));
  if (id == "0" && controllers.empty()) {
    std::string limit = SmallFileText(kCgroupRoot + path + "/cpu.max");
    size_t gap = limit.find(' ');
    if (gap == std::string::npos) return 0;
    return ProcessorsOfQuota(LeadingNumber(limit),
                             LeadingNumber(std::string_view(limit).substr(gap + 1)));
  }
  for (size_t at = 0; at <= controllers.size();) {
    size_t comma = std::min(controllers.find(',', at), controllers.size());
    if (controllers.substr(at, comma - at) == "cpu") {
      // The hierarchy is mounted under the name of its controllers.
      std::string folder = std::string(kCgroupRoot) + "/" + std::string(controllers) + path;
      return ProcessorsOfQuota(LeadingNumber(SmallFileText(folder + "/cpu.cfs_quota_us")),
                               LeadingNumber(SmallFileText(folder + "/cpu.cfs_period_us")));
    }
    at = comma + 1;
  }
  return 0;
}

// The fewest processors' worth of time that the quotas of the tool's own
// cgroups allow; 0 when none has a quota.
int ProcessorsOfQuotas() {
  std::string lines = SmallFileText("/proc/self/cgroup");
  int fewest = 0;
  for (size_t at = 0; at < lines.size();) {
    size_t end = std::min(lines.find('\n', at), lines.size());
    int allowed = ProcessorsOfCgroupLine(std::string_view(lines).substr(at, end - at));
    if (allowed > 0 && (fewest == 0 || allowed < fewest)) fewest = allowed;
    at = end + 1;
  }
  return fewest;
}

}  // namespace

int ProcessorsToRunOn() {
  cpu_set_t allowed;
  if (g_system_calls.sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  int processors = CPU_COUNT(&allowed);
  // Past one processor, a quota below the affinity would only throttle the
  // workers that the affinity allows.
  if (processors < 2) return processors;
  int quota = ProcessorsOfQuotas();
  return quota > 0 ? std::min(processors, quota) : processors;
}

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored so that a write fails with an error number instead of killing the
// tool before the ending sequence has saved its output. They stay ignored to
// the end, so that the failure report to a closed pipe or a full file cannot
// kill the tool either.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
// Signals whose default action does not end the process, or that cannot be
// caught, or that the frame handles otherwise.
constexpr int kNotFatal[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP,
                             SIGTTIN, SIGTTOU, SIGINT,  SIGTERM, SIGHUP, SIGPIPE,  SIGXFSZ};
constexpr int kJobSignals[] = {SIGTSTP, SIGCONT};
// Kept to the very end of the ending sequence, so that a stop signal while
// the failure report waits ends the write and not the process; the ignored
// ones stay ignored to the end.
constexpr int kKeptToTheEnd[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE, SIGXFSZ};

template <size_t kCount>
bool IsIn(const int (&signals)[kCount], int signal_number) {
  return std::find(std::begin(signals), std::end(signals), signal_number) != std::end(signals);
}

// Sets the disposition of `signal_number`, remembering the first one
// replaced so that PutBackProcess can restore it. Calls it interrupts are not
// restarted, so that a blocked read or write returns and the interrupt policy
// acts at once. A signal ignored before stays ignored unless `force`.
void SetHandler(int signal_number, void (*handler)(int), bool force = true) {
  SignalAction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  SignalAction old;
  if (SysSigaction(signal_number, nullptr, &old) != 0) return;
  if (!force && old.sa_handler == SIG_IGN) return;
  if (!g_process.replaced[signal_number]) {
    g_process.replaced_actions[signal_number] = old;
    g_process.replaced[signal_number] = true;
  }
  SysSigaction(signal_number, &action, nullptr);
}

// Gives `signal_number` back the disposition that SetHandler replaced.
void PutBack(int signal_number) {
  if (!g_process.replaced[signal_number]) return;
  SysSigaction(signal_number, &g_process.replaced_actions[signal_number], nullptr);
  g_process.replaced[signal_number] = false;
}

// Whether two modes agree in every flag and control character.
bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// Runs `step` with every signal held back, so that no handler finds the
// record of the terminal's modes half made, and a mode can be put back even
// from the background (where SIGTTOU would stop the job once more).
template <typename Step>
void WithSignalsHeld(Step step) {
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  SysSigprocmask(SIG_BLOCK, &all, &before);
  step();
  SysSigprocmask(SIG_SETMASK, &before, nullptr);
}

// Whether the process was continued while every signal is held: the
// SIGCONT waits.
bool ContinuedMeanwhile() {
  sigset_t pending;
  return g_system_calls.sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1;
}

// Lets `signal_number` take its default action now.
void RaiseWithDefault(int signal_number) {
  SetHandler(signal_number, SIG_DFL);
  UnblockSignal(signal_number);
  SysRaise(signal_number);
}

void RecordStop(int signal_number) {
  g_process.stop_signals = g_process.stop_signals + 1;
  RecordStopKind(signal_number == SIGINT && g_process.break_key ? kBreak : kStopSignal);
}

void RecordAlarm(int) { g_process.alarm_rang = 1; }

// Ctrl-Z: the mode found back while stopped. On resuming, the tool takes
// its mode again where it needs it.
void Suspend(int signal_number) {
  int saved_errno = errno;
  GiveTerminalModeBack();
  RaiseWithDefault(signal_number);
  // Continued.
  SetHandler(signal_number, Suspend);
  errno = saved_errno;
}

// Resumed, after Ctrl-Z or SIGSTOP: the shell may have put its own mode on
// the terminal and its lines on the screen meanwhile. A mode held is taken
// again at once, so that no key typed from now on is echoed.
void RecordResume(int) {
  int saved_errno = errno;
  g_process.resumes = g_process.resumes + 1;
  if (g_process.held_change != nullptr) TakeTerminalMode(g_process.held_change);
  errno = saved_errno;
}

void DieOfSignal(int signal_number) {
  GiveTerminalModeBack();
  RaiseWithDefault(signal_number);
}

}  // namespace

void TakeProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (SysFcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this very one, as the lower ones are open. A
    // path-only descriptor fails every read and write as a closed one does,
    // and another name of it (/dev/stdout) leads to a folder, never a file.
    SysOpen("/", O_PATH | O_DIRECTORY, 0);
    g_process.standard_closed[fd] = true;
  }
  for (int signal_number : kStopSignals) SetHandler(signal_number, RecordStop, false);
  for (int signal_number : kIgnoredSignals) SetHandler(signal_number, SIG_IGN);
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

void UseTerminal(int fd) {
  g_process.terminal = fd;
  SetHandler(SIGTSTP, Suspend, false);
  SetHandler(SIGCONT, RecordResume);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (!IsIn(kNotFatal, signal_number)) SetHandler(signal_number, DieOfSignal, false);
  }
}

bool TakeTerminalMode(void (*change)(termios& mode)) {
  bool in_force = false;
  WithSignalsHeld([&] {
    termios now;
    if (g_process.terminal < 0 || !SysInForeground(g_process.terminal) ||
        SysTcgetattr(g_process.terminal, &now) != 0) {
      return;
    }
    if (g_process.mode_taken && SameMode(now, g_process.taken_mode)) {
      in_force = true;
      return;
    }
    g_process.mode_taken = 0;
    termios wanted = now;
    change(wanted);
    if (SameMode(wanted, now)) {
      in_force = true;
      return;
    }
    if (SysTcsetattr(g_process.terminal, wanted) != 0) return;
    g_process.saved_mode = now;
    // As the terminal keeps it, which may differ in what it cannot take;
    // but what was asked where the tool was stopped and continued between
    // the two calls, as the shell may have put its own mode meanwhile.
    if (SysTcgetattr(g_process.terminal, &g_process.taken_mode) != 0 || ContinuedMeanwhile()) {
      g_process.taken_mode = wanted;
    }
    g_process.mode_taken = 1;
    in_force = true;
  });
  return in_force;
}

void GiveTerminalModeBack() {
  WithSignalsHeld([] {
    if (!g_process.mode_taken) return;
    g_process.mode_taken = 0;
    termios now;
    if (SysTcgetattr(g_process.terminal, &now) == 0 && SameMode(now, g_process.taken_mode)) {
      SysTcsetattr(g_process.terminal, g_process.saved_mode);
    }
  });
}

void HoldTerminalMode(void (*change)(termios& mode)) {
  g_process.held_change = change;
  TakeTerminalMode(change);
}

void RetakeHeldTerminalMode() {
  if (g_process.held_change != nullptr && !g_process.mode_taken) {
    TakeTerminalMode(g_process.held_change);
  }
}

void StartAlarm(long ms) {
  SetHandler(SIGALRM, RecordAlarm);
  UnblockSignal(SIGALRM);
  itimerval once = {};
  once.it_value.tv_sec = ms / 1000;
  once.it_value.tv_usec = ms % 1000 * 1000;
  SysSetitimer(once);
}

void PutBackProcess() {
  // Ctrl-Z and resuming first, so that no handler acts on the terminal after.
  for (int signal_number : kJobSignals) PutBack(signal_number);
  g_process.held_change = nullptr;
  GiveTerminalModeBack();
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

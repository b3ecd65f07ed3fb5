#include "frame/program.h"

#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/sys_calls.h"

namespace frame {

uint16_t PendingError = 0;
volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

// The ending sequence puts these handlers back.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored so that a write fails with an error number instead of killing the
// tool before the ending sequence has saved its output. They stay ignored to
// the end, so that the failure report to a closed pipe or a full file cannot
// kill the tool either.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

struct sigaction g_remembered[std::size(kStopSignals)];
void (*g_restore_step)() = nullptr;
bool g_ending = false;

void RecordStopSignal(int) { g_stop_signal = 1; }

void PutBackHandlers() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &g_remembered[i], nullptr);
  }
}

void PutHex4(char* out, uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 3; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
}

// One character per write, after all console text; failures are ignored.
void WriteFailureReport(uint16_t exit_code, FailureLocation location) {
  char report[] = "Runtime error NNN at XXXX:XXXX.\r\n";
  int number = exit_code % 256;
  report[14] = static_cast<char>('0' + number / 100);
  report[15] = static_cast<char>('0' + number / 10 % 10);
  report[16] = static_cast<char>('0' + number % 10);
  PutHex4(report + 21, location.file);
  PutHex4(report + 26, location.line);
  for (size_t i = 0; i + 1 < sizeof report; ++i) SysWrite(1, &report[i], 1);
}

// Every end of a tool comes here. A break stop raised while the console is
// closed re-enters with its own exit code, which then replaces the first.
[[noreturn]] void RunEndingSequence(uint16_t exit_code, const FailureLocation* location) {
  static uint16_t recorded_code;
  static FailureLocation recorded_location;
  static bool has_location;
  recorded_code = exit_code;
  has_location = location != nullptr;
  if (has_location) recorded_location = *location;
  if (!g_ending) {
    g_ending = true;
    FlushWrittenFiles();
    CloseConsoleText();
  }
  if (g_restore_step != nullptr) g_restore_step();
  PutBackHandlers();
  if (has_location) WriteFailureReport(recorded_code, recorded_location);
  _exit(recorded_code & 0xFF);
}

}  // namespace

FailureLocation LocationOf(const CallSite& site) {
  // FNV-1a of the file's base name: the same on every build of the same code,
  // whichever folder it is built in.
  std::string_view path = site.file;
  std::string_view base = path.substr(path.find_last_of('/') + 1);
  uint32_t hash = 2166136261u;
  for (unsigned char c : base) hash = (hash ^ c) * 16777619u;
  return {static_cast<uint16_t>(hash ^ (hash >> 16)), static_cast<uint16_t>(site.line)};
}

void StartUp(int argc, char** argv) {
  PendingError = 0;
  BindArguments(argc, argv);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    InstallHandler(kStopSignals[i], RecordStopSignal, &g_remembered[i]);
  }
  for (int signal_number : kIgnoredSignals) {
    InstallHandler(signal_number, SIG_IGN);
  }
  BindConsoleText(1);
}

void StopWithFailure(FailureLocation location) { RunEndingSequence(PendingError, &location); }

void EndProgram(uint16_t status) { RunEndingSequence(status, nullptr); }

void ActOnStopSignal() {
  if (g_stop_signal != 0 && !g_ending) EndProgram(255);
}

void InstallHandler(int signal_number, void (*handler)(int), struct sigaction* old) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read blocked on a pipe or terminal returns, so that the
  // stop is acted on at once.
  action.sa_flags = 0;
  sigaction(signal_number, &action, old);
}

void SetRestoreStep(void (*restore)()) { g_restore_step = restore; }

}  // namespace frame

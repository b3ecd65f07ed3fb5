#include "frame/ending.h"

#include <errno.h>
#include <unistd.h>

#include <string_view>

#include "frame/console_text.h"
#include "frame/failure_sites.h"
#include "frame/process_setup.h"
#include "frame/signals.h"
#include "frame/stream.h"
#include "frame/writer.h"

namespace frame {
namespace {

// How long the ending sequence's writes may take after a terminate signal.
constexpr long kWriteDeadlineMs = 1000;

// What the ending has decided so far.
struct EndingRecord {
  bool begun = false;
  void (*show_break)() = nullptr;  // set: SIGINT is the break key
  bool break_due = false;          // a break gave up a call: the next CheckIo acts on it
  bool break_shown = false;        // ending by the break has begun
  bool deadline_armed = false;
  std::sig_atomic_t end_request_signals_at_deadline = 0;
  bool writes_cut = false;
};

EndingRecord g_ending;

void ArmWriteDeadline() {
  g_ending.deadline_armed = true;
  g_ending.end_request_signals_at_deadline = g_signals.end_request_signals;
  StartAlarm(kWriteDeadlineMs);
}

bool BreakPending() {
  return EndRequested() == kBreak && g_ending.show_break != nullptr && !g_ending.break_shown;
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
  Stream* out = StreamOf(1);
  for (size_t i = 0; out != nullptr && i + 1 < sizeof report; ++i) {
    out->SendThrough(&report[i], 1, Failures::kDropped);
  }
}

// Every end of a tool comes here. A break raised while the console is
// closed enters again with its own exit code, which then stands.
[[noreturn]] void RunEndingSequence(uint16_t exit_code, const FailureLocation* location,
                                    void (*show_break)()) {
  if (!g_ending.begun) {
    g_ending.begun = true;
    if (g_signals.end_request_signals != 0) ArmWriteDeadline();
    WriteOutStreams();
    if (show_break == nullptr) ConsoleText.Close();
  }
  if (show_break != nullptr) show_break();
  PutBackProcess();
  if (location != nullptr) WriteFailureReport(exit_code, *location);
  PutBackTerminateHandlers();
  if (exit_code == 0 && WritesCut()) exit_code = 255;
  _exit(exit_code & 0xFF);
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

bool GiveUpCall(Transfer transfer, CallState state) {
  if (!g_ending.begun) {
    if (EndRequested() == kTerminate || g_ending.break_due) return true;
    // A waiting read or write is where the break acts at once.
    if (state == CallState::kInterrupted && BreakPending()) g_ending.break_due = true;
    return g_ending.break_due;
  }
  if (transfer == Transfer::kReading) return state == CallState::kInterrupted;
  if (!g_ending.deadline_armed) {
    if (g_signals.end_request_signals != 0) ArmWriteDeadline();
  } else if (g_signals.alarm_rang ||
             g_signals.end_request_signals != g_ending.end_request_signals_at_deadline) {
    g_ending.writes_cut = true;
  }
  return g_ending.writes_cut;
}

void UseBreakKey(void (*show_break)()) {
  g_ending.show_break = show_break;
  RecordBreaks();
}

void ActOnBreak() {
  // A terminate signal recorded since the question outranks the break: it stays
  // recorded and ends the tool where the caller next checks.
  if (!BreakPending() || !ClearBreak()) return;
  g_ending.break_due = false;
  g_ending.break_shown = true;
  EndByBreak(g_ending.show_break);
}

void ActOnEndRequest() {
  if (g_ending.begun) return;
  if (EndRequested() == kTerminate) EndProgram(255);
  if (g_ending.break_due) ActOnBreak();
}

bool WritesCut() { return g_ending.writes_cut; }

void ActOnChecksDue(const CallSite& site) {
  CheckWriters(site);
  if (EndRequested() != kNoEndRequest) ActOnEndRequest();
  if (PendingError != 0) EndWithFailure(LocationOf(FailureSite(site)));
}

void EndWithFailure(FailureLocation location) {
  RunEndingSequence(PendingError, &location, nullptr);
}

void EndProgram(uint16_t status) { RunEndingSequence(status, nullptr, nullptr); }

void EndByBreak(void (*show_break)()) { RunEndingSequence(255, nullptr, show_break); }

}  // namespace frame

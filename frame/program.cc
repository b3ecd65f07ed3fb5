#include "frame/program.h"

#include <unistd.h>

#include <string_view>

#include "frame/args.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/sys_calls.h"

namespace frame {

uint16_t PendingError = 0;

namespace {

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
// closed enters again with its own exit code, which then stands.
[[noreturn]] void RunEndingSequence(uint16_t exit_code, const FailureLocation* location,
                                    void (*show_break)()) {
  if (!g_process.ending) {
    BeginEnding();
    FlushWrittenFiles();
    if (show_break == nullptr) CloseConsoleText();
  }
  if (show_break != nullptr) show_break();
  PutBackProcess();
  if (location != nullptr) WriteFailureReport(exit_code, *location);
  PutBackStopHandlers();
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

void StartUp(int argc, char** argv) {
  PendingError = 0;
  BindArguments(argc, argv);
  TakeProcess();
  BindConsoleText(1);
}

void StopWithFailure(FailureLocation location) {
  RunEndingSequence(PendingError, &location, nullptr);
}

void EndProgram(uint16_t status) { RunEndingSequence(status, nullptr, nullptr); }

void EndByBreak(void (*show_break)()) { RunEndingSequence(255, nullptr, show_break); }

}  // namespace frame

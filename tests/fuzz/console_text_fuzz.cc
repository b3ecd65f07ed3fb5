// Any sequence of console writes and write group closes, on a device or a file
// target, hands over exactly the bytes that plain concatenation gives, in
// hand-overs of at most 128; a file target's hand-overs are full but for the
// last, and a device target buffers nothing after a group close.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/console_text.h"
#include "frame/sys_calls.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::vector<size_t> g_hand_overs;
std::string g_handed_over;

ssize_t RecordWrite(int, const void* buffer, size_t count) {
  g_hand_overs.push_back(count);
  g_handed_over.append(static_cast<const char*>(buffer), count);
  return static_cast<ssize_t>(count);
}

std::string Padded(std::string text, int width) {
  if (width > static_cast<int>(text.size())) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::Require;
  using namespace frame;
  fuzz_support::InputReader input(data, size);
  g_system_calls.write = RecordWrite;
  g_hand_overs.clear();
  g_handed_over.clear();
  PendingError = 0;
  // Every write goes to RecordWrite.
  ConsoleText.BindToDescriptor(1, input.Byte() % 2 == 0 ? TargetKind::kDevice : TargetKind::kFile);

  std::string expected;
  for (int op = 0; op < 200 && size > 0; ++op) {
    int width = static_cast<int8_t>(input.Byte()) * 3;  // -384 to 381
    switch (input.Byte() % 5) {
      case 0: {
        std::string text = input.Bytes(input.Byte());
        WriteText(text, width);
        expected += Padded(text, width);
        break;
      }
      case 1: {
        char c = static_cast<char>(input.Byte());
        WriteChar(c, width);
        expected += Padded(std::string(1, c), width);
        break;
      }
      case 2: {
        int64_t value = 0;
        std::string bits = input.Bytes(sizeof value);
        std::memcpy(&value, bits.data(), bits.size());
        WriteInteger(value, width);
        expected += Padded(std::to_string(value), width);
        break;
      }
      case 3:
        EndLine();
        expected += "\r\n";
        Require(ConsoleText.kind() == TargetKind::kFile || ConsoleText.buffered() == 0,
                "a device target buffers nothing after a group close");
        break;
      default:
        EndWrite();
        Require(ConsoleText.kind() == TargetKind::kFile || ConsoleText.buffered() == 0,
                "a device target buffers nothing after a group close");
    }
    if (input.Byte() == 0 && input.Byte() == 0) break;
  }
  ConsoleText.Close();
  g_system_calls = RealSystemCalls();

  Require(g_handed_over == expected, "the bytes handed over are the bytes written");
  for (size_t i = 0; i < g_hand_overs.size(); ++i) {
    Require(g_hand_overs[i] >= 1 && g_hand_overs[i] <= kConsoleBufferSize,
            "hand-overs of 1 to 128");
    if (ConsoleText.kind() == TargetKind::kFile && i + 1 < g_hand_overs.size()) {
      Require(g_hand_overs[i] == kConsoleBufferSize, "a file target's hand-overs are full");
    }
  }
  return 0;
}

// A terminal as the tools' standard handles: names with control codes
// shown as glyphs, and what is typed converted.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using plain_models::MessageLine;
using testing_support::Command;
using testing_support::IsTextThenReport;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::WaitUntil;

const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;
const std::string kPairscan = PAIRSCAN_PATH;

// The mode of the terminal a test tool starts on: its usual line mode, or raw.
enum class TerminalMode : bool { kLine, kRaw };

// Runs `program` with a fresh pseudo-terminal as its controlling terminal
// and all three standard handles, in `terminal_mode`; types `keys` and gives
// all it showed within ten seconds. A tool still running then is killed
// (exit status -1).
std::string ShownOnATerminal(const std::string& program, const std::vector<std::string>& args,
                             int& exit_status, TerminalMode terminal_mode = TerminalMode::kRaw,
                             const std::string& keys = "") {
  Command command(program, args);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (terminal_mode == TerminalMode::kRaw) {
      termios mode;
      tcgetattr(0, &mode);
      cfmakeraw(&mode);
      tcsetattr(0, TCSANOW, &mode);
    }
    command.Exec();
  }
  EXPECT_GT(pid, 0) << "forkpty failed";
  // The line discipline keeps what is typed until the tool reads it.
  EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::string shown;
  char chunk[4096];
  bool ended = WaitUntil([&] {
    pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 50) != 1) return false;
    ssize_t count = read(master, chunk, sizeof chunk);
    if (count <= 0) return true;
    shown.append(chunk, static_cast<size_t>(count));
    return false;
  });
  if (!ended) kill(pid, SIGKILL);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

// A name with control codes or bytes outside well-formed UTF-8 letters, and
// how each tool shows it on a terminal.
struct NameCase {
  const char* what;  // the case's name
  std::string name;
  std::string shown;            // by Numscan and Eolfix
  std::string shown_on_screen;  // by Pairscan, whose screen shows every byte as its glyph
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.what; }

class NamesOnATerminalTest : public ::testing::TestWithParam<NameCase> {};

// No control code of a name reaches the terminal raw, a file gets the name
// byte for byte. U+009B and U+009D in UTF-8 are CSI and OSC to terminals
// that take C1 controls (xterm, VTE); a lone byte 0x9B is CSI to an 8-bit
// terminal.
TEST_P(NamesOnATerminalTest, ControlCodesAndBytesOutsideLettersAreShownAsGlyphs) {
  const NameCase& c = GetParam();
  const std::string kListingStart =
      " for number 1 of length 1.\r\n"
      "Binary form: 1; Positions of this sequence follow:\r\n";
  int status = 0;
  std::string numscan = ShownOnATerminal(kNumscan, {c.name, "1", "1"}, status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(numscan.find(c.name), std::string::npos) << "Numscan showed: " << numscan;
  EXPECT_TRUE(IsTextThenReport(numscan, "Searching " + c.shown + kListingStart, 2)) << numscan;

  std::string eolfix = ShownOnATerminal(kEolfix, {c.name, "out\x1b[2J"}, status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(eolfix.find(c.name), std::string::npos) << "Eolfix showed: " << eolfix;
  EXPECT_TRUE(IsTextThenReport(eolfix, MessageLine(c.shown, "out\u2190[2J"), 2)) << eolfix;

  std::string pairscan = ShownOnATerminal(kPairscan, {c.name, c.name}, status);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(IsTextThenReport(
      pairscan, "Comparing " + c.shown_on_screen + " with " + c.shown_on_screen + ".\r\n", 2))
      << pairscan;

  ScopedTempDir dir;
  RunResult to_file = RunTool(dir, kNumscan, {c.name, "1", "1"});
  EXPECT_TRUE(IsTextThenReport(to_file.out, "Searching " + c.name + kListingStart, 2))
      << "a file gets the name byte for byte";
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamesOnATerminalTest,
    ::testing::Values(
        // A title-setting escape; the screen's BEL rings, as in the listing.
        NameCase{"Escape", "x\x1b]0;TITLE\x07", "x\u2190]0;TITLE\u2022", "x\u2190]0;TITLE\x07"},
        NameCase{"Utf8Csi",
                 "x\xc2\x9b"
                 "2J",
                 "x\u252C\u00A2"
                 "2J",
                 "x\u252C\u00A2"
                 "2J"},
        NameCase{"Utf8Osc",
                 "x\xc2\x9d"
                 "2J",
                 "x\u252C\u00A5"
                 "2J",
                 "x\u252C\u00A5"
                 "2J"},
        NameCase{"Csi",
                 "x\x9b"
                 "2J",
                 "x\u00A2"
                 "2J",
                 "x\u00A2"
                 "2J"},
        // A lead byte past F4, then CSI.
        NameCase{"LeadPastF4", "\xf5\x9b\x80", "\u2321\u00A2\u00C7", "\u2321\u00A2\u00C7"},
        NameCase{"OverlongCsi", "\xc1\x9b[2J", "\u2534\u00A2[2J", "\u2534\u00A2[2J"},
        NameCase{"Surrogate", "\xed\xa0\x80", "\u03C6\u00E1\u00C7", "\u03C6\u00E1\u00C7"},
        NameCase{"PastU10FFFF", "\xf4\x90\x9b\x80", "\u2320\u00C9\u00A2\u00C7",
                 "\u2320\u00C9\u00A2\u00C7"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.what; });

// A terminal as both standard handles is no file that the output could
// empty: `Eolfix "" ""` there converts what is typed, as cat copies it.
TEST(TerminalTest, EolfixConvertsWhatIsTypedToTheSameTerminal) {
  int status = 0;
  std::string shown = ShownOnATerminal(kEolfix, {"", ""}, status, TerminalMode::kLine, "one\n\x04");
  EXPECT_EQ(shown.find("Output file is the input file"), std::string::npos)
      << "the terminal was taken for the input file: " << shown;
  EXPECT_NE(shown.find("one\r\r\n"), std::string::npos)
      << "the typed line was not converted (CR LF, and the terminal's own CR for the LF): "
      << shown;
  EXPECT_EQ(status, 100) << "a terminal input ends with Ctrl-D as a read past the end";
}

}  // namespace

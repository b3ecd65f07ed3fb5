/*
 * Runs the Numscan binary on small files in a temporary directory and checks its standard output
 * and exit status. Heading and Positions rebuild the expected text in the order the tool writes
 * it: the search line, the pattern's bytes, then the position list. Expected positions are written
 * out by hand, except for the large random file, where a plain search model supplies them.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame/aligned_block.h"
#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using testing_support::IsTextThenReport;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

const std::string kNumscan = NUMSCAN_PATH;

const std::string kUsage =
    "Usage: Numscan inputfile number length [-r]\r\n"
    "       length: length of number in bytes (max 4)\r\n"
    "       -r: searches for Unix/Amiga format number\r\n";

// The number is the decimal value the tool shows, not the argument as typed: $203 appears as 515.
// Each entry in bytes brings its own "; ", and an empty string leaves the next sentence directly
// after "Binary form: ".
std::string Heading(const std::string& name, const std::string& number, const std::string& length,
                    const std::string& bytes) {
  return "Searching " + name + " for number " + number + " of length " + length +
         ".\r\nBinary form: " + bytes + "Positions of this sequence follow:\r\n";
}

std::string Positions(const std::vector<long long>& positions) {
  std::string text;
  for (long long position : positions) {
    std::string digits = std::to_string(position);
    // Right-aligns to ten columns, so 4 becomes nine spaces and a 4. The size test keeps the
    // unsigned subtraction from wrapping for longer numbers.
    text += std::string(digits.size() < 10 ? 10 - digits.size() : 0, ' ') + digits;
  }
  // One line end closes the whole list, so an empty list is still "\r\n".
  return text + "\r\n";
}

TEST(NumscanTest, WrongArgumentCountOrLengthWritesTheUsage) {
  ScopedTempDir dir;
  // The last case has a valid count but a length above 4. Its file does not exist, so getting the
  // usage with status 0 shows that the length is checked before the input is opened.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"f", "1"},
      {"f", "1", "2", "-r", "x"},
      {dir.File("missing"), "1", "5"},
  };
  for (const auto& args : kCases) {
    RunResult result = RunTool(dir, kNumscan, args);
    EXPECT_EQ(result.out, kUsage) << args.size() << " arguments";
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST(NumscanTest, ByteLineShowsThePatternInTheAskedOrder) {
  struct Case {
    std::vector<std::string> args;  // number, length, option
    std::string number_shown;
    std::string length_shown;
    std::string bytes;
  };
  // 515 is 2 * 256 + 3, so the default order is low byte first: 3, then 2. Lengths wrap to signed
  // 16 bits: 65537 becomes 1 and 65535 becomes -1, which gives no bytes. The option matches in
  // either case but not with extra letters, and a word without digits counts as 0.
  const Case kCases[] = {
      {{"515", "2"}, "515", "2", "3; 2; "},
      {{"515", "2", "-r"}, "515", "2", "2; 3; "},
      {{"515", "3"}, "515", "3", "3; 2; 0; "},
      {{"515", "3", "-r"}, "515", "3", "0; 2; 3; "},
      {{"-2", "2"}, "-2", "2", "254; 255; "},
      {{"-2", "2", "-R"}, "-2", "2", "255; 254; "},
      {{"258", "1"}, "258", "1", "2; "},
      {{"$203", "65537"}, "515", "1", "3; "},
      {{"515", "2", "-rx"}, "515", "2", "3; 2; "},
      {{"$12345678", "4", "-r"}, "305419896", "4", "18; 52; 86; 120; "},
      {{"$FFFFFFFF", "4"}, "-1", "4", "255; 255; 255; 255; "},
      {{"seven", " 2"}, "0", "2", "0; 0; "},
      {{"7", "0"}, "7", "0", ""},
      {{"7", "65535"}, "7", "-1", ""},
  };
  ScopedTempDir dir;
  WriteFile(dir.File("empty"), "");
  for (const Case& c : kCases) {
    std::vector<std::string> args = {dir.File("empty")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = RunTool(dir, kNumscan, args);
    EXPECT_EQ(result.out,
              Heading(dir.File("empty"), c.number_shown, c.length_shown, c.bytes) + "\r\n")
        << c.args[0] << " " << c.args[1];
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST(NumscanTest, ListsEveryOccurrenceIncludingOverlappingOnes) {
  constexpr long long kBlock = frame::kFileBlockSize;
  struct Case {
    std::string content;
    std::vector<std::string> args;
    std::vector<long long> positions;
  };
  // A search resumes one byte after a hit, so three zero bytes hold the pair at 0 and 1. Lengths
  // of zero or below find nothing. The block cases split the pattern 3+1, 2+2 and 1+3 bytes around
  // the block end.
  const Case kCases[] = {
      {std::string(3, '\0'), {"0", "2"}, {0, 1}},
      {"\x03\x02xx\x03\x02", {"515", "2"}, {0, 4}},
      {"\x02\x03\x02\x03", {"515", "2", "-r"}, {0, 2}},
      {"\x02\x02\x02", {"2", "1"}, {0, 1, 2}},
      {"\x03", {"515", "2"}, {}},
      {"abc", {"0", "0"}, {}},
      {"abc", {"97", "-3"}, {}},
      // Across the end of the first reading block, in every phase.
      {std::string(kBlock - 3, 'z') + "\x78\x56\x34\x12\x78\x56\x34\x12" + std::string(3, 'z'),
       {"$12345678", "4"},
       {kBlock - 3, kBlock + 1}},
      {std::string(kBlock - 2, 'z') + "\x78\x56\x34\x12", {"$12345678", "4"}, {kBlock - 2}},
      {std::string(kBlock - 1, 'z') + "\x78\x56\x34\x12", {"$12345678", "4"}, {kBlock - 1}},
  };
  ScopedTempDir dir;
  for (const Case& c : kCases) {
    WriteFile(dir.File("in"), c.content);
    std::vector<std::string> args = {dir.File("in")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = RunTool(dir, kNumscan, args);
    std::string out = result.out;
    size_t heading_end = out.find("follow:\r\n");
    // Without this stop, npos + 9 would wrap to 8 and the next check would compare unrelated text.
    ASSERT_NE(heading_end, std::string::npos) << out;
    // "follow:\r\n" is nine characters long.
    EXPECT_EQ(out.substr(heading_end + 9), Positions(c.positions)) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST(NumscanTest, MissingInputEndsAfterTheByteLine) {
  ScopedTempDir dir;
  // The heading and byte line are expected even though the input cannot be opened.
  RunResult result = RunTool(dir, kNumscan, {dir.File("missing"), "515", "2"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_TRUE(IsTextThenReport(result.out, Heading(dir.File("missing"), "515", "2", "3; 2; "), 2))
      << result.out;
}

TEST(NumscanTest, RandomFileMatchesAPlainSearch) {
  // The fixed seed gives the same content on every run.
  std::mt19937 random(11);
  std::string content;
  // Few distinct bytes, so that four-byte patterns occur often and straddle
  // the reading blocks.
  for (int i = 0; i < 600000; ++i) content += static_cast<char>(random() % 3);
  ScopedTempDir dir;
  WriteFile(dir.File("in"), content);
  // Both patterns contain zero bytes, so their strings need the explicit length 4; a plain literal
  // would end at the leading zero.
  for (bool reversed : {false, true}) {
    // The number $00010200: bytes 0 2 1 0 by default, 0 1 2 0 reversed.
    const std::string pattern = reversed ? std::string("\0\1\2\0", 4) : std::string("\0\2\1\0", 4);
    std::vector<std::string> args = {dir.File("in"), "$10200", "4"};
    if (reversed) args.push_back("-r");
    RunResult result = RunTool(dir, kNumscan, args);
    const std::string bytes = reversed ? "0; 1; 2; 0; " : "0; 2; 1; 0; ";
    std::string positions = plain_models::PositionList(content, pattern);
    // Guards against a nearly empty comparison. A given four-byte pattern over three values turns
    // up about once in 81 places, so roughly 7400 hits at ten columns each far exceed this limit.
    ASSERT_GT(positions.size(), 10000u) << "many occurrences";
    EXPECT_EQ(result.out, Heading(dir.File("in"), "66048", "4", bytes) + positions);
    EXPECT_EQ(result.exit_status, 0);
  }
}

}  // namespace

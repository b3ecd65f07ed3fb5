#include "numscan/numscan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "frame/ahead_pieces.h"
#include "frame/checked_steps.h"
#include "frame/console_text.h"
#include "frame/mapped_window.h"
#include "tests/plain_models.h"
#include "tests/test_support.h"
#include "tests/window_mappings.h"

namespace numscan {
namespace {

using Bytes = std::vector<unsigned char>;

// The pattern of these 1 to 4 bytes, made as the tool makes it.
Pattern PatternOf(const Bytes& bytes) {
  uint32_t number = 0;
  for (size_t i = 0; i < bytes.size(); ++i) number |= uint32_t{bytes[i]} << (8 * i);
  return SearchPattern(static_cast<int32_t>(number), static_cast<int>(bytes.size()), false);
}

// Every start of `pattern` in `data`, one offset after another.
std::vector<int64_t> PlainSearch(const Bytes& data, const Bytes& pattern) {
  std::vector<int64_t> found;
  for (size_t i = 0; i + pattern.size() <= data.size(); ++i) {
    if (std::equal(pattern.begin(), pattern.end(), data.begin() + i)) {
      found.push_back(static_cast<int64_t>(i));
    }
  }
  return found;
}

// Searches `data` cut at `cuts` (increasing offsets), each piece in a vector
// of exactly its size, so that the sanitizers catch a read past a piece's
// end. Offsets count from the start of `data`.
std::vector<int64_t> SearchInPieces(const Bytes& data, const std::vector<size_t>& cuts,
                                    const Bytes& pattern, frame::SimdLevel kernel) {
  std::vector<int64_t> found;
  Tail tail;
  Pattern wanted = PatternOf(pattern);
  size_t start = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : data.size();
    Bytes piece(data.begin() + start, data.begin() + end);
    ForEachOccurrence(tail, piece, wanted, kernel, [&](int64_t offset) {
      found.push_back(static_cast<int64_t>(start) + offset);
    });
    start = end;
  }
  return found;
}

// Cuts at random places, pieces of 1 to `max_piece` bytes.
std::vector<size_t> RandomCuts(size_t size, size_t max_piece, std::mt19937& random) {
  std::vector<size_t> cuts;
  for (size_t at = 1 + random() % max_piece; at < size; at += 1 + random() % max_piece) {
    cuts.push_back(at);
  }
  return cuts;
}

Bytes RandomBytes(size_t size, std::mt19937& random, unsigned alphabet = 256) {
  Bytes bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random() % alphabet);
  return bytes;
}

// Every test runs once per kernel; one this processor lacks is skipped.
class BlockSearchTest : public ::testing::TestWithParam<frame::SimdLevel> {
 protected:
  void SetUp() override {
    if (!frame::MachineRuns(GetParam())) GTEST_SKIP() << "this processor does not run the kernel";
  }
};

std::string KernelName(const ::testing::TestParamInfo<frame::SimdLevel>& info) {
  const char* const kNames[] = {"Plain", "Sse2", "Avx2"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kernels, BlockSearchTest,
                         ::testing::Values(frame::SimdLevel::kPlain, frame::SimdLevel::kSse2,
                                           frame::SimdLevel::kAvx2),
                         KernelName);

TEST_P(BlockSearchTest, MatchesThePlainSearchWhereverThePiecesBreak) {
  std::mt19937 random(3);
  for (int round = 0; round < 1200; ++round) {
    unsigned alphabet = 1 + round % 4;  // down to a single byte value: a hit at every start
    Bytes data = RandomBytes(random() % 300, random, alphabet);
    Bytes pattern = RandomBytes(1 + round % kMaxLength, random, alphabet);
    // Short pieces test the joins; long ones whole groups and their ends.
    size_t max_piece = 1 + random() % (round % 3 == 0 ? 9 : 150);
    std::vector<size_t> cuts = RandomCuts(data.size(), max_piece, random);
    EXPECT_EQ(SearchInPieces(data, cuts, pattern, GetParam()), PlainSearch(data, pattern))
        << "round " << round;
  }
}

TEST_P(BlockSearchTest, FindsAPatternAtEveryPlaceOfABlockOfEverySize) {
  // Zeros around: the first pattern bytes match nearly everywhere, as in
  // data that is mostly zeros, and only the planted place matches wholly.
  const Bytes kEnds = {0x00, 0x00, 0x12, 0x34};
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 100; ++size) sizes.push_back(size);
  for (size_t size : {127, 128, 129, 255, 257, 1000}) sizes.push_back(size);
  for (size_t length = 1; length <= kMaxLength; ++length) {
    Bytes pattern(kEnds.end() - length, kEnds.end());
    const size_t before = length + 1;  // the piece before the block
    for (size_t size : sizes) {
      // From beginning in the piece before to ending in the piece after.
      for (size_t at = before + 1 - length; at <= before + size; ++at) {
        Bytes data(before + size + length + 1, 0x00);
        std::copy(pattern.begin(), pattern.end(), data.begin() + at);
        std::vector<int64_t> expected = {static_cast<int64_t>(at)};
        ASSERT_EQ(PlainSearch(data, pattern), expected);
        EXPECT_EQ(SearchInPieces(data, {before, before + size}, pattern, GetParam()), expected)
            << "length " << length << ", block of " << size << ", at " << at - before;
      }
    }
  }
}

TEST_P(BlockSearchTest, LargeInputsOfEveryShapeMatchThePlainSearch) {
  std::mt19937 random(7);
  const size_t kSize = 600000;
  Bytes uniform = RandomBytes(kSize, random);
  Bytes mostly_zeros(kSize);
  for (unsigned char& byte : mostly_zeros) {
    byte = random() % 10 < 6 ? 0 : static_cast<unsigned char>(random());
  }
  for (int i = 0; i < 100; ++i) {  // the 4-byte pattern would hardly occur by chance
    std::copy_n(Bytes{0x00, 0x12, 0x34, 0x56}.begin(), 4,
                mostly_zeros.begin() + random() % (kSize - 3));
  }
  Bytes many_hits = uniform;
  for (size_t at = 1000; at + 4 <= kSize; at += 1024) {
    std::copy_n(Bytes{0x78, 0x56, 0x34, 0x12}.begin(), 4, many_hits.begin() + at);
  }
  struct Case {
    const char* shape;
    const Bytes* data;
    Bytes pattern;
  };
  const Case kCases[] = {
      {"random", &uniform, {0x12}},
      {"random", &uniform, {0x00, 0x12}},
      // Longer ones are taken from the data, so that they occur.
      {"random", &uniform, Bytes(uniform.begin() + 77777, uniform.begin() + 77780)},
      {"random", &uniform, Bytes(uniform.begin() + 333333, uniform.begin() + 333337)},
      {"60% zeros", &mostly_zeros, {0x00}},
      {"60% zeros", &mostly_zeros, {0x00, 0x12}},
      {"60% zeros", &mostly_zeros, {0x00, 0x00, 0x00}},
      {"60% zeros", &mostly_zeros, {0x00, 0x12, 0x34, 0x56}},
      {"60% zeros", &mostly_zeros, {0x00, 0x00, 0x00, 0x00}},
      {"many hits", &many_hits, {0x56, 0x34}},
      {"many hits", &many_hits, {0x78, 0x56, 0x34, 0x12}},
  };
  for (const Case& c : kCases) {
    // Pieces as the frame hands them over: one byte, then a block's rest.
    std::vector<size_t> cuts;
    for (size_t at = 0; at < kSize; at += 1 + random() % 70000) {
      cuts.push_back(at);
      cuts.push_back(at + 1);
    }
    std::vector<int64_t> expected = PlainSearch(*c.data, c.pattern);
    ASSERT_FALSE(expected.empty()) << c.shape;
    EXPECT_EQ(SearchInPieces(*c.data, cuts, c.pattern, GetParam()), expected)
        << c.shape << ", pattern of " << c.pattern.size();
  }
}

TEST_P(BlockSearchTest, EmptyPatternFindsNothing) {
  Bytes data(100, 0);
  EXPECT_TRUE(SearchInPieces(data, {1, 50}, {}, GetParam()).empty());
}

// Runs `body` with ConsoleText bound to a fresh file, and gives what it wrote.
template <typename Body>
std::string ConsoleOutputOf(Body body) {
  testing_support::ScopedTempDir dir;
  std::string path = dir.File("console");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  frame::BindConsoleText(fd);
  body();
  frame::CloseConsoleText();
  frame::BindConsoleText(1);
  close(fd);
  return testing_support::ReadFile(path);
}

TEST_P(BlockSearchTest, ListPositionsListsWhatThePlainModelLists) {
  // Mostly zeros, over several reading blocks of the frame.
  std::mt19937 random(5);
  std::string content(3 * frame::kFileBlockSize + 1234, '\0');
  for (char& c : content) c = random() % 10 < 6 ? '\0' : static_cast<char>(random() % 4);
  testing_support::ScopedTempDir dir;
  testing_support::WriteFile(dir.File("in"), content);
  for (const Bytes& pattern : {Bytes{0x00}, Bytes{0x00, 0x01}, Bytes{0x00, 0x01, 0x02, 0x00}}) {
    frame::ByteFile input;
    std::string listed = ConsoleOutputOf([&] {
      frame::OpenInput(input, dir.File("in"));
      ListPositions(input, PatternOf(pattern), GetParam());
      frame::CloseFile(input);
    });
    std::string expected =
        plain_models::PositionList(content, std::string(pattern.begin(), pattern.end()));
    expected.resize(expected.size() - 2);  // the tool's final line end is not ListPositions'
    EXPECT_EQ(listed, expected) << "pattern of " << pattern.size();
  }
}

TEST(ListPositionsTest, AnInputCutUnderItsWindowIsListedAsTheCutFileIs) {
  // Random bytes searched for two zeros: the zeros that the rest of the last
  // page of a cut file shows would be found if they were taken for its bytes.
  std::mt19937 random(21);
  const std::string content = testing_support::RandomBytes(random, 3 * frame::kWindowSize);
  const Pattern pattern = SearchPattern(0, 2, false);
  const off_t kWindow = static_cast<off_t>(frame::kWindowSize);
  const off_t kCuts[] = {kWindow + (5 << 18) + 100, kWindow + (1 << 20) - 50, kWindow + 3 * 4096,
                         kWindow};
  testing_support::ScopedTempDir dir;
  for (off_t cut : kCuts) {
    testing_support::WriteFile(dir.File("in"), content);
    testing_support::NoHelpers no_helpers;
    testing_support::WindowMappings mappings;
    mappings.CutAfterMapping(dir.File("in"), kWindow + 1, cut);
    frame::ByteFile input;
    std::string listed = ConsoleOutputOf([&] {
      frame::OpenInput(input, dir.File("in"));
      ListPositions(input, pattern);
      frame::CloseFile(input);
    });
    EXPECT_TRUE(mappings.cut()) << cut;
    std::string expected = plain_models::PositionList(content.substr(0, cut), std::string(2, '\0'));
    expected.resize(expected.size() - 2);
    EXPECT_EQ(listed, expected) << "cut to " << cut;
  }
}

TEST(ListPositionsTest, AnInputCutWhileHelpersReadItIsListedAsTheCutFileIs) {
  std::mt19937 random(22);
  const std::string content = testing_support::RandomBytes(random, 3 * frame::kWindowSize);
  const Pattern pattern = SearchPattern(0, 2, false);
  constexpr off_t kCutTo = frame::kWindowSize + 5 * frame::kAheadPieceSize / 2;
  const std::string expected =
      plain_models::PositionList(content.substr(0, kCutTo), std::string(2, '\0'));
  testing_support::ScopedTempDir dir;
  testing_support::WriteFile(dir.File("in"), content);
  testing_support::CutAfterHelperRead cut("in", kCutTo);
  frame::ByteFile input;
  std::string listed = ConsoleOutputOf([&] {
    frame::OpenInput(input, dir.File("in"));
    ListPositions(input, pattern);
    frame::CloseFile(input);
  });
  ASSERT_TRUE(cut.cut()) << "no helper read the piece that holds the cut";
  EXPECT_EQ(listed + "\r\n", expected);
}

std::vector<std::string> g_hand_overs;

void RecordHandOver(const char* chars, size_t count) {
  if (count > 0) g_hand_overs.emplace_back(chars, count);  // an empty one shows nothing
}

TEST(ListPositionsTest, EachPositionIsAWriteGroupOfItsOwn) {
  testing_support::ScopedTempDir dir;
  testing_support::WriteFile(dir.File("in"), std::string(30, 'a'));
  Pattern pattern = SearchPattern('a', 1, false);
  struct Case {
    frame::TargetKind kind;
    std::vector<std::string> hand_overs;
  };
  std::vector<std::string> each;
  std::string all;
  for (int position = 0; position < 30; ++position) {
    std::string column = std::string(position < 10 ? 9 : 8, ' ') + std::to_string(position);
    each.push_back(column);
    all += column;
  }
  const Case kCases[] = {
      // A device shows each position as soon as it is found.
      {frame::TargetKind::kDevice, each},
      // A file takes full buffers, and the rest at the end.
      {frame::TargetKind::kFile, {all.substr(0, 128), all.substr(128, 128), all.substr(256)}},
  };
  for (const Case& c : kCases) {
    g_hand_overs.clear();
    frame::BindConsoleToScreen(RecordHandOver, nullptr, c.kind);
    frame::ByteFile input;
    frame::OpenInput(input, dir.File("in"));
    ListPositions(input, pattern);
    frame::CloseFile(input);
    frame::CloseConsoleText();
    frame::BindConsoleText(1);
    EXPECT_EQ(g_hand_overs, c.hand_overs)
        << (c.kind == frame::TargetKind::kDevice ? "device" : "file");
  }
}

TEST(WritePositionTest, RightAlignsInTenColumnsAndNeverCutsDigits) {
  struct Case {
    int64_t position;
    std::string text;
  };
  const Case kCases[] = {
      {0, "         0"},
      {7, "         7"},
      {65536, "     65536"},
      {999999999, " 999999999"},
      {1000000000, "1000000000"},
      {12345678901, "12345678901"},
      {INT64_MAX, "9223372036854775807"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ConsoleOutputOf([&] { WritePosition(c.position); }), c.text) << c.position;
  }
}

TEST(SearchPatternTest, TakesTheLowBytesInEitherOrder) {
  struct Case {
    int32_t number;
    int length;
    bool reversed;
    Bytes bytes;
  };
  const Case kCases[] = {
      {515, 2, false, {3, 2}},
      {515, 3, true, {0, 2, 3}},
      {-2, 2, true, {255, 254}},
      {0x12345678, 4, false, {0x78, 0x56, 0x34, 0x12}},
      {0x12345678, 4, true, {0x12, 0x34, 0x56, 0x78}},
      {7, 0, false, {}},
      {7, -1, true, {}},
      // Beyond the number's four bytes there are none to take.
      {0x12345678, 5, false, {0x78, 0x56, 0x34, 0x12}},
      {0x12345678, 32767, true, {0x12, 0x34, 0x56, 0x78}},
  };
  for (const Case& c : kCases) {
    Pattern made = SearchPattern(c.number, c.length, c.reversed);
    EXPECT_EQ(Bytes(made.view().begin(), made.view().end()), c.bytes)
        << c.number << " " << c.length << (c.reversed ? " reversed" : "");
  }
}

}  // namespace
}  // namespace numscan

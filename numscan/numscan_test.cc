#include "numscan/numscan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/ahead_pieces.h"
#include "frame/aligned_block.h"
#include "frame/checked_steps.h"
#include "frame/console_text.h"
#include "tests/piece_seams.h"
#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace numscan {
namespace {

using Bytes = std::vector<unsigned char>;

// The pattern of these 1 to 4 bytes, made as the tool makes it.
Pattern PatternOf(const Bytes& bytes) {
  uint32_t number = 0;
  for (size_t i = 0; i < bytes.size(); ++i) number |= uint32_t{bytes[i]} << (8 * i);
  return SearchPattern(static_cast<int32_t>(number), static_cast<int>(bytes.size()),
                       ByteOrder::kLeastFirst);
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

// Searches `data` cut at `cuts` (increasing offsets), each part in a vector
// of exactly its size, so that the sanitizers catch a read past a part's
// end. Offsets count from the start of `data`.
std::vector<int64_t> SearchInPieces(const Bytes& data, const std::vector<size_t>& cuts,
                                    const Bytes& pattern, frame::SimdLevel kernel) {
  std::vector<int64_t> found;
  Tail tail;
  Pattern wanted = PatternOf(pattern);
  size_t start = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : data.size();
    Bytes part(data.begin() + start, data.begin() + end);
    ForEachOccurrence(tail, part, wanted, kernel, [&](int64_t offset) {
      found.push_back(static_cast<int64_t>(start) + offset);
    });
    start = end;
  }
  return found;
}

// Cuts at random places, parts of 1 to `max_part` bytes.
std::vector<size_t> RandomCuts(size_t size, size_t max_part, std::mt19937& random) {
  std::vector<size_t> cuts;
  for (size_t at = 1 + random() % max_part; at < size; at += 1 + random() % max_part) {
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
    // Short parts test the joins; long ones whole steps and their ends.
    size_t max_part = 1 + random() % (round % 3 == 0 ? 9 : 150);
    std::vector<size_t> cuts = RandomCuts(data.size(), max_part, random);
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
    const size_t before = length + 1;  // the part before the block
    for (size_t size : sizes) {
      // From beginning in the part before to ending in the part after.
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
    // Parts as the frame hands them over: one byte, then a block's rest.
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
  frame::ConsoleText.Close();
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

// What ListPositions lists of the file at `path`, its final line end not
// included.
std::string ListedOf(const std::string& path, const Pattern& pattern) {
  frame::ByteFile input;
  return ConsoleOutputOf([&] {
    frame::OpenInput(input, path);
    ListPositions(input, pattern);
    frame::CloseFile(input);
  });
}

std::string PlainListedOf(const std::string& content, const Bytes& pattern) {
  std::string expected =
      plain_models::PositionList(content, std::string(pattern.begin(), pattern.end()));
  expected.resize(expected.size() - 2);  // the tool's final line end is not ListPositions'
  return expected;
}

TEST(ListPositionsTest, AnInputCutWhileWorkersReadItIsListedAsTheCutFileIs) {
  // Random bytes searched for two zeros: the zeros of a file grown back
  // would be found if they were taken for its bytes.
  std::mt19937 random(22);
  const std::string content = testing_support::RandomBytes(random, 6 << 20);
  const Bytes kZeros = {0, 0};
  constexpr off_t kPiece = frame::kAheadPieceSize;
  constexpr off_t kPiecesStart = frame::kFileBlockSize;
  const off_t kCuts[] = {kPiecesStart + 5 * kPiece / 2, kPiecesStart + 3 * kPiece,
                         kPiecesStart + 2 * kPiece + 1, kPiecesStart + kPiece - 1};
  testing_support::ScopedTempDir dir;
  for (off_t cut_to : kCuts) {
    testing_support::WriteFile(dir.File("in"), content);
    testing_support::CutAfterWorkerRead cut("in", cut_to);
    std::string listed = ListedOf(dir.File("in"), PatternOf(kZeros));
    ASSERT_TRUE(cut.cut()) << "no worker read the piece that holds the cut to " << cut_to;
    EXPECT_EQ(listed, PlainListedOf(content.substr(0, cut_to), kZeros)) << "cut to " << cut_to;
  }
}

TEST(ListPositionsTest, OccurrencesAcrossEveryPieceBoundaryAreListedWithAnyNumberOfWorkers) {
  // Around each boundary of the pieces (the first block's end included) an
  // occurrence of the pattern begins 0 to 4 bytes before it, one boundary
  // after another, so that each way of lying across a boundary is met
  // several times; the file ends amid a piece.
  constexpr size_t kPiece = frame::kAheadPieceSize;
  constexpr size_t kBoundaries = 12;
  const Bytes kPatterns[] = {{0x7E}, {0x7E, 0x5A}, {0x7E, 0x5A, 0x01}, {0x7E, 0x5A, 0x01, 0x00}};
  std::mt19937 random(31);
  testing_support::ScopedTempDir dir;
  for (const Bytes& pattern : kPatterns) {
    std::string content = testing_support::RandomBytes(
        random, frame::kFileBlockSize + kBoundaries * kPiece + kPiece / 3);
    for (size_t boundary = 0; boundary < kBoundaries; ++boundary) {
      const size_t at = frame::kFileBlockSize + boundary * kPiece - boundary % 5;
      std::copy(pattern.begin(), pattern.end(), content.begin() + at);
    }
    testing_support::WriteFile(dir.File("in"), content);
    const std::string expected = PlainListedOf(content, pattern);
    for (const testing_support::WorkerCase& workers : testing_support::kWorkerCases) {
      frame::g_system_calls.sched_getaffinity = workers.processors;
      EXPECT_EQ(ListedOf(dir.File("in"), PatternOf(pattern)), expected)
          << workers.what << ", pattern of " << pattern.size();
    }
    frame::g_system_calls.sched_getaffinity = frame::RealSystemCalls().sched_getaffinity;
  }
}

// What is wrong with `listed`, the positions of single zeros that
// ListPositions gave for a file of the bytes `old` that was cut to `cut`
// and grown back to its size, without zeros, while it was read; "" when
// nothing is. A reader going front to back reads the old bytes up to some
// point at or after the cut and new ones from there: it lists the old zeros
// up to that point and none after.
std::string FrontToBackWrong(const std::string& listed, const std::string& old, size_t cut) {
  std::vector<int64_t> old_zeros;
  for (size_t at = 0; at < old.size(); ++at) {
    if (old[at] == '\0') old_zeros.push_back(static_cast<int64_t>(at));
  }
  size_t count = 0;
  for (size_t at = 0; at < listed.size(); at += 10, ++count) {
    const int64_t position = std::stoll(listed.substr(at, 10));
    if (count == old_zeros.size() || position != old_zeros[count]) {
      return "position " + std::to_string(position) + " follows " +
             (count == 0 ? "nothing" : std::to_string(old_zeros[count - 1])) +
             " where the old zeros go on at " +
             (count == old_zeros.size() ? "none" : std::to_string(old_zeros[count]));
    }
  }
  if (count < old_zeros.size() && old_zeros[count] < static_cast<int64_t>(cut)) {
    return "the old zero at " + std::to_string(old_zeros[count]) + " before the cut is missing";
  }
  return "";
}

// The rounds of the test below run in slices of kRoundsPerSlice, each
// slice a test of its own, so that they run side by side.
constexpr int kCutRounds = 40;
constexpr int kRoundsPerSlice = 10;

class FileCutWhileReadTest : public ::testing::TestWithParam<int> {};

TEST_P(FileCutWhileReadTest, AFileCutAndGrownBackWhileItIsReadIsListedAsAFrontToBackReaderReadsIt) {
  // Random bytes without zeros but a few, searched for a zero. Each round,
  // a worker that has read a piece some way past the cut cuts the file and
  // writes it again from there with other bytes, while the most workers read it
  // at uneven speeds. The pieces between are read after that.
  constexpr size_t kSize = 8 << 20;
  std::mt19937 random(41);
  std::string old = testing_support::RandomBytes(random, kSize);
  for (char& byte : old) byte = byte == '\0' ? '\x01' : byte;
  for (size_t at = 1000; at < kSize; at += 10000) old[at] = '\0';
  // Every slice draws the cuts of all rounds, so that each round has the same
  // cut whichever slice runs it.
  std::vector<size_t> cuts;
  for (int round = 0; round < kCutRounds; ++round) {
    cuts.push_back(frame::kFileBlockSize + (random() % 60) * frame::kAheadPieceSize / 3);
  }
  testing_support::ScopedTempDir dir;
  static std::string g_path;
  static std::atomic<off_t> g_cut;
  static std::atomic<bool> g_cut_made;
  static std::atomic<bool> g_grown;
  static std::atomic<unsigned> g_turn{0};
  static pid_t g_tool;
  g_path = dir.File("in");
  g_tool = static_cast<pid_t>(syscall(SYS_gettid));
  testing_support::OnProcessors<5> most_workers;
  frame::g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    // Uneven speeds: the pieces are read in an order of their own, those
    // that reach past the cut once the file has changed. The tool waits for
    // that a short while only: while it reads a piece, it takes none, and the
    // workers may not read further ahead than the results can wait.
    if (++g_turn % 3 == 0) std::this_thread::yield();
    constexpr off_t kPiece = frame::kAheadPieceSize;
    const off_t past = g_cut + 2 * kPiece;
    if (offset + kPiece > g_cut && offset < past) {
      const bool tool = syscall(SYS_gettid) == g_tool;
      testing_support::WaitUntil([] { return g_grown.load(); },
                                 std::chrono::milliseconds(tool ? 100 : 10000));
    }
    ssize_t read = frame::RealSystemCalls().pread(fd, buffer, count, offset);
    if (offset >= past && read > 0 && !g_cut_made.exchange(true)) {
      EXPECT_EQ(truncate(g_path.c_str(), g_cut), 0);
      const std::string grown(kSize - static_cast<size_t>(g_cut.load()), '\x02');
      int writer = open(g_path.c_str(), O_WRONLY);
      EXPECT_EQ(pwrite(writer, grown.data(), grown.size(), g_cut),
                static_cast<ssize_t>(grown.size()));
      close(writer);
      g_grown = true;
    }
    return read;
  };
  const int first = GetParam();
  for (int round = first; round < first + kRoundsPerSlice; ++round) {
    testing_support::WriteFile(g_path, old);
    const size_t cut = cuts[static_cast<size_t>(round)];
    g_cut = static_cast<off_t>(cut);
    g_cut_made = g_grown = false;
    const std::string listed = ListedOf(g_path, PatternOf({0}));
    EXPECT_TRUE(g_cut_made) << "round " << round;
    const std::string wrong = FrontToBackWrong(listed, old, cut);
    EXPECT_EQ(wrong, "") << "round " << round << ", cut at " << cut;
    if (!wrong.empty()) break;
  }
  frame::g_system_calls.pread = frame::RealSystemCalls().pread;
}

INSTANTIATE_TEST_SUITE_P(Rounds, FileCutWhileReadTest,
                         ::testing::Range(0, kCutRounds, kRoundsPerSlice),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "From" + std::to_string(info.param);
                         });

std::vector<std::string> g_hand_overs;

void RecordHandOver(const char* chars, size_t count) {
  if (count > 0) g_hand_overs.emplace_back(chars, count);  // an empty one shows nothing
}

TEST(ListPositionsTest, EachPositionIsAWriteGroupOfItsOwn) {
  testing_support::ScopedTempDir dir;
  testing_support::WriteFile(dir.File("in"), std::string(30, 'a'));
  Pattern pattern = SearchPattern('a', 1, ByteOrder::kLeastFirst);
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
    frame::ConsoleText.BindToScreen(RecordHandOver, nullptr, c.kind);
    frame::ByteFile input;
    frame::OpenInput(input, dir.File("in"));
    ListPositions(input, pattern);
    frame::CloseFile(input);
    frame::ConsoleText.Close();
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
    ByteOrder order;
    Bytes bytes;
  };
  constexpr ByteOrder kLeast = ByteOrder::kLeastFirst;
  constexpr ByteOrder kMost = ByteOrder::kMostFirst;
  const Case kCases[] = {
      {515, 2, kLeast, {3, 2}},
      {515, 3, kMost, {0, 2, 3}},
      {-2, 2, kMost, {255, 254}},
      {0x12345678, 4, kLeast, {0x78, 0x56, 0x34, 0x12}},
      {0x12345678, 4, kMost, {0x12, 0x34, 0x56, 0x78}},
      {7, 0, kLeast, {}},
      {7, -1, kMost, {}},
      // Beyond the number's four bytes there are none to take.
      {0x12345678, 5, kLeast, {0x78, 0x56, 0x34, 0x12}},
      {0x12345678, 32767, kMost, {0x12, 0x34, 0x56, 0x78}},
  };
  for (const Case& c : kCases) {
    Pattern made = SearchPattern(c.number, c.length, c.order);
    EXPECT_EQ(Bytes(made.view().begin(), made.view().end()), c.bytes)
        << c.number << " " << c.length << (c.order == kMost ? " most significant first" : "");
  }
}

}  // namespace
}  // namespace numscan

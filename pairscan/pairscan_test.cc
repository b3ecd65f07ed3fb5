#include "pairscan/pairscan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frame/ahead_pieces.h"
#include "frame/aligned_block.h"
#include "frame/byte_file.h"
#include "frame/console_text.h"
#include "frame/signals.h"
#include "frame/sys_calls.h"
#include "pairscan/screen_console.h"
#include "tests/piece_seams.h"
#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace pairscan {
namespace {

TEST(EqualPrefixTest, MatchesAPlainLoopAtEveryDistance) {
  std::mt19937 random(9);
  for (size_t length : {0, 1, 63, 64, 65, 4095, 4096, 4097, 10000}) {
    std::vector<unsigned char> a(length);
    for (unsigned char& byte : a) byte = static_cast<unsigned char>(random());
    for (int round = 0; round < 50; ++round) {
      std::vector<unsigned char> b = a;
      size_t differs_at = length == 0 ? 0 : random() % (length + 1);
      if (differs_at < length) b[differs_at] ^= 1 + random() % 255;
      size_t b_length = random() % 4 == 0 ? random() % (length + 1) : length;
      b.resize(b_length);
      size_t plain = 0;
      while (plain < b_length && a[plain] == b[plain]) ++plain;
      EXPECT_EQ(EqualPrefix(a, b), plain) << "length " << length;
      EXPECT_EQ(EqualPrefix(b, a), plain) << "length " << length;
    }
  }
}

const std::string kArrow = "\u25BA";

// Opens the files "a" and "b" of `dir` as `first` and `second` and lists
// them on a screen gathered into its file "screen", after `before` written
// through ConsoleText as one line, the first from `first_from` on; gives the
// screen's descriptor.
int ListOnGatheredScreen(const testing_support::ScopedTempDir& dir, const std::string& before,
                         const ChangeFilter& filter, frame::ByteFile& first,
                         frame::ByteFile& second, off_t first_from = 0) {
  frame::BindName(first, dir.File("a"));
  frame::OpenForReading(first);
  EXPECT_EQ(lseek(first.handle, first_from, SEEK_SET), first_from);
  frame::BindName(second, dir.File("b"));
  frame::OpenForReading(second);
  EXPECT_EQ(frame::PendingError, 0);
  int screen = open(dir.File("screen").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  EXPECT_GE(screen, 0);
  BindScreen(screen, Keyboard::kAbsent);
  frame::WriteText(before);
  frame::EndLine();
  ListDifferences(first, second, filter);
  return screen;
}

// What a screen gathered into a file shows of `before`, written through
// ConsoleText as one line, and then of the listing of files holding `a` and
// `b`, the first read from `first_from` on.
std::string GatheredScreen(const std::string& before, const std::string& a, const std::string& b,
                           const ChangeFilter& filter, off_t first_from = 0) {
  testing_support::ScopedTempDir dir;
  testing_support::WriteFile(dir.File("a"), a);
  testing_support::WriteFile(dir.File("b"), b);
  frame::PendingError = 0;
  frame::ByteFile first;
  frame::ByteFile second;
  int screen = ListOnGatheredScreen(dir, before, filter, first, second, first_from);
  // As the ending sequence does.
  frame::ConsoleText.Close();
  WriteOutGathered();
  close(screen);
  frame::CloseFile(first);
  frame::CloseFile(second);
  EXPECT_EQ(frame::PendingError, 0);
  return testing_support::ReadFile(dir.File("screen"));
}

// Empty when `shown` is `expected`; otherwise where they part, with a few
// bytes of each from there, as whole listings are too long to read.
std::string Departure(const std::string& shown, const std::string& expected) {
  if (shown == expected) return "";
  size_t at = std::mismatch(shown.begin(), shown.end(), expected.begin(), expected.end()).first -
              shown.begin();
  return "at " + std::to_string(at) + " of " + std::to_string(expected.size()) + ": shown \"" +
         shown.substr(at, 40) + "\", expected \"" + expected.substr(at, 40) + "\"";
}

// `original` with about `percent` of its bytes changed to other values.
std::string Changed(std::mt19937& random, std::string original, int percent) {
  for (char& byte : original) {
    if (static_cast<int>(random() % 100) >= percent) continue;
    byte = static_cast<char>(byte + 1 + random() % 255);
  }
  return original;
}

TEST(ListDifferencesTest, AGatheredScreenShowsThePlainListing) {
  std::mt19937 random(17);
  // Beyond three reading blocks, so that runs meet their ends.
  constexpr size_t kLength = 3 * frame::kFileBlockSize + 4321;
  const std::string kRandom = testing_support::RandomBytes(random, kLength);
  // Every pair of byte values, equal ones ending the runs.
  std::string every_first;
  std::string every_second;
  for (int i = 0; i < 256 * 256; ++i) {
    every_first += static_cast<char>(i >> 8);
    every_second += static_cast<char>(i & 0xFF);
  }
  // Runs over the reading blocks' ends, one at the very start and one that
  // reaches the end of both files.
  std::string quiet(kLength, 'q');
  std::string disturbed = quiet;
  for (size_t from : {size_t{0}, frame::kFileBlockSize - 6, 2 * frame::kFileBlockSize - 1,
                      3 * frame::kFileBlockSize, kLength - 10}) {
    for (size_t i = from; i < from + 10 && i < kLength; ++i) disturbed[i] = 'r';
  }
  // One run far longer than the gathered block holds, so that its ends fall
  // within the run, then runs of growing length, so that they fall at every
  // kind of write group.
  std::string long_run = quiet;
  for (size_t i = 1000; i < 41000; ++i) long_run[i] = static_cast<char>(random());
  for (size_t at = 50000, length = 1; at + length < kLength; at += 2 * length + 1, ++length) {
    for (size_t i = at; i < at + length; ++i) long_run[i] = 'z';
  }
  // Few byte values, so that a change filter finds runs.
  std::string few_first;
  std::string few_second;
  for (size_t i = 0; i < kLength; ++i) {
    few_first += static_cast<char>(random() % 3);
    few_second += static_cast<char>(random() % 3);
  }

  struct Case {
    const char* name;
    std::string before;
    std::string a;
    std::string b;
    ChangeFilter filter;
  };
  const Case kCases[] = {
      {"0%", "Comparing", kRandom, kRandom, {}},
      {"10%", "Comparing", kRandom, Changed(random, kRandom, 10), {}},
      {"50%", "Comparing", kRandom, Changed(random, kRandom, 50), {}},
      {"100%", "Comparing", kRandom, Changed(random, kRandom, 100), {}},
      {"first shorter",
       "Comparing",
       kRandom.substr(0, kLength - 777),
       Changed(random, kRandom, 10),
       {}},
      {"second shorter",
       "Comparing",
       Changed(random, kRandom, 10),
       kRandom.substr(0, 2 * frame::kFileBlockSize),
       {}},
      {"empty files", "Comparing", "", "", {}},
      {"every pair of byte values", "Comparing", every_first, every_second, {}},
      {"every pair, filtered", "Comparing", every_first, every_second, {true, 200, 7}},
      {"runs over reading block ends", "Comparing", quiet, disturbed, {}},
      {"runs over gathered block ends", "Comparing", quiet, long_run, {}},
      {"a long line first", std::string(70000, 'h'), kRandom, Changed(random, kRandom, 10), {}},
      {"filter", "Comparing", few_first, few_second, {true, 1, 2}},
      {"filter of equal values", "Comparing", few_first, few_second, {true, 1, 1}},
  };
  for (const Case& c : kCases) {
    std::string expected =
        c.before + "\r\n" +
        plain_models::Listing(c.a, c.b, kArrow, c.filter.given, c.filter.byte1, c.filter.byte2);
    EXPECT_EQ(Departure(GatheredScreen(c.before, c.a, c.b, c.filter), expected), "") << c.name;
  }
}

TEST(ListDifferencesTest, ATerminateSignalRecordedAfterTheLastReadShowsNoGroupOfThePairsRead) {
  // The terminate signal comes as the bytes that hold the difference are
  // read: after the check of the reads, before the pairs are taken; read in
  // blocks without workers, or in pieces by them.
  testing_support::ScopedTempDir dir;
  static constexpr off_t kDifference = 1 << 20;
  std::string a(3 << 20, 'q');
  std::string b = a;
  b[kDifference] = 'r';
  testing_support::WriteFile(dir.File("a"), a);
  testing_support::WriteFile(dir.File("b"), b);
  for (const testing_support::WorkerCase& workers : testing_support::kWorkerCases) {
    EXPECT_EXIT(
        {
          frame::g_system_calls.sched_getaffinity = workers.processors;
          frame::g_system_calls.read = [](int fd, void* buffer, size_t count) {
            const off_t from = lseek(fd, 0, SEEK_CUR);
            ssize_t read = frame::RealSystemCalls().read(fd, buffer, count);
            if (from <= kDifference && kDifference < from + read) {
              frame::RecordEndRequest(frame::kTerminate);
            }
            return read;
          };
          frame::g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
            ssize_t read = frame::RealSystemCalls().pread(fd, buffer, count, offset);
            if (offset <= kDifference && kDifference < offset + read) {
              frame::RecordEndRequest(frame::kTerminate);
            }
            return read;
          };
          frame::ByteFile first;
          frame::ByteFile second;
          ListOnGatheredScreen(dir, "Comparing", {}, first, second);
          _exit(0);
        },
        ::testing::ExitedWithCode(255), "")
        << workers.what;
    EXPECT_EQ(testing_support::ReadFile(dir.File("screen")), "Comparing\r\n") << workers.what;
  }
}

TEST(ListDifferencesTest, AFileCutWhileWorkersReadItIsListedAsTheCutFileIs) {
  std::mt19937 random(23);
  const std::string kRandom = testing_support::RandomBytes(random, 6 << 20);
  // Zeros here and there in the second file: the zeros of a first file
  // grown back would be taken for equal bytes.
  std::string zeros_here = kRandom;
  for (size_t i = frame::kFileBlockSize; i < zeros_here.size(); i += 999) zeros_here[i] = '\0';
  constexpr off_t kPiece = frame::kAheadPieceSize;
  constexpr off_t kPiecesStart = frame::kFileBlockSize;
  struct Case {
    const char* cut;
    off_t cut_to;
  };
  const Case kCases[] = {
      {"a", kPiecesStart + 5 * kPiece / 2 + 100},
      {"b", kPiecesStart + 5 * kPiece / 2 + 100},
      {"a", kPiecesStart + 3 * kPiece},
      {"b", kPiecesStart + kPiece - 50},
  };
  for (const Case& c : kCases) {
    const bool first_cut = c.cut == std::string("a");
    std::string expected =
        "Comparing\r\n" +
        plain_models::Listing(first_cut ? kRandom.substr(0, c.cut_to) : kRandom,
                              first_cut ? zeros_here : zeros_here.substr(0, c.cut_to), kArrow);
    testing_support::CutAfterWorkerRead cut(c.cut, c.cut_to);
    std::string shown = GatheredScreen("Comparing", kRandom, zeros_here, {});
    ASSERT_TRUE(cut.cut()) << "no worker read the piece that holds the cut of " << c.cut;
    EXPECT_EQ(Departure(shown, expected), "") << c.cut << " cut to " << c.cut_to;
  }
}

TEST(ListDifferencesTest, RunsAcrossEveryPieceBoundaryAreListedWithAnyNumberOfWorkers) {
  // Around each boundary of the pieces (the first block's end included) a
  // run ends, begins or goes across, one boundary after another, so that
  // each is met several times; the files end amid a piece.
  constexpr size_t kPiece = frame::kAheadPieceSize;
  constexpr size_t kBoundaries = 12;
  std::mt19937 random(37);
  const std::string a = testing_support::RandomBytes(
      random, frame::kFileBlockSize + kBoundaries * kPiece + kPiece / 3);
  std::string b = a;
  struct Around {
    int from;  // from the boundary
    int length;
  };
  const Around kRuns[] = {{-3, 3}, {0, 2}, {-2, 5}, {-1, 1}, {0, 1}, {-64, 64}, {-1, 2}};
  for (size_t boundary = 0; boundary < kBoundaries; ++boundary) {
    const Around run = kRuns[boundary % std::size(kRuns)];
    const size_t at = frame::kFileBlockSize + boundary * kPiece + run.from;
    for (int i = 0; i < run.length; ++i) b[at + i] = static_cast<char>(a[at + i] ^ 0x5A);
    // Only this change is listed by the filter below, every third pair.
    b[at] = static_cast<char>(a[at] == 'x' ? 'y' : 'x');
  }
  struct Case {
    const char* what;
    ChangeFilter filter;
  };
  for (const testing_support::WorkerCase& workers : testing_support::kWorkerCases) {
    frame::g_system_calls.sched_getaffinity = workers.processors;
    for (const Case& c : {Case{"no filter", {}}, Case{"filtered", {true, 'q', 'x'}}}) {
      const std::string expected =
          "Comparing\r\n" +
          plain_models::Listing(a, b, kArrow, c.filter.given, c.filter.byte1, c.filter.byte2);
      EXPECT_EQ(Departure(GatheredScreen("Comparing", a, b, c.filter), expected), "")
          << workers.what << ", " << c.what;
    }
  }
  frame::g_system_calls.sched_getaffinity = frame::RealSystemCalls().sched_getaffinity;
}

TEST(ListDifferencesTest, EachFileIsComparedFromItsOwnPosition) {
  // The first file holds 100 bytes before the second's: read from there, as
  // a standard input that a shell has read from, it lists the one change of
  // four bytes. Zeros but for those: compared at the first file's offsets,
  // the files would differ twice.
  std::string b((4 << 20) + 777, '\0');
  b.replace(3000000, 4, "\x12\x34\x56\x78");
  std::string a(100, 'h');
  a.append(b);
  a.replace(100 + 3000000, 4, "\x87\x65\x43\x21");
  const std::string expected = "Comparing\r\n" + plain_models::Listing(a.substr(100), b, kArrow);
  for (const testing_support::WorkerCase& workers : testing_support::kWorkerCases) {
    frame::g_system_calls.sched_getaffinity = workers.processors;
    EXPECT_EQ(Departure(GatheredScreen("Comparing", a, b, {}, 100), expected), "") << workers.what;
  }
  frame::g_system_calls.sched_getaffinity = frame::RealSystemCalls().sched_getaffinity;
}

}  // namespace
}  // namespace pairscan

#include "numscan/numscan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace numscan {
namespace {

using Bytes = std::vector<unsigned char>;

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

// Feeds `data` in pieces of the given sizes, as blocks arrive.
std::vector<int64_t> SearchInPieces(const Bytes& data, const Bytes& pattern, std::mt19937& random,
                                    size_t max_piece) {
  std::vector<int64_t> found;
  Tail tail;
  size_t position = 0;
  while (position < data.size()) {
    size_t piece = std::min<size_t>(1 + random() % max_piece, data.size() - position);
    ForEachOccurrence(tail, std::span(data.data() + position, piece), pattern, [&](int64_t offset) {
      found.push_back(static_cast<int64_t>(position) + offset);
    });
    position += piece;
  }
  return found;
}

TEST(ForEachOccurrenceTest, MatchesThePlainSearchWhereverThePiecesBreak) {
  std::mt19937 random(3);
  for (int round = 0; round < 400; ++round) {
    size_t alphabet = 1 + round % 4;  // down to a single byte value
    Bytes data(random() % 300);
    for (unsigned char& byte : data) byte = static_cast<unsigned char>(random() % alphabet);
    Bytes pattern(1 + round % kMaxLength);
    for (unsigned char& byte : pattern) byte = static_cast<unsigned char>(random() % alphabet);
    size_t max_piece = 1 + random() % 9;
    EXPECT_EQ(SearchInPieces(data, pattern, random, max_piece), PlainSearch(data, pattern))
        << "round " << round;
  }
}

TEST(SearchPatternTest, TakesTheLowBytesInEitherOrder) {
  EXPECT_EQ(SearchPattern(515, 2, false), (Bytes{3, 2}));
  EXPECT_EQ(SearchPattern(515, 3, true), (Bytes{0, 2, 3}));
  EXPECT_EQ(SearchPattern(-2, 2, true), (Bytes{255, 254}));
  EXPECT_EQ(SearchPattern(0x12345678, 4, false), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(SearchPattern(7, 0, false), Bytes{});
  EXPECT_EQ(SearchPattern(7, -1, true), Bytes{});
}

}  // namespace
}  // namespace numscan

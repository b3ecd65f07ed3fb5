#include "pairscan/pairscan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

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

}  // namespace
}  // namespace pairscan

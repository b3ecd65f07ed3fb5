#include "eolfix/eolfix.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/plain_models.h"

namespace eolfix {
namespace {

TEST(DefaultOutputNameTest, DefaultOutputNameCutsAtTheFirstDotAnywhere) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case kCases[] = {
      {"A.TXT", "A.CRS"},     {"README", "README.CRS"},
      {"A.B.C", "A.CRS"},     {"dir.x/file", "dir.CRS"},
      {"./FILE.TXT", ".CRS"}, {"/tmp/notes.doc", "/tmp/notes.CRS"},
      {"", ".CRS"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DefaultOutputName(c.input), c.output) << c.input;
  }
}

TEST(ConvertChunkTest, MatchesThePlainConversionAtEveryLengthAndMix) {
  std::mt19937 random(17);
  for (size_t length = 0; length < 200; ++length) {
    for (int mix = 0; mix < 8; ++mix) {
      // From no line ends at all to nothing but line ends.
      std::string input(length, 'a');
      for (char& c : input) {
        unsigned roll = random() % 8;
        if (roll < static_cast<unsigned>(mix)) c = roll % 2 == 0 ? '\r' : '\n';
      }
      std::vector<unsigned char> out(2 * length + 16);
      size_t size =
          ConvertChunk(reinterpret_cast<const unsigned char*>(input.data()), length, out.data());
      EXPECT_EQ(std::string(out.begin(), out.begin() + size), plain_models::Converted(input))
          << "length " << length << " mix " << mix;
    }
  }
}

}  // namespace
}  // namespace eolfix

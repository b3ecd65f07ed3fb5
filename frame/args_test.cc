/*
 * Binds hand-built argv arrays and checks the count and text read back, including positions
 * outside the range.
 */
#include "frame/args.h"

#include <gtest/gtest.h>

#include <string>

namespace frame {
namespace {

TEST(ArgsTest, GivesEachArgumentWholeAndEmptyOutsideTheRange) {
  std::string long_argument(300, 'x');
  char program[] = "/bin/Tool";
  char with_blank[] = "a name\twith blanks";
  char punctuation[] = "a,b;c=d";
  char empty[] = "";
  char* argv[] = {program, with_blank, punctuation, empty, long_argument.data(), nullptr};
  // The 5 counts the program and four arguments but not the closing null, so ArgText(5) is stopped
  // by the range check.
  BindArguments(5, argv);

  EXPECT_EQ(ArgCount(), 4);
  EXPECT_EQ(ArgText(0), "/bin/Tool");
  EXPECT_EQ(ArgText(1), "a name\twith blanks");
  EXPECT_EQ(ArgText(2), "a,b;c=d");
  EXPECT_EQ(ArgText(3), "");
  EXPECT_EQ(ArgText(4), long_argument);
  EXPECT_EQ(ArgText(5), "");
  EXPECT_EQ(ArgText(-1), "");
  EXPECT_EQ(ArgCount(), 4) << "reading arguments consumes nothing";
}

TEST(ArgsTest, NoArgumentsAtAll) {
  char* argv[] = {nullptr};
  BindArguments(0, argv);
  // With argc 0 the count stays 0 instead of becoming -1.
  EXPECT_EQ(ArgCount(), 0);
  EXPECT_EQ(ArgText(0), "");
  EXPECT_EQ(ArgText(1), "");
}

}  // namespace
}  // namespace frame

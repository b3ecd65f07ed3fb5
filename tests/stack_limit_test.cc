// The tools under a small stack limit and under none.
#include <gtest/gtest.h>
#include <sys/personality.h>
#include <sys/resource.h>

#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::Text;
using testing_support::WriteFile;

const std::string kEolfix = EOLFIX_PATH;
const std::string kNumscan = NUMSCAN_PATH;
const std::string kPairscan = PAIRSCAN_PATH;

// No array of the tools lies on a stack, and every thread has a stack of
// its own size: with a stack limit of 16 KiB, or none at all (which also
// changes the default stack of threads), each tool runs its fast paths,
// its read-ahead workers and writer thread, as it does with the default one.
TEST(StackLimitTest, EveryToolRunsWithASmallOrUnlimitedStack) {
  ScopedTempDir dir;
  std::mt19937 random(7);
  WriteFile(dir.File("random"), testing_support::RandomBytes(random, 4 << 20));
  WriteFile(dir.File("text"), Text(4 << 20));
  std::string differing = ReadFile(dir.File("random"));
  for (size_t i = 0; i < differing.size(); i += 1000) {
    differing[i] = static_cast<char>(~differing[i]);
  }
  WriteFile(dir.File("differing"), differing);
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {kEolfix, {"text", "out"}},
      {kNumscan, {"random", "$4142", "2"}},
      {kPairscan, {"random", "differing"}},
  };
  rlimit stack;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  for (const Case& c : kCases) {
    RunOptions options;
    options.working_dir = dir.path();
    RunResult expected = RunTool(dir, c.program, c.args, options);
    ASSERT_EQ(expected.exit_status, 0) << c.program;
    const std::string expected_file = c.program == kEolfix ? ReadFile(dir.File("out")) : "";
    std::vector<rlim_t> limits = {16 << 10};
    if (stack.rlim_max == RLIM_INFINITY) limits.push_back(RLIM_INFINITY);
    for (rlim_t limit : limits) {
      options.in_child = [limit] {
        // The tools read no environment; the test's would take its room on
        // the stack. So does the platform's random offset of the stack, up
        // to 8 KiB, where it cannot be turned off.
        clearenv();
        rlim_t room = limit;
        if (limit != RLIM_INFINITY && personality(ADDR_NO_RANDOMIZE) == -1) room += 8 << 10;
        rlimit stack = {room, room};
        setrlimit(RLIMIT_STACK, &stack);
      };
      std::string row = c.program + " " + c.args[0] + ", stack limit " +
                        (limit == RLIM_INFINITY ? "none" : std::to_string(limit));
      RunResult result = RunTool(dir, c.program, c.args, options);
      EXPECT_EQ(result.signal, 0) << row;
      EXPECT_EQ(result.exit_status, 0) << row;
      EXPECT_TRUE(result.out == expected.out) << row;
      EXPECT_TRUE(result.err == expected.err) << row;
      if (c.program == kEolfix) {
        EXPECT_TRUE(ReadFile(dir.File("out")) == expected_file) << row;
      }
    }
  }
}

}  // namespace

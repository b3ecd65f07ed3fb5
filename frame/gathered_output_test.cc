#include "frame/gathered_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "frame/ending.h"
#include "frame/pending_error.h"
#include "frame/signals.h"
#include "frame/sys_calls.h"
#include "tests/piece_seams.h"
#include "tests/test_support.h"

namespace frame {
namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kMostPerGroup = 8;

int g_full_fd = -1;  // writes to it find the medium full

ssize_t FullMedium(int fd, const void* buffer, size_t count) {
  if (fd == g_full_fd) return 0;
  return RealSystemCalls().write(fd, buffer, count);
}

class GatheredOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = testing_support::NamelessFile();
    ASSERT_GE(fd_, 0);
    PendingError = 0;
  }
  // The output leaves its stream, so that no later test that gets the same
  // descriptor number finds the stream still joined with a block.
  void TearDown() override {
    output_.Unbind();
    g_system_calls = RealSystemCalls();
    PendingError = 0;
    close(fd_);
  }
  // Puts `text` down as one group.
  static void PutGroup(GatheredGroups& groups, std::string_view text) {
    char* at = groups.RoomForGroup();
    std::memcpy(at, text.data(), text.size());
    groups.CloseGroup(at + text.size());
  }
  int fd_ = -1;
  GatheredOutput output_;
};

TEST_F(GatheredOutputTest, ClosedGroupsAreGatheredAtTheirCheck) {
  output_.Bind(fd_, kBlock, Failures::kReported);
  GatheredGroups groups(output_, kMostPerGroup);
  PutGroup(groups, "one ");
  PutGroup(groups, "two ");
  EXPECT_EQ(output_.stream().FreeRoom().size(), kBlock) << "nothing gathered before the check";
  groups.CheckClosedGroups();
  EXPECT_EQ(output_.stream().FreeRoom().size(), kBlock - 8);
  output_.WriteOut();
  EXPECT_EQ(testing_support::ContentOf(fd_), "one two ");
  EXPECT_EQ(PendingError, 0);
}

TEST_F(GatheredOutputTest, ATerminateSignalEndsTheToolAtTheNextCloseWithEveryClosedGroupWritten) {
  EXPECT_EXIT(
      {
        output_.Bind(fd_, kBlock, Failures::kReported);
        GatheredGroups groups(output_, kMostPerGroup);
        PutGroup(groups, "one ");
        RecordEndRequest(kTerminate);
        PutGroup(groups, "two ");
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(testing_support::ContentOf(fd_), "one two ");
}

// Without a writer thread a full block is written as it is handed over; the
// close after that hand-over makes its checks at once.
TEST_F(GatheredOutputTest, AFailedHandOverEndsTheToolAtTheNextClose) {
  g_system_calls.pthread_create = testing_support::NoThread;
  g_full_fd = fd_;
  g_system_calls.write = FullMedium;
  EXPECT_EXIT(
      {
        output_.Bind(fd_, kBlock, Failures::kReported);
        GatheredGroups groups(output_, kMostPerGroup);
        for (size_t i = 0; i < kBlock / kMostPerGroup; ++i) PutGroup(groups, "12345678");
        PutGroup(groups, "handed over before this one");
        _exit(PendingError == 101 ? 1 : 0);
      },
      ::testing::ExitedWithCode(101), "");
}

TEST_F(GatheredOutputTest, AFailedWriteIsStoredOnlyWhereTheOutputReportsIt) {
  g_full_fd = fd_;
  g_system_calls.write = FullMedium;
  for (Failures failures : {Failures::kDropped, Failures::kReported}) {
    const bool reports = failures == Failures::kReported;
    output_.Bind(fd_, 0, failures);
    EXPECT_TRUE(output_.stream().RoomFor(1).empty()) << "no block: nothing is gathered";
    output_.WriteThrough("lost", 4);
    EXPECT_EQ(PendingError, reports ? 101 : 0) << reports;
    PendingError = 0;
  }
}

}  // namespace
}  // namespace frame

#include "frame/failure_sites.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "frame/aligned_block.h"
#include "frame/check_reasons.h"
#include "frame/ending.h"
#include "frame/pending_error.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"
#include "frame/writer.h"
#include "tests/test_support.h"
#include "tests/writer_fixture.h"

namespace frame {
namespace {

// Writes of the writer thread go to a real file; the second block finds the
// medium full after 100 bytes.
ssize_t FullAtTheSecondBlock(int fd, const void* buffer, size_t count) {
  int block = g_blocks_written++;
  if (block == 1) return RealSystemCalls().write(fd, buffer, std::min<size_t>(count, 100));
  if (block > 1) return 0;
  return RealSystemCalls().write(fd, buffer, count);
}

TEST_F(WriterTest, AFailedBlockIsReportedWithTheCheckAfterItsHandOverAndTheRestIsDropped) {
  g_system_calls.write = FullAtTheSecondBlock;
  Stream& stream = Joined();
  PassFull(stream, 'a');
  RecordCheckSite({"first.cc", 1});
  PassFull(stream, 'b');
  RecordCheckSite({"second.cc", 2});
  PassFull(stream, 'c');  // found failed here or at the close: never written
  stream.SendThrough(nullptr, 0, Failures::kReported);
  EXPECT_EQ(PendingError, 101);
  CallSite site = FailureSite({"here.cc", 3});
  EXPECT_STREQ(site.file, "second.cc") << "the check after the failed block's hand-over";
  EXPECT_EQ(site.line, 2u);
  EXPECT_TRUE(Content() == std::string(kFileBlockSize, 'a') + std::string(100, 'b'));
  EXPECT_FALSE(stream.HasUnwritten());
  stream.Leave(Transfer::kWriting);
}

// The writer's first write waits until the test lets it go, so that three
// blocks are queued at once; block g_failing_block (from 0) finds the medium
// full after 100 bytes. Other descriptors (the failure report's) are written
// as they are.
std::atomic<bool> g_writes_let_go{false};
int g_blocks_fd = -1;
int g_failing_block = 2;
ssize_t FullAtTheFailingBlockOnceLetGo(int fd, const void* buffer, size_t count) {
  if (fd != g_blocks_fd) return RealSystemCalls().write(fd, buffer, count);
  while (!g_writes_let_go) usleep(100);
  int block = g_blocks_written++;
  if (block == g_failing_block) {
    return RealSystemCalls().write(fd, buffer, std::min<size_t>(count, 100));
  }
  if (block > g_failing_block) return 0;
  return RealSystemCalls().write(fd, buffer, count);
}

// The failure report that the failure end at `site` writes.
std::string ReportAt(int error_number, const CallSite& site) {
  FailureLocation location = LocationOf(site);
  char report[64];
  std::snprintf(report, sizeof report, "Runtime error %03d at %04X:%04X\\.", error_number,
                location.file, location.line);
  return report;
}

TEST_F(WriterTest, AFailureOfTheThirdQueuedBlockEndsTheToolAtTheCheckAfterItsHandOver) {
  const CallSite kChecks[] = {{"first.cc", 1}, {"second.cc", 2}, {"third.cc", 3}};
  const CallSite kLater = {"later.cc", 4};
  // The next check finds the writer's failure, or a failure of the tool's own
  // that came after the hand-overs (a read past the input's end, say): the
  // blocks before it are written first, as they would be without the thread.
  for (bool own_failure_first : {false, true}) {
    g_blocks_written = 0;
    g_writes_let_go = false;
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    g_blocks_fd = fd_;
    g_failing_block = 2;
    g_system_calls.write = FullAtTheFailingBlockOnceLetGo;
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the report, where the death test reads it
          Stream& stream = Joined();
          for (char byte : {'a', 'b', 'c'}) {
            PassFull(stream, byte);
            CheckIo(kChecks[byte - 'a']);
          }
          g_writes_let_go = true;
          if (own_failure_first) {
            PendingError = 100;
          } else {
            while ((g_checks_due & kWriterFailed) == 0) usleep(100);
          }
          CheckIo(kLater);
          _exit(0);
        },
        ::testing::ExitedWithCode(101), ReportAt(101, kChecks[2]))
        << (own_failure_first ? "a failure of the tool's own first" : "the writer's alone");
    EXPECT_TRUE(Content() == std::string(kFileBlockSize, 'a') + std::string(kFileBlockSize, 'b') +
                                 std::string(100, 'c'))
        << Content().size();
  }
}

// A failure that the tool takes only after later checks belongs to the
// check after its own block, whose inputs' positions it puts back; the
// later checks concern the blocks after it. The writes wait until the test
// lets them go, and the second block finds the medium full after 100 bytes.
TEST_F(WriterTest, AFailureTakenAfterLaterChecksKeepsItsOwnSiteAndPositions) {
  int input = testing_support::NamelessFile();
  ASSERT_GE(input, 0);
  ASSERT_EQ(ftruncate(input, 1 << 20), 0);
  Stream& reading = *StreamOf(input);
  AlignedBlock input_block;
  input_block.Allocate(kFileBlockSize);
  reading.Join(input_block, Transfer::kReading, Gathering::kAtOnce);
  reading.SetSeekable(true);
  g_writes_let_go = false;
  g_blocks_fd = fd_;
  g_failing_block = 1;
  g_system_calls.write = FullAtTheFailingBlockOnceLetGo;
  Stream& stream = Joined();
  const CallSite kChecks[] = {{"first.cc", 1}, {"second.cc", 2}, {"third.cc", 3}};
  for (int block = 0; block < 3; ++block) {
    PassFull(stream, static_cast<char>('a' + block));
    ASSERT_EQ(lseek(input, 1000 * (block + 1), SEEK_SET), 1000 * (block + 1));
    RecordCheckSite(kChecks[block]);
  }
  g_writes_let_go = true;
  stream.SendThrough(nullptr, 0, Failures::kReported);
  EXPECT_EQ(PendingError, 101);
  CallSite site = FailureSite({"here.cc", 4});
  EXPECT_STREQ(site.file, "second.cc");
  EXPECT_EQ(lseek(input, 0, SEEK_CUR), 2000) << "where the input stood at the second check";
  EXPECT_TRUE(Content() == std::string(kFileBlockSize, 'a') + std::string(100, 'b'));
  stream.Leave(Transfer::kWriting);
  reading.Leave(Transfer::kReading);
  close(input);
}

}  // namespace
}  // namespace frame

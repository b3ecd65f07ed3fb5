/*
 * Runs the system-call wrappers against fakes put into the g_system_calls table, so that short
 * counts, interruptions and refusals come at chosen moments. SetUp installs PieceWrite and clears
 * the globals through which a test steers the write fake and reads back what it and the policy
 * saw. A test that needs another fake replaces the table's entry itself. TearDown restores the
 * real table and drops the policy, so that neither reaches the next test.
 */
#include "frame/sys_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace frame {
namespace {

std::string g_written;
size_t g_take_per_write = 0;  // 0: all
int g_interruptions = 0;      // calls that fail with EINTR first
std::vector<bool> g_asked;    // what the policy was asked: interrupted or not

// Interruptions are used up before a byte is taken. With 4 bytes a call, a write of 10 carried to
// its end is taken as 4, 4 and 2.
ssize_t PieceWrite(int, const void* buffer, size_t count) {
  if (g_interruptions > 0) {
    --g_interruptions;
    errno = EINTR;
    return -1;
  }
  size_t taken = g_take_per_write == 0 ? count : std::min(count, g_take_per_write);
  g_written.append(static_cast<const char*>(buffer), taken);
  return static_cast<ssize_t>(taken);
}

// Takes one byte a call until g_written holds five, then returns 0, which is no failure and sets
// no errno. An x is stored whatever the buffer holds, so only the length tells anything.
ssize_t FullMediumWrite(int, const void*, size_t count) {
  if (g_written.size() >= 5) return 0;
  g_written += 'x';
  return count > 0 ? 1 : 0;
}

ssize_t InterruptedRead(int, void*, size_t) {
  errno = EINTR;
  return -1;
}

// Gives up the second time it is asked after an interruption.
bool GiveUpSecondInterruption(Transfer, CallState state) {
  g_asked.push_back(state == CallState::kInterrupted);
  // Counts over every question since SetUp, not since the current call began, so interruptions add
  // up across calls.
  return std::count(g_asked.begin(), g_asked.end(), true) == 2;
}

class SysCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_written.clear();
    g_take_per_write = 0;
    g_interruptions = 0;
    g_asked.clear();
    g_system_calls.write = PieceWrite;
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    SetInterruptPolicy(nullptr);
  }
};

TEST_F(SysCallsTest, ShortAndInterruptedWritesAreCarriedOnToTheLastByte) {
  const std::string kText = "a write that a suspend and resume cut short";
  // The 43 bytes take seven calls, six of 7 bytes and one of 1, besides the two that fail.
  g_take_per_write = 7;
  g_interruptions = 2;
  Written written = SysWrite(1, kText.data(), kText.size());
  EXPECT_EQ(written.taken, kText.size());
  EXPECT_EQ(written.error, 0);
  EXPECT_EQ(g_written, kText);
}

TEST_F(SysCallsTest, AWriteThatTakesNothingEndsTheLoopShort) {
  g_system_calls.write = FullMediumWrite;
  Written written = SysWrite(1, "0123456789", 10);
  EXPECT_EQ(written.taken, 5u);
  EXPECT_EQ(written.error, 0);
}

TEST_F(SysCallsTest, ThePolicyIsAskedBeforeEachCallAndAGivenUpWriteTellsWhatItTook) {
  SetInterruptPolicy(GiveUpSecondInterruption);
  g_take_per_write = 4;
  Written written = SysWrite(1, "0123456789", 10);
  // False comes before the first call, which takes 4 bytes; true follows that short count, and 4
  // more are taken; the second true gives up with the last two bytes unwritten.
  EXPECT_EQ(g_asked, (std::vector<bool>{false, true, true}))
      << "a short count counts as interrupted";
  EXPECT_EQ(written.taken, 8u);
  EXPECT_EQ(written.error, EINTR);
  EXPECT_EQ(g_written, "01234567");
}

TEST_F(SysCallsTest, AnInterruptedReadIsMadeAgainUntilThePolicyGivesItUp) {
  g_system_calls.read = InterruptedRead;
  SetInterruptPolicy(GiveUpSecondInterruption);
  char byte;
  EXPECT_EQ(SysRead(0, &byte, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(g_asked, (std::vector<bool>{false, true, true}));
}

TEST_F(SysCallsTest, AReadMadeOnceReturnsAtTheFirstInterruptionWithThePolicyTold) {
  g_system_calls.read = InterruptedRead;
  SetInterruptPolicy(GiveUpSecondInterruption);
  char byte;
  EXPECT_EQ(SysReadOnce(0, &byte, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(g_asked, (std::vector<bool>{false, true}));
  EXPECT_FALSE(GivesUpWaiting(Transfer::kReading));
  EXPECT_EQ(SysReadOnce(0, &byte, 1), -1);
  EXPECT_EQ(g_asked, (std::vector<bool>{false, true, false, false, true}))
      << "the second interruption gives the wait up";
  // This question adds another false, but the count of interruptions stays at two, so the policy
  // still answers true.
  EXPECT_TRUE(GivesUpWaiting(Transfer::kReading));
}

int g_statx_flags = 0;

// SetUp does not reset this, so a test that changes it puts EACCES back.
int g_statx_errno = EACCES;

int RefusedStatx(int, const char*, int flags, unsigned int, struct statx*) {
  g_statx_flags = flags;
  errno = g_statx_errno;
  return -1;
}

TEST_F(SysCallsTest, TheFreshStatusIsTheStatusAskedPastAnyCache) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat plain;
  struct stat fresh;
  ASSERT_EQ(fstat(fd, &plain), 0);
  ASSERT_EQ(SysFstatFresh(fd, &fresh), 0);
  EXPECT_EQ(fresh.st_dev, plain.st_dev);
  EXPECT_EQ(fresh.st_ino, plain.st_ino);
  EXPECT_EQ(fresh.st_mode, plain.st_mode);
  EXPECT_EQ(fresh.st_nlink, plain.st_nlink);
  EXPECT_EQ(fresh.st_size, plain.st_size);
  EXPECT_EQ(fresh.st_mtim.tv_sec, plain.st_mtim.tv_sec);
  EXPECT_EQ(fresh.st_mtim.tv_nsec, plain.st_mtim.tv_nsec);
  // statx reports a device number as separate major and minor parts, which must be joined to fill
  // st_rdev.
  struct stat device;
  int null_device = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(SysFstatFresh(null_device, &device), 0);
  EXPECT_EQ(device.st_rdev, makedev(1, 3)) << "a device keeps its number";
  close(null_device);

  // A sandbox without statx, or one that refuses it: the plain status
  // stands in; a descriptor that cannot be asked fails there too.
  g_system_calls.statx = RefusedStatx;
  for (int error : {ENOSYS, EPERM, EACCES}) {
    g_statx_errno = error;
    // Cleared so that an inode left from the round before cannot pass the comparison.
    fresh = {};
    EXPECT_EQ(SysFstatFresh(fd, &fresh), 0) << strerror(error);
    EXPECT_EQ(g_statx_flags, AT_EMPTY_PATH | AT_STATX_FORCE_SYNC);
    EXPECT_EQ(fresh.st_ino, plain.st_ino) << strerror(error);
  }
  g_statx_errno = EBADF;
  EXPECT_EQ(SysFstatFresh(-1, &fresh), -1);
  EXPECT_EQ(errno, EBADF);
  g_statx_errno = EACCES;
  close(fd);
}

}  // namespace
}  // namespace frame

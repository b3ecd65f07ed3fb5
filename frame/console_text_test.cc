/*
 * Drives the one global ConsoleText through the free write functions and judges it by the write
 * calls it makes, the bytes that land in a file and PendingError. The fixture puts CountingWrite
 * into g_system_calls, where it logs the size of each attempt and can refuse it, shorten it or run
 * out of room. The stream and these settings outlive a test, so SetUp resets the settings, and a
 * test that writes binds the stream first. Expected sizes follow from the 128-character buffer.
 */
#include "frame/console_text.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/sys_calls.h"
#include "tests/test_support.h"

namespace frame {
namespace {

// Every write the stream makes, in order, passed on to the real call unless
// a test asks for a refusal or a short count.
std::vector<size_t> g_write_sizes;
ssize_t g_accept_limit = -1;  // -1: accept everything; else the most one call takes
ssize_t g_room = -1;          // -1: no end; else the bytes the medium has room for
int g_refuse_errno = 0;

// Logs the size offered, not the size taken, so a retry after a short count shows up as a further,
// smaller entry. The real call gets only the accepted part, which keeps the file's content in step
// with the counts returned.
ssize_t CountingWrite(int fd, const void* buffer, size_t count) {
  g_write_sizes.push_back(count);
  if (g_refuse_errno != 0) {
    errno = g_refuse_errno;
    return -1;
  }
  size_t accepted = count;
  if (g_accept_limit >= 0) accepted = std::min(accepted, static_cast<size_t>(g_accept_limit));
  if (g_room >= 0) accepted = std::min(accepted, static_cast<size_t>(g_room));
  // The room shrinks from call to call. With 100 left, an offer of 128 takes 100, and the 28
  // offered next get a count of 0 without an error number.
  if (g_room >= 0) g_room -= static_cast<ssize_t>(accepted);
  return RealSystemCalls().write(fd, buffer, accepted);
}

class ConsoleTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_fd_ = testing_support::NamelessFile();
    ASSERT_GE(file_fd_, 0);
    g_system_calls.write = CountingWrite;
    g_write_sizes.clear();
    g_accept_limit = -1;
    g_room = -1;
    g_refuse_errno = 0;
    PendingError = 0;
  }
  void TearDown() override {
    // Puts the whole table back, which also undoes the fstat entry that one test replaces.
    g_system_calls = RealSystemCalls();
    PendingError = 0;
    close(file_fd_);
  }

  std::string FileContent() { return testing_support::ContentOf(file_fd_); }

  // Ten groups of 30 characters: 300 in all.
  static void WriteShortGroups() {
    // Each group is 27 letters, a dot and CR LF.
    for (int i = 0; i < 10; ++i) {
      WriteText(std::string(27, static_cast<char>('a' + i)));
      WriteChar('.');
      EndLine();
    }
  }

  int file_fd_ = -1;
};

TEST_F(ConsoleTextTest, FileTargetHandsOverFullBlocksAndTheRestAtClose) {
  BindConsoleText(file_fd_);
  ASSERT_EQ(ConsoleText.kind(), TargetKind::kFile);
  WriteShortGroups();
  // Blocks ignore the group borders: the first ends 8 characters into the fifth group (4 * 30 + 8
  // = 128), and 300 - 256 leaves 44 for Close.
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{128, 128}));
  ConsoleText.Close();
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{128, 128, 44}));
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    expected += std::string(27, static_cast<char>('a' + i)) + ".\r\n";
  }
  EXPECT_EQ(FileContent(), expected);
  EXPECT_EQ(PendingError, 0);
}

TEST_F(ConsoleTextTest, DeviceTargetHandsOverAtEveryGroupClose) {
  // The zero device discards what is written to it and is no terminal, so it gives a device target
  // on any Linux machine without one.
  int zero_fd = open("/dev/zero", O_WRONLY);
  ASSERT_GE(zero_fd, 0);
  BindConsoleText(zero_fd);
  ASSERT_EQ(ConsoleText.kind(), TargetKind::kDevice);
  WriteText("Pos ");
  WriteInteger(2);
  WriteChar(':');
  EndWrite();
  EndLine();
  WriteText(std::string(300, 'x'));
  // "Pos 2:" makes the 6 and the CR LF alone the 2. Of the 300 characters, 44 stay buffered until
  // the group closes.
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{6, 2, 128, 128}))
      << "a long group hands over every 128 characters";
  EndWrite();
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{6, 2, 128, 128, 44}));
  EndWrite();  // nothing buffered: no write
  EXPECT_EQ(g_write_sizes.size(), 5u);
  close(zero_fd);
}

TEST_F(ConsoleTextTest, WidthPadsWithBlanksAndNeverCuts) {
  BindConsoleText(file_fd_);
  WriteInteger(42, 5);
  WriteInteger(-42, 5);
  WriteInteger(123456, 3);
  WriteText("ab", 4);
  WriteChar('c', 2);
  // The padding of 299 blanks is longer than two buffers, so it has to carry on across hand-overs.
  // In the shorter cases the minus sign counts towards the width: -42 in 5 gets two blanks.
  WriteInteger(5, 300);
  EndLine();
  ConsoleText.Close();
  EXPECT_EQ(FileContent(), "   42  -42123456  ab c" + std::string(299, ' ') + "5\r\n");
}

TEST_F(ConsoleTextTest, FullMediumOnAFileTargetStores101AndSkipsTheRest) {
  BindConsoleText(file_fd_);
  g_room = 100;
  // With CR LF this makes 122 characters, which leaves 6 places. The 7 characters written below
  // therefore cannot take the inline path and force a hand-over.
  WriteText(std::string(120, 'a'));
  EndLine();
  EXPECT_EQ(PendingError, 0);
  WriteText("bcdefgh");  // the 128th character fills the buffer
  EXPECT_EQ(PendingError, 101);
  WriteText("more");
  EndLine();
  ConsoleText.Close();
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{128, 28}))
      << "the rest is offered once more, then nothing is written after the "
         "failure, and the lost text is not tried again";
  EXPECT_EQ(FileContent(), std::string(100, 'a'));
}

TEST_F(ConsoleTextTest, ShortCountsOnAFileTargetAreCarriedOn) {
  BindConsoleText(file_fd_);
  g_accept_limit = 50;
  WriteText(std::string(130, 'a'));
  ConsoleText.Close();
  // At 50 a call, 128 leaves 78, then 28, which goes whole; the last 2 characters wait for Close.
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{128, 78, 28, 2}));
  EXPECT_EQ(FileContent(), std::string(130, 'a'));
  EXPECT_EQ(PendingError, 0);
}

TEST_F(ConsoleTextTest, ShortCountOnADeviceIsNoFailure) {
  int zero_fd = open("/dev/zero", O_WRONLY);
  BindConsoleText(zero_fd);
  ASSERT_EQ(ConsoleText.kind(), TargetKind::kDevice);
  g_accept_limit = 1;
  // Five characters are handed over and one is taken. Only the absence of a failure is checked
  // here, not what becomes of the other four.
  WriteText("abc");
  EndLine();
  EXPECT_EQ(PendingError, 0);
  close(zero_fd);
}

struct stat g_status;  // what the status asked of any descriptor gives

// Ignores the descriptor, so KindOf can be asked about devices that the test machine may not have
// or may not let it open.
int GivenStatus(int, struct stat* info) {
  *info = g_status;
  return 0;
}

TEST_F(ConsoleTextTest, EveryCharacterDeviceButTheNullDeviceIsADeviceTarget) {
  struct Case {
    const char* what;
    mode_t type;
    unsigned major;
    unsigned minor;
    TargetKind kind;
  };
  // The null device is known by type, major and minor together; the neighbouring cases each differ
  // from it in one of the three, so a test of fewer would fail here.
  const Case kCases[] = {
      {"the null device", S_IFCHR, 1, 3, TargetKind::kFile},
      {"the zero device", S_IFCHR, 1, 5, TargetKind::kDevice},
      {"the full device", S_IFCHR, 1, 7, TargetKind::kDevice},
      {"memory, minor 1 of the same major", S_IFCHR, 1, 1, TargetKind::kDevice},
      {"tty3, minor 3 of another major", S_IFCHR, 4, 3, TargetKind::kDevice},
      {"a pseudo-terminal", S_IFCHR, 136, 0, TargetKind::kDevice},
      {"a serial port", S_IFCHR, 4, 64, TargetKind::kDevice},
      {"a block device numbered as the null device", S_IFBLK, 1, 3, TargetKind::kFile},
      {"a regular file", S_IFREG, 0, 0, TargetKind::kFile},
      {"a pipe", S_IFIFO, 0, 0, TargetKind::kFile},
  };
  g_system_calls.fstat = GivenStatus;
  for (const Case& c : kCases) {
    g_status = {};
    // Permission bits are set as on a real node, so comparing the whole mode with S_IFCHR would
    // not pass.
    g_status.st_mode = c.type | 0666;
    g_status.st_rdev = makedev(c.major, c.minor);
    EXPECT_EQ(KindOf(file_fd_), c.kind) << c.what;
  }
}

TEST_F(ConsoleTextTest, TheNullDeviceGathersWholeBlocksAsAFileDoes) {
  int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  // Here the real fstat answers, which ties the numbers of the table above to the actual device.
  BindConsoleText(null_fd);
  EXPECT_EQ(ConsoleText.kind(), TargetKind::kFile);
  EXPECT_FALSE(ConsoleText.terminal());
  WriteShortGroups();
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{128, 128}));
  ConsoleText.Close();
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{128, 128, 44}));
  EXPECT_EQ(PendingError, 0);
  close(null_fd);
}

TEST_F(ConsoleTextTest, RefusedWriteStoresTheErrorNumberAndTheFirstStays) {
  // The kind is given by hand: KindOf would call this regular file a file target, and EndLine
  // would then hand nothing over.
  ConsoleText.BindToDescriptor(file_fd_, TargetKind::kDevice);
  g_refuse_errno = EBADF;
  WriteText("lost");
  EndLine();
  EXPECT_EQ(PendingError, 6);
  // This refusal is never reached: with 6 pending, WriteText and EndLine do nothing, which is why
  // one write is logged in all.
  g_refuse_errno = ENOSPC;
  WriteText("x");
  EndLine();
  EXPECT_EQ(PendingError, 6);
  EXPECT_EQ(g_write_sizes.size(), 1u);
}

TEST_F(ConsoleTextTest, CloseHandsOverEvenWithAFailurePendingAndStoresNothing) {
  BindConsoleText(file_fd_);
  WriteText("buffered");
  EndWrite();
  // Set only after the text is buffered, since a write with a failure pending is skipped.
  PendingError = 2;
  ConsoleText.Close();
  EXPECT_EQ(FileContent(), "buffered");
  g_refuse_errno = EIO;
  // Cleared so that the next write reaches the buffer; otherwise Close would have nothing to be
  // refused.
  PendingError = 0;
  WriteText("x");
  ConsoleText.Close();
  EXPECT_EQ(PendingError, 0);
}

TEST_F(ConsoleTextTest, WithheldTextIsHandedOverOnlyWhenSentAndThenInFullBuffers) {
  BindConsoleText(file_fd_);
  ConsoleText.Withhold();
  WriteShortGroups();
  EXPECT_EQ(g_write_sizes, std::vector<size_t>{}) << "nothing is handed over while withheld";
  ConsoleText.SendWithheld();
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{128, 128}));
  WriteText("more");
  ConsoleText.Close();
  // The 44 characters left over after sending stay in the buffer, and "more" joins them to make
  // 48.
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{128, 128, 48}));
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    expected += std::string(27, static_cast<char>('a' + i)) + ".\r\n";
  }
  EXPECT_EQ(FileContent(), expected + "more");
  EXPECT_EQ(PendingError, 0);
}

TEST_F(ConsoleTextTest, TheEndingHandsOverWithheldTextInOrderAndDropLosesIt) {
  BindConsoleText(file_fd_);
  ConsoleText.Withhold();
  // More than one buffer, so 128 characters are set aside and 72 stay buffered; the content
  // checked below shows that Close writes the two parts in that order.
  WriteText(std::string(200, 'a'));
  WriteText("bc");
  EndLine();
  PendingError = 2;  // as after a failed open
  ConsoleText.Close();
  EXPECT_EQ(FileContent(), std::string(200, 'a') + "bc\r\n");

  // Without this the writes below would be skipped, and the empty file would prove nothing about
  // Drop.
  PendingError = 0;
  int other_fd = testing_support::NamelessFile();
  ASSERT_GE(other_fd, 0);
  BindConsoleText(other_fd);
  ConsoleText.Withhold();
  // Leaves 256 characters withheld and 44 buffered, so Drop has to empty both places.
  WriteText(std::string(300, 'x'));
  ConsoleText.Drop();
  ConsoleText.Close();
  EXPECT_EQ(testing_support::ContentOf(other_fd), "");
  close(other_fd);
}

TEST_F(ConsoleTextTest, ADeviceTargetIsNotWithheld) {
  int zero_fd = open("/dev/zero", O_WRONLY);
  ASSERT_GE(zero_fd, 0);
  BindConsoleText(zero_fd);
  ConsoleText.Withhold();
  WriteText("abc");
  EndLine();
  EXPECT_EQ(g_write_sizes, std::vector<size_t>{5});
  ConsoleText.SendWithheld();
  EXPECT_EQ(g_write_sizes.size(), 1u);
  close(zero_fd);
}

}  // namespace
}  // namespace frame

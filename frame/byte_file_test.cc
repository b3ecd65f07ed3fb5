/*
 * Takes byte files through binding, opening, reading, writing and closing on real files in a
 * temporary directory, and checks the number a step leaves in PendingError. Where a test needs a
 * platform failure or a device, it replaces an entry of g_system_calls, and the fixture puts the
 * real calls back afterwards. A stored number stays until something clears it, so the tests fetch
 * it through Taken, which lets the next check start from 0. The errno table at the end is tested
 * directly, without the fixture.
 */
#include "frame/byte_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "frame/aligned_block.h"
#include "frame/sys_calls.h"
#include "tests/test_support.h"

namespace frame {
namespace {

using testing_support::ReadFile;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

class ByteFileTest : public ::testing::Test {
 protected:
  void SetUp() override { PendingError = 0; }
  void TearDown() override {
    // A replaced entry would otherwise reach the tests that run later. Files local to a test body
    // are destroyed before this, so their closing still meets the replaced calls.
    g_system_calls = RealSystemCalls();
    PendingError = 0;
  }
  // The error number an operation stored, which is then cleared.
  static uint16_t Taken() {
    uint16_t number = PendingError;
    PendingError = 0;
    return number;
  }
  ScopedTempDir dir_;
};

TEST_F(ByteFileTest, StateRulesOfUnboundClosedAndOpenFiles) {
  ByteFile file;
  OpenForReading(file);
  EXPECT_EQ(Taken(), 102);
  CreateForWriting(file);
  EXPECT_EQ(Taken(), 102);
  // A value that the file below does not contain, so a refused read that touched it would show.
  unsigned char byte = 7;
  ReadByte(file, byte);
  EXPECT_EQ(Taken(), 103);
  WriteByte(file, 1);
  EXPECT_EQ(Taken(), 103);
  EXPECT_FALSE(AtEnd(file));
  EXPECT_EQ(Taken(), 103);
  CloseFile(file);
  EXPECT_EQ(Taken(), 103);
  EXPECT_EQ(byte, 7) << "a failed read leaves the byte as it was";

  WriteFile(dir_.File("f"), "xy");
  BindName(file, dir_.File("f"));
  OpenForReading(file);
  ReadByte(file, byte);
  ReadByte(file, byte);
  // Both bytes are taken and the block holds none, so the answer comes from AtEndSlow, which finds
  // no further byte.
  EXPECT_TRUE(AtEnd(file));
  ReadByte(file, byte);
  EXPECT_EQ(Taken(), 100);
  EXPECT_EQ(byte, 'y');
  OpenForReading(file);  // an open file is closed and opened again at 0
  ReadByte(file, byte);
  EXPECT_EQ(byte, 'x');
  CloseFile(file);
  EXPECT_EQ(Taken(), 0);
  CloseFile(file);
  EXPECT_EQ(Taken(), 103);
}

TEST_F(ByteFileTest, WrittenBytesReachTheFileAtCloseAndAnExistingFileIsEmptied) {
  WriteFile(dir_.File("out"), std::string(100000, 'z'));
  ByteFile file;
  BindName(file, dir_.File("out"));
  CreateForWriting(file);
  // Checked before the first write, because the emptying belongs to the open and not to a
  // hand-over or the close.
  EXPECT_EQ(ReadFile(dir_.File("out")), "");
  std::string written;
  // One block and ten bytes more: the loop fills the block, and the last ten wait for CloseFile.
  // The letters repeat every 26, so i = 27 gives 'b', and lost or shifted bytes show up in the
  // comparison.
  for (size_t i = 0; i < kFileBlockSize + 10; ++i) {
    written += static_cast<char>('a' + i % 26);
    WriteByte(file, static_cast<unsigned char>(written.back()));
  }
  // Polled, since a full block can go to a writer thread and reach the file after WriteByte has
  // returned.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return ReadFile(dir_.File("out")) == written.substr(0, kFileBlockSize);
  })) << "a full block goes to the file before the close";
  CloseFile(file);
  EXPECT_EQ(Taken(), 0);
  EXPECT_EQ(ReadFile(dir_.File("out")), written);
}

TEST_F(ByteFileTest, AFileDestroyedWhileOpenLeavesItsStream) {
  {
    ByteFile file;
    BindName(file, dir_.File("gone"));
    CreateForWriting(file);
    WriteByte(file, 'x');
  }
  WriteOutStreams();  // would write the destroyed file's bytes again
  EXPECT_EQ(ReadFile(dir_.File("gone")), "x") << "its gathered bytes went out as it closed";
  EXPECT_EQ(Taken(), 0);
}

TEST_F(ByteFileTest, NoBlockForAnOutputIsError8AndNothingIsMade) {
  WriteFile(dir_.File("kept"), "data");
  // ReadyToOpen asks for the block before the name is opened, so this failure comes ahead of any
  // creating or truncating.
  g_system_calls.aligned_alloc = [](size_t, size_t) -> void* { return nullptr; };
  for (const char* name : {"new", "kept"}) {
    ByteFile file;
    BindName(file, dir_.File(name));
    CreateForWriting(file);
    EXPECT_EQ(Taken(), 8) << name;
    EXPECT_EQ(file.state, FileState::kClosed) << name;
  }
  EXPECT_EQ(access(dir_.File("new").c_str(), F_OK), -1) << "no file is made";
  EXPECT_EQ(ReadFile(dir_.File("kept")), "data") << "none is emptied";
}

// At namespace scope because the plain function below, which takes the place of fstat, cannot
// capture a test's local.
struct stat g_standard_output_status;

// The status of the standard output is g_standard_output_status; that of
// any other descriptor is the real one.
int StandardOutputStatus(int fd, struct stat* info) {
  if (fd != 1) return RealSystemCalls().fstat(fd, info);
  *info = g_standard_output_status;
  return 0;
}

TEST_F(ByteFileTest, TheStandardOutputGathersBlocksUnlessItTakesWritesAtOnce) {
  struct Case {
    const char* what;
    unsigned major;
    unsigned minor;
    bool gathers;
  };
  const Case kCases[] = {
      {"the null device", 1, 3, true},
      {"the zero device", 1, 5, false},
      {"a pseudo-terminal", 136, 3, false},
  };
  g_system_calls.fstat = StandardOutputStatus;
  for (const Case& c : kCases) {
    g_standard_output_status = {};
    g_standard_output_status.st_mode = S_IFCHR | 0666;
    g_standard_output_status.st_rdev = makedev(c.major, c.minor);
    ByteFile file;
    BindName(file, "");
    CreateForWriting(file);
    ASSERT_EQ(Taken(), 0) << c.what;
    // Asked before CloseFile, which points file.stream back at g_no_stream. The close leaves
    // descriptor 1 open for the next case.
    EXPECT_EQ(file.stream->Gathers(), c.gathers) << c.what;
    CloseFile(file);
    EXPECT_EQ(Taken(), 0) << c.what;
  }
}

off_t RefusedSeek(int, off_t, int) {
  errno = ESPIPE;
  return -1;
}

ssize_t FailingRead(int, void*, size_t) {
  errno = EIO;
  return -1;
}

TEST_F(ByteFileTest, PlatformRefusalsOfSeeksAndReads) {
  WriteFile(dir_.File("f"), "abc");
  ByteFile file;
  BindName(file, dir_.File("f"));
  // Replaced before the open, which asks for the position once and records whether the stream is
  // seekable.
  g_system_calls.lseek = RefusedSeek;
  OpenForReading(file);
  EXPECT_FALSE(AtEnd(file)) << "a position that cannot be asked is never at the end";
  EXPECT_EQ(Taken(), 0) << "seek failures are not stored";
  // AtEnd fetched nothing for an unseekable input, so ReadByte has to call this; with "abc"
  // already in the block it would succeed.
  g_system_calls.read = FailingRead;
  unsigned char byte = 0;
  ReadByte(file, byte);
  EXPECT_EQ(Taken(), 161);
  CloseFile(file);
}

TEST_F(ByteFileTest, AReadFailureMetByTheEndTestWaitsForTheReadThatNeedsTheByte) {
  WriteFile(dir_.File("f"), "abc");
  ByteFile file;
  BindName(file, dir_.File("f"));
  OpenForReading(file);
  g_system_calls.read = FailingRead;
  EXPECT_FALSE(AtEnd(file));
  EXPECT_EQ(Taken(), 0);
  unsigned char byte = 7;
  // The stream kept the error of the fetch that AtEnd made, and ReadByteSlow stores it without
  // fetching again.
  ReadByte(file, byte);
  EXPECT_EQ(Taken(), 161);
  EXPECT_EQ(byte, 7);
  CloseFile(file);
}

TEST_F(ByteFileTest, NamesAreKeptWholeUpToAnyNul) {
  std::string long_name = dir_.File(std::string(200, 'n'));
  WriteFile(long_name, "long");
  ByteFile file;
  // The length 8 counts the NUL and the seven letters; without it the string would end at the NUL
  // and nothing would be left to cut off.
  BindName(file, long_name + std::string("\0ignored", 8));
  EXPECT_EQ(file.name, long_name);
  OpenForReading(file);
  EXPECT_EQ(Taken(), 0);
  CloseFile(file);
}

TEST(ErrorNumberTest, Table) {
  ScopedTempDir dir;
  // The folder "none" is never made, while the folder of kMissingFile exists. That alone separates
  // 3 from 2 for ENOENT; without a path the answer is 2.
  const std::string kMissingFolder = dir.File("none/file");
  const std::string kMissingFile = dir.File("file");
  struct Case {
    int error;
    const char* path;
    uint16_t number;
  };
  const Case kCases[] = {
      {ENOENT, kMissingFile.c_str(), 2},
      {ENOENT, kMissingFolder.c_str(), 3},
      {ENOENT, nullptr, 2},
      {ENOTDIR, nullptr, 3},
      {EMFILE, nullptr, 4},
      {ENOMEM, nullptr, 8},
      {EACCES, nullptr, 5},
      {EISDIR, nullptr, 5},
      {EROFS, nullptr, 5},
      {EBADF, nullptr, 6},
      {ENOSPC, nullptr, 101},
      {EFBIG, nullptr, 101},
      {ENXIO, nullptr, 152},
      {EPIPE, nullptr, 160},
      {EIO, nullptr, 161},
      {EINVAL, nullptr, 162},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ErrorNumberOf(c.error, c.path), c.number)
        << "errno " << c.error << " path " << (c.path ? c.path : "none");
  }
}

}  // namespace
}  // namespace frame

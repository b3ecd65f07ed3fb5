/*
 * Reads real files through mapped windows and compares the bytes with what was written, also when
 * the file grows or is cut short on the way. One helper goes through the whole hand-over: block,
 * windows, block again. Other tests check which files OpenWindow accepts and that the SIGBUS
 * disposition comes back. PendingError is shared by the whole process, so the fixture clears it
 * around each test.
 */
#include "frame/mapped_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "frame/process.h"
#include "frame/sys_calls.h"
#include "tests/test_support.h"
#include "tests/window_mappings.h"

namespace frame {
namespace {

using testing_support::ScopedTempDir;
using testing_support::WindowMappings;
using testing_support::WriteFile;

constexpr size_t kMiB = size_t{1} << 20;

class MappedWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { PendingError = 0; }
  void TearDown() override { PendingError = 0; }

  // Reads `file` as the tools do: the first block through the read path,
  // then pieces of windows, each copied out guarded and kept only when the
  // file still held it, and the rest through the read path again from where
  // a faulting piece began. `grow` runs once the windows are used up.
  static std::string ReadAsTheToolsDo(ByteFile& file, const std::string& grow = "",
                                      const std::string& path = "") {
    std::string read;
    unsigned char byte = 0;
    // Takes one byte and then all that the block still holds, leaving it empty, as OpenWindow
    // demands.
    auto read_block = [&] {
      if (AtEnd(file)) return false;
      ReadByte(file, byte);
      read += static_cast<char>(byte);
      std::span<const unsigned char> held = HeldBytes(file);
      read.append(held.begin(), held.end());
      TakeHeld(file, held.size());
      return true;
    };
    if (!read_block()) return read;
    MappedWindow window;
    EXPECT_TRUE(OpenWindow(window, file));
    // Sized before the guarded copy, which a fault may leave by a jump and which so must not
    // allocate.
    std::string piece(kMiB, '\0');
    for (;;) {
      std::span<const unsigned char> bytes = WindowBytes(window, kMiB);
      if (bytes.empty()) break;
      auto copy = [&] { std::memcpy(piece.data(), bytes.data(), bytes.size()); };
      // StillHeld is asked only after a copy without a fault. Either failure leaves before
      // TakeWindowBytes, so window.next stays at the start of the piece and CloseWindow sends the
      // read path back there.
      if (!RunGuarded(copy) || !StillHeld(window, window.next + bytes.size())) break;
      read.append(piece, 0, bytes.size());
      TakeWindowBytes(window, bytes.size());
    }
    if (!grow.empty()) {
      int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(write(fd, grow.data(), grow.size()), static_cast<ssize_t>(grow.size()));
      close(fd);
    }
    CloseWindow(window);
    while (read_block()) {
    }
    EXPECT_EQ(PendingError, 0);
    return read;
  }

  ScopedTempDir dir_;
  WindowMappings mappings_;
};

std::string RandomBytes(size_t size) {
  // The same seed each time makes failures repeatable; random content also differs from the zeros
  // that a cut page shows.
  std::mt19937 random(3);
  return testing_support::RandomBytes(random, size);
}

TEST_F(MappedWindowTest, ReadsAFileOfManyWindowsWithOneWindowMappedAtATime) {
  const std::string content = RandomBytes(3 * kWindowSize + 12345);
  WriteFile(dir_.File("in"), content);
  ByteFile file;
  BindName(file, dir_.File("in"));
  OpenForReading(file);
  EXPECT_EQ(ReadAsTheToolsDo(file, "grown", dir_.File("in")), content + "grown")
      << "a file that grows is read to its new end";
  // Without this, a run that never mapped a window would pass the two checks below.
  EXPECT_GT(mappings_.most_live(), 0u);
  EXPECT_LE(mappings_.most_live(), kWindowSize);
  EXPECT_EQ(mappings_.live(), 0u);
}

TEST_F(MappedWindowTest, AFileCutUnderItsWindowIsReadToItsCut) {
  const std::string content = RandomBytes(3 * kWindowSize);
  struct Case {
    const char* what;
    off_t cut_from;  // the first window reaching past this is followed by the cut
    off_t cut_to;
  };
  const off_t kWindow = static_cast<off_t>(kWindowSize);
  const off_t kPage = sysconf(_SC_PAGESIZE);
  // In the second row the cut falls 50 bytes before the end of the second window's first piece.
  // The copy meets zeros and no fault; StillHeld finds the cut by touching the page after the
  // piece. In the first row that piece is whole and the next one faults.
  const Case kCases[] = {
      {"amid a page of a later piece", kWindow, kWindow + 5 * kMiB / 4 + 100},
      {"amid the last page of a piece", kWindow, kWindow + static_cast<off_t>(kMiB) - 50},
      {"at a page's start", kWindow, kWindow + 3 * kPage},
      {"at the window's start", kWindow + 1, kWindow},
      {"to nothing", 0, 0},
      {"amid the first window", 0, static_cast<off_t>(kMiB) + 7},
  };
  for (const Case& c : kCases) {
    WriteFile(dir_.File("in"), content);
    mappings_.CutAfterMapping(dir_.File("in"), c.cut_from, c.cut_to);
    ByteFile file;
    BindName(file, dir_.File("in"));
    OpenForReading(file);
    std::string read = ReadAsTheToolsDo(file);
    EXPECT_TRUE(mappings_.cut()) << c.what << ": never cut";
    // The first block was read before any window was mapped, so even a cut to nothing leaves its
    // bytes in the result.
    size_t kept = std::max(static_cast<size_t>(c.cut_to), kFileBlockSize);
    EXPECT_EQ(read.size(), kept) << c.what;
    EXPECT_TRUE(read == content.substr(0, kept)) << c.what;
  }
}

TEST_F(MappedWindowTest, OnlyRegularFilesReadByOneFileOnly) {
  WriteFile(dir_.File("in"), RandomBytes(2 * kFileBlockSize));
  // The write end stays open through the loop, so opening the pipe by its /proc name does not wait
  // for a writer.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(write(pipe_ends[1], "x", 1), 1);
  struct Case {
    const char* what;
    std::string name;
    bool first_byte_read;
    bool windows;
  };
  const Case kCases[] = {
      {"a regular file", dir_.File("in"), false, true},
      {"a regular file whose block holds bytes", dir_.File("in"), true, false},
      {"a character device", "/dev/zero", false, false},
      {"a pipe", "/proc/self/fd/" + std::to_string(pipe_ends[0]), false, false},
  };
  for (const Case& c : kCases) {
    ByteFile file;
    BindName(file, c.name);
    OpenForReading(file);
    ASSERT_EQ(PendingError, 0) << c.what;
    unsigned char byte;
    if (c.first_byte_read) ReadByte(file, byte);
    MappedWindow window;
    EXPECT_EQ(OpenWindow(window, file), c.windows) << c.what;
    CloseWindow(window);
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

TEST_F(MappedWindowTest, TheFaultHandlerIsPutBackWithTheOtherDispositions) {
  WriteFile(dir_.File("in"), "abc");
  // A SIGBUS handler left from an earlier window would otherwise be recorded as the disposition to
  // come back to.
  PutBackProcess();  // what other tests replaced
  SignalAction before;
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
  ByteFile file;
  BindName(file, dir_.File("in"));
  OpenForReading(file);
  MappedWindow window;
  ASSERT_TRUE(OpenWindow(window, file));
  SignalAction during;
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &during), 0);
  EXPECT_NE(during.sa_handler, before.sa_handler);
  auto outside = [] {};
  EXPECT_TRUE(RunGuarded(outside));
  CloseWindow(window);
  // CloseWindow leaves the handler installed; this call puts back SIGBUS, which is not among the
  // signals kept to the end.
  PutBackProcess();
  SignalAction after;
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace frame

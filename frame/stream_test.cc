/*
 * Checks what a stream does with gathered bytes whose write stops partway, by an end request or by
 * a failure. The fixture swaps the write entry of g_system_calls and installs an interrupt policy.
 * Both read file-level state that the tests set, and TearDown restores the real calls.
 */
#include "frame/stream.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "frame/aligned_block.h"
#include "frame/pending_error.h"
#include "frame/sys_calls.h"

namespace frame {
namespace {

constexpr int kFd = 40;  // no real descriptor: every call goes to the fakes
std::string g_written;
size_t g_room = 0;  // bytes the reader takes before it pauses
bool g_terminated = false;

// A pipe whose reader pauses after g_room bytes: the next write waits until
// a terminate signal interrupts it.
ssize_t PausingWrite(int, const void* buffer, size_t count) {
  // The flag must be set before EINTR is returned: the write loop repeats an interrupted call
  // until the policy, which reads this flag, gives it up.
  if (g_room == 0) {
    g_terminated = true;
    errno = EINTR;
    return -1;
  }
  size_t taken = std::min(count, g_room);
  g_written.append(static_cast<const char*>(buffer), taken);
  g_room -= taken;
  return static_cast<ssize_t>(taken);
}

bool GiveUpOnceTerminated(Transfer, CallState) { return g_terminated; }

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_written.clear();
    g_terminated = false;
    PendingError = 0;
    g_system_calls.write = PausingWrite;
    SetInterruptPolicy(GiveUpOnceTerminated);
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    SetInterruptPolicy(nullptr);
    PendingError = 0;
  }
  // A writing stream on kFd that gathered `text`.
  static Stream& StreamThatGathered(const std::string& text) {
    Stream& stream = *StreamOf(kFd);
    AlignedBlock block;
    block.Allocate(kFileBlockSize);
    stream.Join(block, Transfer::kWriting, Gathering::kIntoBlocks);
    // `text` must fit in the block: the copy comes before AddGathered asserts the count.
    std::memcpy(stream.FreeRoom().data(), text.data(), text.size());
    stream.AddGathered(text.size());
    return stream;
  }
};

TEST_F(StreamTest, AWriteThatATerminateSignalGivesUpKeepsItsTailForTheEnding) {
  const std::string kText(1000, 'a');
  Stream& stream = StreamThatGathered(kText + "b");
  // Of the 1001 bytes gathered, 300 go out and 701 stay behind the written mark.
  g_room = 300;
  Written written = stream.SendThrough("console", 7, Failures::kReported);
  EXPECT_EQ(written.error, EINTR);
  EXPECT_EQ(written.taken, 0u) << "the caller's bytes wait behind the gathered ones";
  EXPECT_EQ(PendingError, 0) << "a terminate signal is no failure";
  ASSERT_TRUE(stream.HasUnwritten());
  stream.Leave(Transfer::kWriting);
  EXPECT_EQ(StreamOf(kFd), &stream) << "kept while it has bytes unwritten";

  // While the flag is set the policy gives up every wait, so it is cleared for the ending to write
  // the remaining 701 bytes.
  g_terminated = false;
  g_room = 100000;
  WriteOutStreams();
  EXPECT_EQ(g_written, kText + "b") << "every byte gathered, in order";
  EXPECT_FALSE(stream.HasUnwritten());
}

TEST_F(StreamTest, AFailedWriteDropsTheGatheredBytesAndStoresItsNumber) {
  Stream& stream = StreamThatGathered("gathered");
  g_system_calls.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  Written written = stream.SendThrough("x", 1, Failures::kReported);
  // ErrorNumberOf turns ENOSPC into 101.
  EXPECT_EQ(PendingError, 101);
  EXPECT_NE(written.error, 0);
  EXPECT_FALSE(stream.HasUnwritten());
  stream.Leave(Transfer::kWriting);
}

}  // namespace
}  // namespace frame

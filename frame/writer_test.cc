#include "frame/writer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "frame/aligned_block.h"
#include "frame/check_reasons.h"
#include "frame/pending_error.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"
#include "tests/piece_seams.h"
#include "tests/writer_fixture.h"

namespace frame {
namespace {

TEST_F(WriterTest, BlocksReachTheFileInOrderAndCloseWaitsForThem) {
  Stream& stream = Joined();
  for (char byte : {'a', 'b', 'c', 'd', 'e'}) PassFull(stream, byte);
  EXPECT_TRUE(stream.HasWriterThread());
  std::memcpy(stream.FreeRoom().data(), "end", 3);
  stream.AddGathered(3);
  stream.SendThrough(nullptr, 0, Failures::kReported);
  EXPECT_EQ(PendingError, 0);
  std::string expected;
  for (char byte : {'a', 'b', 'c', 'd', 'e'}) expected += std::string(kFileBlockSize, byte);
  EXPECT_TRUE(Content() == expected + "end") << Content().size();
  stream.Leave(Transfer::kWriting);
  EXPECT_FALSE(stream.HasWriterThread()) << "the thread ends with the stream";
}

// The writer's first write waits until the tool asks for its next block's
// memory, then fails; that allocation waits until the writer has recorded
// the failure. So the failure lands while the tool hands its second block
// over.
std::atomic<bool> g_allocation_waits{false};
std::atomic<bool> g_allocation_asked{false};
void* AllocatedOnceTheWriterFailed(size_t alignment, size_t size) {
  if (g_allocation_waits.exchange(false)) {
    g_allocation_asked = true;
    while ((g_checks_due & kWriterFailed) == 0) usleep(100);
  }
  return RealSystemCalls().aligned_alloc(alignment, size);
}
ssize_t FirstWriteFailsAtTheNextHandOver(int fd, const void* buffer, size_t count) {
  if (g_blocks_written++ == 0) {
    while (!g_allocation_asked) usleep(100);
    errno = EIO;
    return -1;
  }
  return RealSystemCalls().write(fd, buffer, count);
}

TEST_F(WriterTest, AFailureAmidTheNextHandOverWritesNothingMore) {
  g_allocation_waits = false;
  g_allocation_asked = false;
  g_system_calls.write = FirstWriteFailsAtTheNextHandOver;
  g_system_calls.aligned_alloc = AllocatedOnceTheWriterFailed;
  Stream& stream = Joined();
  PassFull(stream, 'a');
  g_allocation_waits = true;
  PassFull(stream, 'b');
  stream.SendThrough(nullptr, 0, Failures::kReported);
  EXPECT_EQ(PendingError, ErrorNumberOf(EIO));
  // Left queued, the failed block would go out yet; gone, it went out.
  EXPECT_FALSE(stream.HasUnwritten()) << "a block queued after the failure";
  EXPECT_EQ(Content().size(), 0u) << "the plain path's first write failed: nothing went out";
  stream.Leave(Transfer::kWriting);
}

// The writers refused: by the processors, when the tool may use one only,
// or by the thread that cannot be had.
int g_writers_refused = 0;
int OneProcessor(pid_t, size_t, cpu_set_t* processors) {
  ++g_writers_refused;
  CPU_ZERO(processors);
  CPU_SET(0, processors);
  return 0;
}
int CountedNoThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  ++g_writers_refused;
  return EAGAIN;
}

TEST_F(WriterTest, WithoutAThreadEachBlockIsWrittenAsItIsHandedOn) {
  // No thread can be had, or one would only take turns with the tool.
  for (bool one_processor : {false, true}) {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    g_writers_refused = 0;
    g_system_calls = RealSystemCalls();
    if (one_processor) {
      g_system_calls.sched_getaffinity = OneProcessor;
    } else {
      g_system_calls.sched_getaffinity = testing_support::FiveProcessors;
      g_system_calls.pthread_create = CountedNoThread;
    }
    Stream& stream = Joined();
    PassFull(stream, 'a');
    PassFull(stream, 'b');
    EXPECT_FALSE(stream.HasWriterThread()) << "one processor " << one_processor;
    EXPECT_EQ(g_writers_refused, 1) << "one processor " << one_processor << ": asked again";
    EXPECT_TRUE(Content() == std::string(kFileBlockSize, 'a') + std::string(kFileBlockSize, 'b'));
    stream.Leave(Transfer::kWriting);
  }
}

}  // namespace
}  // namespace frame

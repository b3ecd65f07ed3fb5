#include "frame/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/check_reasons.h"
#include "frame/ending.h"
#include "frame/pending_error.h"
#include "frame/check_reasons.h"
#include "frame/process_setup.h"
#include "frame/signals.h"
#include "frame/sys_calls.h"
#include "tests/piece_seams.h"
#include "tests/test_support.h"

namespace frame {
namespace {

constexpr int kFd = 40;  // no real descriptor: every call goes to the fakes
std::string g_written;
size_t g_room = 0;  // bytes the reader takes before it pauses
bool g_stopped = false;

// A pipe whose reader pauses after g_room bytes: the next write waits until
// a stop interrupts it.
ssize_t PausingWrite(int, const void* buffer, size_t count) {
  if (g_room == 0) {
    g_stopped = true;
    errno = EINTR;
    return -1;
  }
  size_t taken = std::min(count, g_room);
  g_written.append(static_cast<const char*>(buffer), taken);
  g_room -= taken;
  return static_cast<ssize_t>(taken);
}

bool GiveUpOnceStopped(Transfer, CallState) { return g_stopped; }

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_written.clear();
    g_stopped = false;
    PendingError = 0;
    g_system_calls.write = PausingWrite;
    SetInterruptPolicy(GiveUpOnceStopped);
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    SetInterruptPolicy(nullptr);
    PendingError = 0;
  }
  // A writing stream on kFd that gathered `text`.
  static Stream& Gathering(const std::string& text) {
    Stream& stream = *StreamOf(kFd);
    AlignedBlock block;
    block.Allocate(kFileBlockSize);
    stream.Join(block, false, true);
    std::memcpy(stream.FreeRoom().data(), text.data(), text.size());
    stream.AddGathered(text.size());
    return stream;
  }
};

TEST_F(StreamTest, AWriteThatAStopGivesUpKeepsItsTailForTheEnding) {
  const std::string kText(1000, 'a');
  Stream& stream = Gathering(kText + "b");
  g_room = 300;
  Written written = stream.SendThrough("console", 7, true);
  EXPECT_EQ(written.error, EINTR);
  EXPECT_EQ(written.taken, 0u) << "the caller's bytes wait behind the gathered ones";
  EXPECT_EQ(PendingError, 0) << "a stop is no failure";
  ASSERT_TRUE(stream.HasUnwritten());
  stream.Leave(false);
  EXPECT_EQ(StreamOf(kFd), &stream) << "kept while it has bytes unwritten";

  g_stopped = false;
  g_room = 100000;
  WriteOutStreams();
  EXPECT_EQ(g_written, kText + "b") << "every byte gathered, in order";
  EXPECT_FALSE(stream.HasUnwritten());
}

TEST_F(StreamTest, AFailedWriteDropsTheHeldBytesAndStoresItsNumber) {
  Stream& stream = Gathering("held");
  g_system_calls.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  Written written = stream.SendThrough("x", 1, true);
  EXPECT_EQ(PendingError, 101);
  EXPECT_NE(written.error, 0);
  EXPECT_FALSE(stream.HasUnwritten());
  stream.Leave(false);
}

// Writes of the writer thread go to a real file; the second block finds the
// medium full after 100 bytes.
std::atomic<int> g_blocks_written{0};
ssize_t FullAtTheSecondBlock(int fd, const void* buffer, size_t count) {
  int block = g_blocks_written++;
  if (block == 1) return RealSystemCalls().write(fd, buffer, std::min<size_t>(count, 100));
  if (block > 1) return 0;
  return RealSystemCalls().write(fd, buffer, count);
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = testing_support::NamelessFile();
    ASSERT_GE(fd_, 0);
    g_blocks_written = 0;
    PendingError = 0;
    // A reason an earlier test left set would end a wait for this test's own.
    g_checks_due = 0;
    // Processors enough for a writer on a machine of any size.
    g_system_calls.sched_getaffinity = testing_support::FiveProcessors;
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    PendingError = 0;
    close(fd_);
  }
  // Fills the stream's block with `byte` and hands it on.
  static void PassFull(Stream& stream, char byte) {
    std::span<unsigned char> room = stream.FreeRoom();
    std::memset(room.data(), byte, room.size());
    stream.AddGathered(room.size());
    stream.PassBlock();
  }
  std::string Content() { return testing_support::ContentOf(fd_); }
  Stream& Joined() {
    Stream& stream = *StreamOf(fd_);
    AlignedBlock block;
    block.Allocate(kFileBlockSize);
    stream.Join(block, false, true);
    return stream;
  }
  int fd_ = -1;
};

TEST_F(WriterTest, BlocksReachTheFileInOrderAndCloseWaitsForThem) {
  Stream& stream = Joined();
  for (char byte : {'a', 'b', 'c', 'd', 'e'}) PassFull(stream, byte);
  EXPECT_TRUE(stream.HasWriterThread());
  std::memcpy(stream.FreeRoom().data(), "end", 3);
  stream.AddGathered(3);
  stream.SendThrough(nullptr, 0, true);
  EXPECT_EQ(PendingError, 0);
  std::string expected;
  for (char byte : {'a', 'b', 'c', 'd', 'e'}) expected += std::string(kFileBlockSize, byte);
  EXPECT_TRUE(Content() == expected + "end") << Content().size();
  stream.Leave(false);
  EXPECT_FALSE(stream.HasWriterThread()) << "the thread ends with the stream";
}

TEST_F(WriterTest, AFailedBlockIsReportedWithTheCheckAfterItsHandOverAndTheRestIsDropped) {
  g_system_calls.write = FullAtTheSecondBlock;
  Stream& stream = Joined();
  PassFull(stream, 'a');
  GiveSite({"first.cc", 1});
  PassFull(stream, 'b');
  GiveSite({"second.cc", 2});
  PassFull(stream, 'c');  // found failed here or at the close: never written
  stream.SendThrough(nullptr, 0, true);
  EXPECT_EQ(PendingError, 101);
  CallSite site = FailureSite({"here.cc", 3});
  EXPECT_STREQ(site.file, "second.cc") << "the check after the failed block's hand-over";
  EXPECT_EQ(site.line, 2u);
  EXPECT_TRUE(Content() == std::string(kFileBlockSize, 'a') + std::string(100, 'b'));
  EXPECT_FALSE(stream.HasUnwritten());
  stream.Leave(false);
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

// The failure report that a failure stop at `site` writes.
std::string ReportAt(int error_number, const CallSite& site) {
  FailureLocation location = LocationOf(site);
  char report[64];
  std::snprintf(report, sizeof report, "Runtime error %03d at %04X:%04X\\.", error_number,
                location.file, location.line);
  return report;
}

TEST_F(WriterTest, AFailureOfTheThirdQueuedBlockStopsTheToolAtTheCheckAfterItsHandOver) {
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

// The writer's first write waits until the tool asks for its next block's
// memory, then fails; that allocation waits until the writer has recorded
// the failure. So the failure lands while the tool hands its second block
// over.
std::atomic<bool> g_allocation_held{false};
std::atomic<bool> g_allocation_asked{false};
void* AllocatedOnceTheWriterFailed(size_t alignment, size_t size) {
  if (g_allocation_held.exchange(false)) {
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
  g_allocation_held = false;
  g_allocation_asked = false;
  g_system_calls.write = FirstWriteFailsAtTheNextHandOver;
  g_system_calls.aligned_alloc = AllocatedOnceTheWriterFailed;
  Stream& stream = Joined();
  PassFull(stream, 'a');
  g_allocation_held = true;
  PassFull(stream, 'b');
  stream.SendThrough(nullptr, 0, true);
  EXPECT_EQ(PendingError, ErrorNumberOf(EIO));
  // Left queued, the failed block would go out yet; gone, it went out.
  EXPECT_FALSE(stream.HasUnwritten()) << "a block queued after the failure";
  EXPECT_EQ(Content().size(), 0u) << "the plain path's first write failed: nothing went out";
  stream.Leave(false);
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
  reading.Join(input_block, true, false);
  reading.SetTellsEnd(true);
  g_writes_let_go = false;
  g_blocks_fd = fd_;
  g_failing_block = 1;
  g_system_calls.write = FullAtTheFailingBlockOnceLetGo;
  Stream& stream = Joined();
  const CallSite kChecks[] = {{"first.cc", 1}, {"second.cc", 2}, {"third.cc", 3}};
  for (int block = 0; block < 3; ++block) {
    PassFull(stream, static_cast<char>('a' + block));
    ASSERT_EQ(lseek(input, 1000 * (block + 1), SEEK_SET), 1000 * (block + 1));
    GiveSite(kChecks[block]);
  }
  g_writes_let_go = true;
  stream.SendThrough(nullptr, 0, true);
  EXPECT_EQ(PendingError, 101);
  CallSite site = FailureSite({"here.cc", 4});
  EXPECT_STREQ(site.file, "second.cc");
  EXPECT_EQ(lseek(input, 0, SEEK_CUR), 2000) << "where the input stood at the second check";
  EXPECT_TRUE(Content() == std::string(kFileBlockSize, 'a') + std::string(100, 'b'));
  stream.Leave(false);
  reading.Leave(true);
  close(input);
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
    stream.Leave(false);
  }
}

// A stop signal that lands after the tool has asked whether to give its
// wait up and just before the wait begins still ends the wait: for each wait
// on a descriptor, with nobody at the other end.
void StopJustBeforeTheWait() {
  TakeProcess();  // the stop handlers
  SetInterruptPolicy(GiveUpCall);
  g_system_calls.ppoll = [](pollfd* fds, nfds_t count, const timespec* timeout,
                            const sigset_t* mask) {
    raise(SIGTERM);
    return RealSystemCalls().ppoll(fds, count, timeout, mask);
  };
}

// Runs `wait` in a child, then CheckIo; the child's status, or -1 when it
// still waits after ten seconds (it is killed then).
int StatusAfter(void (*wait)(int ends[2])) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    StopJustBeforeTheWait();
    wait(ends);
    CheckIo();
    _exit(0);
  }
  close(ends[0]);
  close(ends[1]);
  int status = 0;
  const bool ended =
      testing_support::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OneWaitTest, AStopJustBeforeEachWaitEndsIt) {
  struct Case {
    const char* what;
    void (*wait)(int ends[2]);
  };
  const Case kCases[] = {
      {"for input",
       [](int ends[2]) {
         Stream& input = *StreamOf(ends[0]);
         AlignedBlock block;
         block.Allocate(kFileBlockSize);
         input.Join(block, true, false);
         input.SetTellsEnd(false);
         input.FetchBlock();
       }},
      {"for room in an output",
       [](int ends[2]) {
         const std::string kFill(1 << 20, 'f');
         fcntl(ends[1], F_SETFL, O_NONBLOCK);
         while (write(ends[1], kFill.data(), kFill.size()) > 0) {
         }
         fcntl(ends[1], F_SETFL, 0);
         Stream& output = *StreamOf(ends[1]);
         AlignedBlock block;
         block.Allocate(kFileBlockSize);
         output.Join(block, false, false);
         output.SendThrough("x", 1, true);
       }},
      {"for a writer's room",
       [](int ends[2]) {
         g_system_calls.sched_getaffinity = testing_support::FiveProcessors;
         Stream& output = *StreamOf(ends[1]);
         AlignedBlock block;
         block.Allocate(kFileBlockSize);
         output.Join(block, false, true);
         // The writer takes the first block into the pipe and waits; three
         // more fill its ring, and the fifth waits for room.
         for (int passed = 0; passed < 5 && StopRecorded() == kNoStop; ++passed) {
           std::span<unsigned char> room = output.FreeRoom();
           std::memset(room.data(), 'w', room.size());
           output.AddGathered(room.size());
           output.PassBlock();
         }
       }},
  };
  for (const Case& c : kCases) EXPECT_EQ(StatusAfter(c.wait), 255) << c.what;
}

}  // namespace
}  // namespace frame

#include "frame/ahead_pieces.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "frame/process.h"
#include "frame/sys_calls.h"
#include "tests/test_support.h"
#include "tests/window_mappings.h"

namespace frame {
namespace {

using testing_support::ScopedTempDir;
using testing_support::WaitUntil;
using testing_support::WriteFile;

// What the helpers saw of a piece, kept as its result.
struct Seen {
  int64_t first_offset;  // of the first byte given, from the piece's first byte
  uint64_t first_hash;
  size_t first_size;
  uint64_t second_hash;
  size_t second_size;
  pid_t worker;  // the thread that worked it out
};

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

uint64_t Hash(std::span<const unsigned char> bytes) {
  uint64_t hash = 1469598103934665603u;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211u;
  return hash;
}

std::atomic<int> g_worked{0};
std::mutex g_worked_lock;
std::set<uint64_t> g_worked_hashes;

void Note(const AheadBytes& bytes, void* result, const void*) {
  Seen seen = {-static_cast<int64_t>(bytes.lead), Hash(bytes.first), bytes.first.size(),
               Hash(bytes.second), bytes.second.size(), ThreadId()};
  std::memcpy(result, &seen, sizeof seen);
  {
    std::lock_guard<std::mutex> held(g_worked_lock);
    g_worked_hashes.insert(seen.first_hash);
  }
  ++g_worked;
}

// The bytes from `lead` before the piece at `offset` to its end, as far as
// `data` reaches.
std::span<const unsigned char> PieceOf(const std::string& data, int64_t offset, size_t lead) {
  const auto begin = static_cast<size_t>(offset) - lead;
  if (begin >= data.size()) return {};
  const size_t size = std::min(data.size() - begin, lead + kAheadPieceSize);
  return {reinterpret_cast<const unsigned char*>(data.data()) + begin, size};
}

class AheadPiecesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_system_calls.sched_getaffinity = testing_support::FiveProcessors;
    g_worked = 0;
    g_worked_hashes.clear();
    std::mt19937 random(5);
    for (char& byte : first_) byte = static_cast<char>(random());
    second_ = first_.substr(0, first_.size() - kAheadPieceSize - 999);
    WriteFile(dir_.File("a"), first_);
    WriteFile(dir_.File("b"), second_);
    first_fd_ = open(dir_.File("a").c_str(), O_RDONLY);
    second_fd_ = open(dir_.File("b").c_str(), O_RDONLY);
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    close(first_fd_);
    close(second_fd_);
  }

  // What the helpers saw of the piece at `offset`: false without a result.
  static bool TakeSeen(AheadPieces& pieces, int64_t offset, Seen& seen) {
    const void* result = AheadResult(pieces, offset);
    if (result != nullptr) std::memcpy(&seen, result, sizeof seen);
    return result != nullptr;
  }

  // Ten pieces after the start and part of one more; the second file ends a
  // piece and some bytes earlier.
  static constexpr int64_t kStart = 1000;
  static constexpr int kPieces = 11;
  ScopedTempDir dir_;
  std::string first_ = std::string(kStart + 10 * kAheadPieceSize + 4321, '\0');
  std::string second_;
  int first_fd_ = -1;
  int second_fd_ = -1;
};

TEST_F(AheadPiecesTest, EachResultIsWorkedOutFromThatPiecesBytesAsFarAsEachFileReaches) {
  AheadPieces* pieces = StartAheadPieces({first_fd_, second_fd_, kStart, 3, Note, nullptr});
  ASSERT_NE(pieces, nullptr);
  // The helpers stop after the piece in which a file ends.
  ASSERT_TRUE(WaitUntil([] { return g_worked >= kPieces - 1; }));
  for (int piece = 0; piece < kPieces - 1; ++piece) {
    const int64_t offset = kStart + piece * static_cast<int64_t>(kAheadPieceSize);
    Seen seen;
    ASSERT_TRUE(TakeSeen(*pieces, offset, seen)) << "piece " << piece;
    EXPECT_EQ(seen.first_offset, -3);
    EXPECT_EQ(seen.first_size, PieceOf(first_, offset, 3).size()) << "piece " << piece;
    EXPECT_EQ(seen.first_hash, Hash(PieceOf(first_, offset, 3))) << "piece " << piece;
    EXPECT_EQ(seen.second_size, PieceOf(second_, offset, 3).size()) << "piece " << piece;
    EXPECT_EQ(seen.second_hash, Hash(PieceOf(second_, offset, 3))) << "piece " << piece;
  }
  StopAheadPieces(pieces);
}

TEST_F(AheadPiecesTest, APieceTheToolTakesFirstIsNeverWorkedOnByAHelper) {
  // The helpers wait for their buffers, before they take any piece, until
  // the tool has taken piece 0.
  static std::atomic<bool> g_taken;
  g_taken = false;
  g_system_calls.aligned_alloc = [](size_t alignment, size_t size) {
    while (!g_taken) usleep(100);
    return RealSystemCalls().aligned_alloc(alignment, size);
  };
  AheadPieces* pieces = StartAheadPieces({first_fd_, -1, kStart, 0, Note, nullptr});
  ASSERT_NE(pieces, nullptr);
  const void* result = AheadResult(*pieces, kStart);
  g_taken = true;
  EXPECT_EQ(result, nullptr) << "the tool does the piece itself";
  ASSERT_TRUE(WaitUntil([] { return g_worked >= 2; }));
  EXPECT_NE(AheadResult(*pieces, kStart + 2 * static_cast<int64_t>(kAheadPieceSize)), nullptr);
  StopAheadPieces(pieces);
  std::lock_guard<std::mutex> held(g_worked_lock);
  EXPECT_EQ(g_worked_hashes.count(Hash(PieceOf(first_, kStart, 0))), 0u);
}

TEST_F(AheadPiecesTest, WhileItWaitsTheToolWorksOnThePiecesThatNoHelperHasTaken) {
  // Every helper holds its first piece in the read until the tool has no
  // piece left to take and waits in a poll.
  static pid_t g_tool;
  static std::atomic<bool> g_released;
  static std::atomic<int> g_helpers_reading;
  g_tool = ThreadId();
  g_released = false;
  g_helpers_reading = 0;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    if (ThreadId() != g_tool) ++g_helpers_reading;
    while (ThreadId() != g_tool && !g_released) usleep(100);
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  std::thread releaser([] {
    EXPECT_TRUE(WaitUntil([] { return testing_support::SleepsInCall(g_tool, SYS_poll); }));
    g_released = true;
  });
  AheadPieces* pieces = StartAheadPieces({first_fd_, -1, kStart, 0, Note, nullptr});
  ASSERT_NE(pieces, nullptr);
  // A helper reads: piece 0, the first one taken, is a helper's.
  ASSERT_TRUE(WaitUntil([] { return g_helpers_reading > 0; }));
  int by_tool = 0;
  for (int piece = 0; piece < kPieces - 1; ++piece) {
    const int64_t offset = kStart + piece * static_cast<int64_t>(kAheadPieceSize);
    Seen seen;
    ASSERT_TRUE(TakeSeen(*pieces, offset, seen)) << "piece " << piece;
    EXPECT_EQ(seen.first_hash, Hash(PieceOf(first_, offset, 0))) << "piece " << piece;
    if (seen.worker == g_tool) ++by_tool;
  }
  releaser.join();
  StopAheadPieces(pieces);
  // Up to four helpers hold a piece each.
  EXPECT_GE(by_tool, kPieces - 1 - 4);
}

TEST_F(AheadPiecesTest, AStopCutsShortAReadOfThePieceTheToolTookInsteadOfWaiting) {
  // The helpers read once the tool's own read was interrupted by a stop.
  static pid_t g_tool;
  static std::atomic<int> g_tool_reads;
  static std::atomic<int> g_helpers_reading;
  g_tool = ThreadId();
  g_tool_reads = g_helpers_reading = 0;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    if (ThreadId() == g_tool && ++g_tool_reads == 1) {
      RecordStopKind(kStopSignal);
      errno = EINTR;
      return -1;
    }
    if (ThreadId() != g_tool) ++g_helpers_reading;
    while (ThreadId() != g_tool && g_tool_reads == 0) usleep(100);
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  AheadPieces* pieces = StartAheadPieces({first_fd_, -1, kStart, 0, Note, nullptr});
  ASSERT_NE(pieces, nullptr);
  ASSERT_TRUE(WaitUntil([] { return g_helpers_reading > 0; }));
  Seen seen;
  const bool taken = TakeSeen(*pieces, kStart, seen);
  g_process.stop = kNoStop;
  StopAheadPieces(pieces);
  EXPECT_TRUE(taken) << "the helper's piece";
  EXPECT_EQ(g_tool_reads, 1) << "the interrupted read is not made again";
}

TEST_F(AheadPiecesTest, ASignalWhileTheToolWaitsForAHelperDoesNotLeaveThePieceToIt) {
  // The helper of piece 0 holds it until the tool has been interrupted in
  // its wait; a result that came late would land in the slot of a piece
  // further on, which the tool may be reading by then.
  static std::atomic<bool> g_held;
  static std::atomic<bool> g_interrupted;
  g_held = g_interrupted = false;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    if (offset == kStart) g_held = true;
    while (offset == kStart && !g_interrupted) usleep(100);
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  struct sigaction quiet = {};
  quiet.sa_handler = [](int) {};
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
  const pid_t tool = ThreadId();
  const pthread_t tool_thread = pthread_self();
  std::thread interrupter([&] {
    EXPECT_TRUE(WaitUntil([&] { return testing_support::SleepsInCall(tool, SYS_poll); }));
    pthread_kill(tool_thread, SIGUSR1);
    g_interrupted = true;
  });
  AheadPieces* pieces = StartAheadPieces({first_fd_, -1, kStart, 0, Note, nullptr});
  ASSERT_NE(pieces, nullptr);
  ASSERT_TRUE(WaitUntil([] { return g_held.load(); }));
  Seen seen;
  const bool taken = TakeSeen(*pieces, kStart, seen);
  interrupter.join();
  sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(taken) << "the tool waits for the helper that has the piece";
  EXPECT_EQ(seen.first_hash, Hash(PieceOf(first_, kStart, 0)));
  StopAheadPieces(pieces);
}

TEST_F(AheadPiecesTest, AFailedReadGivesTheWorkNoBytesOfThatFile) {
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    if (offset == kStart + static_cast<off_t>(kAheadPieceSize)) {
      errno = EIO;
      return -1;
    }
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  AheadPieces* pieces = StartAheadPieces({first_fd_, second_fd_, kStart, 0, Note, nullptr});
  ASSERT_NE(pieces, nullptr);
  ASSERT_TRUE(WaitUntil([] { return g_worked >= 2; }));
  Seen seen;
  ASSERT_TRUE(TakeSeen(*pieces, kStart + static_cast<int64_t>(kAheadPieceSize), seen));
  EXPECT_EQ(seen.first_size, 0u);
  EXPECT_EQ(seen.second_size, 0u);
  StopAheadPieces(pieces);
}

TEST_F(AheadPiecesTest, StopsHelpersThatWaitForRoomAndStartsNoneWithoutAProcessorOrThreadToSpare) {
  // Far more pieces than slots: the helpers wait for the tool to move on.
  WriteFile(dir_.File("many"), std::string(40 * kAheadPieceSize, 'x'));
  int many = open(dir_.File("many").c_str(), O_RDONLY);
  AheadPieces* pieces = StartAheadPieces({many, -1, 0, 0, Note, nullptr});
  ASSERT_NE(pieces, nullptr);
  ASSERT_TRUE(WaitUntil([] { return g_worked >= 16; }));
  StopAheadPieces(pieces);
  close(many);
  EXPECT_EQ(g_worked, 16) << "no helper works further ahead than the results can wait";

  // One processor, or none left for a thread.
  g_system_calls.sched_getaffinity = [](pid_t, size_t, cpu_set_t* processors) {
    CPU_ZERO(processors);
    CPU_SET(0, processors);
    return 0;
  };
  EXPECT_EQ(StartAheadPieces({first_fd_, -1, 0, 0, Note, nullptr}), nullptr);
  g_system_calls.sched_getaffinity = testing_support::FiveProcessors;
  g_system_calls.pthread_create = testing_support::NoThread;
  EXPECT_EQ(StartAheadPieces({first_fd_, -1, 0, 0, Note, nullptr}), nullptr);
}

}  // namespace
}  // namespace frame

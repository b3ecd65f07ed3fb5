#include "frame/ahead_pieces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/aligned_block.h"
#include "frame/byte_file.h"
#include "frame/ending.h"
#include "frame/signals.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"
#include "frame/wait.h"
#include "tests/piece_seams.h"
#include "tests/test_support.h"

namespace frame {
namespace {

using testing_support::ScopedTempDir;
using testing_support::WaitUntil;
using testing_support::WriteFile;

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Set by a test's pread once the worker it keeps is in that read.
std::atomic<bool> g_worker_kept;

// A pthread_create that returns once the worker it started is kept in its
// read, so that the tool cannot claim that worker's piece first.
int CreateOnceTheWorkerIsKept(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*run)(void*), void* argument) {
  int made = RealSystemCalls().pthread_create(thread, attributes, run, argument);
  if (made == 0) WaitUntil([] { return g_worker_kept.load(); });
  return made;
}

// Gives up calls that may wait, and records a terminate signal once the
// calling thread sleeps in its ppoll, whose sleep a signal then ends, as a
// SIGTERM would.
void TerminateOnceThisThreadWaits() {
  SetInterruptPolicy(GiveUpCall);
  struct sigaction quiet = {};
  quiet.sa_handler = [](int) {};
  sigaction(SIGUSR1, &quiet, nullptr);
  const pid_t tool = ThreadId();
  const pthread_t tool_thread = pthread_self();
  std::thread terminator([tool, tool_thread] {
    WaitUntil([tool] { return testing_support::SleepsInCall(tool, SYS_ppoll); });
    RecordEndRequest(kTerminate);
    pthread_kill(tool_thread, SIGUSR1);
  });
  terminator.detach();
}

uint64_t Hash(std::span<const unsigned char> bytes) {
  uint64_t hash = 1469598103934665603u;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211u;
  return hash;
}

// What the work saw of a piece, kept as its result.
struct Seen {
  uint64_t first_hash;
  uint64_t second_hash;
  size_t second_size;
  pid_t worker;  // the thread that worked it out
};

std::atomic<int> g_worked{0};
std::mutex g_workers_lock;
std::set<pid_t> g_workers;  // the threads that worked on a piece

bool Note(const PieceBytes& bytes, PieceResult& result, const void*) {
  const Seen seen = {Hash(bytes.first), Hash(bytes.second), bytes.second.size(), ThreadId()};
  {
    std::lock_guard<std::mutex> held(g_workers_lock);
    g_workers.insert(seen.worker);
  }
  ++g_worked;
  return AddToResult(result, &seen, sizeof seen);
}

// The hash of the piece of `data` at `offset`.
uint64_t PieceHash(const std::string& data, int64_t offset) {
  return Hash({reinterpret_cast<const unsigned char*>(data.data()) + offset, kAheadPieceSize});
}

class AheadPiecesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PendingError = 0;
    g_system_calls.sched_getaffinity = testing_support::FiveProcessors;
    g_worked = 0;
    g_workers.clear();
    std::mt19937 random(5);
    for (char& byte : first_) byte = static_cast<char>(random());
    // The same bytes some way further on, and a piece and some bytes fewer.
    second_ = first_.substr(kShift, first_.size() - kShift - kAheadPieceSize - 999);
    WriteFile(dir_.File("a"), first_);
    WriteFile(dir_.File("b"), second_);
  }
  void TearDown() override {
    g_system_calls = RealSystemCalls();
    PendingError = 0;
  }

  // Opens `name` and moves it to `position`, as a tool that has read so far.
  void Open(ByteFile& file, const std::string& name, off_t position) {
    BindName(file, dir_.File(name));
    OpenForReading(file);
    ASSERT_EQ(PendingError, 0);
    ASSERT_EQ(lseek(file.handle, position, SEEK_SET), position);
  }

  // Reads ahead from the files' positions; gives what was seen of each
  // piece taken, in the order taken.
  static std::vector<Seen> ReadSeen(ByteFile& first, ByteFile* second) {
    std::vector<Seen> taken;
    auto take = [&](const PieceResult& result) {
      EXPECT_EQ(result.size, sizeof(Seen));
      Seen seen;
      std::memcpy(&seen, result.bytes, sizeof seen);
      taken.push_back(seen);
    };
    ReadAhead(first, second, Note, nullptr, take);
    return taken;
  }
  // Reads ahead from kStart on a tool thread, whose id goes to `tool`, where
  // no buffers can be had: nothing is taken, the thread ends by itself, and
  // the ordinary path goes on where it was.
  static void ExpectNothingTakenEndingByItself(ByteFile& file, std::atomic<pid_t>& tool,
                                               const char* why);

  // Ten pieces after the start and part of one more.
  static constexpr off_t kStart = 1000;
  static constexpr off_t kShift = 600;
  static constexpr int kWhole = 10;
  ScopedTempDir dir_;
  std::string first_ = std::string(kStart + kWhole * kAheadPieceSize + 4321, '\0');
  std::string second_;
};

TEST_F(AheadPiecesTest, EachFileIsReadInWholePiecesFromItsOwnPosition) {
  // The second file holds the first's bytes from kShift on: read from
  // kStart - kShift, its pieces are the first's pieces, a piece fewer.
  ByteFile first;
  ByteFile second;
  Open(first, "a", kStart);
  Open(second, "b", kStart - kShift);
  std::vector<Seen> taken = ReadSeen(first, &second);
  // Up to the last block that the shorter file fills: its last whole piece
  // is the first of a block that it does not.
  ASSERT_EQ(taken.size(), static_cast<size_t>(kWhole - 2)) << "up to the shorter file's end";
  for (size_t piece = 0; piece < taken.size(); ++piece) {
    const int64_t offset = kStart + static_cast<int64_t>(piece * kAheadPieceSize);
    EXPECT_EQ(taken[piece].first_hash, PieceHash(first_, offset)) << "piece " << piece;
    EXPECT_EQ(taken[piece].second_size, kAheadPieceSize) << "piece " << piece;
    EXPECT_EQ(taken[piece].second_hash, PieceHash(first_, offset)) << "piece " << piece;
  }
  const off_t read = static_cast<off_t>(taken.size() * kAheadPieceSize);
  EXPECT_EQ(lseek(first.handle, 0, SEEK_CUR), kStart + read) << "the ordinary path goes on here";
  EXPECT_EQ(lseek(second.handle, 0, SEEK_CUR), kStart - kShift + read);
  EXPECT_EQ(PendingError, 0);
}

TEST_F(AheadPiecesTest, NothingIsReadWithoutAWorkerOrAPlainRegularFileAtItsPosition) {
  struct Case {
    const char* what;
    std::string name;
    int (*processors)(pid_t, size_t, cpu_set_t*);
    bool no_thread;
    bool byte_held;  // the block holds bytes that the tool has not taken
    off_t position;
  };
  const std::string kHere = dir_.File("a");
  const Case kCases[] = {
      {"one processor", kHere, testing_support::Processors<1>, false, false, 0},
      {"no thread to be had", kHere, testing_support::FiveProcessors, true, false, 0},
      {"bytes held in the block", kHere, testing_support::FiveProcessors, false, true, 0},
      {"less than a piece left", kHere, testing_support::FiveProcessors, false, false,
       static_cast<off_t>(first_.size() - kAheadPieceSize + 1)},
      {"a character device", "/dev/zero", testing_support::FiveProcessors, false, false, 0},
  };
  for (const Case& c : kCases) {
    g_system_calls.sched_getaffinity = c.processors;
    g_system_calls.pthread_create =
        c.no_thread ? testing_support::NoThread : RealSystemCalls().pthread_create;
    ByteFile file;
    BindName(file, c.name);
    OpenForReading(file);
    ASSERT_EQ(PendingError, 0) << c.what;
    unsigned char byte;
    if (c.byte_held) ReadByte(file, byte);
    const off_t position = c.byte_held ? lseek(file.handle, 0, SEEK_CUR) : c.position;
    if (!c.byte_held) lseek(file.handle, c.position, SEEK_SET);
    EXPECT_TRUE(ReadSeen(file, nullptr).empty()) << c.what;
    EXPECT_EQ(g_worked, 0) << c.what;
    EXPECT_EQ(lseek(file.handle, 0, SEEK_CUR), position) << c.what;
  }
}

// Note, but refusing the piece whose first file's bytes have this hash.
uint64_t g_refused_hash = 0;
bool NoteAllBut(const PieceBytes& bytes, PieceResult& result, const void* context) {
  return Hash(bytes.first) != g_refused_hash && Note(bytes, result, context);
}

TEST_F(AheadPiecesTest, AFailedOrShortReadOrAChangedFileHandsTheRestToTheOrdinaryPath) {
  // Block 0 (pieces 0 and 1) is taken; in block 1, piece 2 or 3 fails, or
  // is short, or its result is refused; or the file is changed while piece
  // 0 or 1 is taken, after pieces further on were read (as they may be).
  // The ordinary path takes over at block 1's start, where it reads that
  // block whole, whichever of its pieces it was.
  struct Case {
    const char* what;
    int trouble;  // 0 failed read, 1 short read, 2 change, 3 result refused
    int piece;    // the piece read wrong, or the one being taken at the change
  };
  static const Case kCases[] = {
      {"a failed read at a block's first piece", 0, 2},
      {"a failed read at a block's second piece", 0, 3},
      {"a short read at a block's first piece", 1, 2},
      {"a short read at a block's second piece", 1, 3},
      {"a change amid a block's first piece", 2, 0},
      {"a change amid a block's second piece", 2, 1},
      {"a result refused at a block's first piece", 3, 2},
      {"a result refused at a block's second piece", 3, 3},
  };
  static const Case* g_case;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    const off_t wrong = kStart + g_case->piece * static_cast<off_t>(kAheadPieceSize);
    if (g_case->trouble == 0 && offset == wrong) {
      errno = EIO;
      return -1;
    }
    // The file seems to end 100 bytes into the piece.
    if (g_case->trouble == 1 && offset == wrong) count = 100;
    if (g_case->trouble == 1 && offset == wrong + 100) return 0;
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  for (const Case& c : kCases) {
    g_case = &c;
    g_worked = 0;
    WriteFile(dir_.File("a"), first_);
    ByteFile file;
    Open(file, "a", kStart);
    std::vector<Seen> taken;
    auto take = [&](const PieceResult& result) {
      Seen seen;
      std::memcpy(&seen, result.bytes, sizeof seen);
      taken.push_back(seen);
      if (c.trouble == 2 && taken.size() == static_cast<size_t>(c.piece) + 1) {
        // The same byte written again: only the change time moves.
        EXPECT_TRUE(WaitUntil([] { return g_worked >= 6; }));
        int writer = open(dir_.File("a").c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(writer, first_.data(), 1, 0), 1);
        close(writer);
      }
    };
    g_refused_hash =
        c.trouble == 3 ? PieceHash(first_, kStart + c.piece * static_cast<int64_t>(kAheadPieceSize))
                       : 0;
    ReadAhead(file, nullptr, c.trouble == 3 ? NoteAllBut : Note, nullptr, take);
    ASSERT_EQ(taken.size(), 2u) << c.what;
    for (size_t piece = 0; piece < taken.size(); ++piece) {
      EXPECT_EQ(taken[piece].first_hash,
                PieceHash(first_, kStart + static_cast<int64_t>(piece * kAheadPieceSize)))
          << c.what;
    }
    EXPECT_EQ(lseek(file.handle, 0, SEEK_CUR), kStart + 2 * static_cast<off_t>(kAheadPieceSize))
        << c.what;
    EXPECT_EQ(PendingError, 0) << c.what;
  }
}

// The file's status with a change time that never moves, as a coarse clock
// or an attribute cache gives it: only the size shows a change.
int StatusWithAStillTime(int fd, struct stat* info) {
  const int result = RealSystemCalls().fstat(fd, info);
  info->st_ctim = {1, 0};
  return result;
}

TEST_F(AheadPiecesTest, AChangeAtAPauseIsSeenAsTheBlockPathSeesIt) {
  // Amid the take of one piece the tool pauses, in a wait that sleeps until
  // a key comes; meanwhile a piece of the file changes, its size and change
  // time as they were. The block path reads each block whole at its first
  // byte: a block read before the pause keeps the old bytes, one read
  // after it has the new.
  struct Case {
    const char* what;
    int pause_at;   // the piece whose take pauses
    int change_at;  // the piece that changes
  };
  const Case kCases[] = {
      {"a pause at a block's first piece, its second changed", 2, 3},
      {"a pause at a block's second piece, the next block's first changed", 1, 2},
      {"a pause at a block's second piece, the next block's second changed", 1, 3},
      {"a pause at a block's first piece, the next block's second changed", 0, 3},
  };
  g_system_calls.fstat = StatusWithAStillTime;
  static const pid_t tool = ThreadId();
  for (const testing_support::WorkerCase& workers :
       {testing_support::kWorkerCases[1], testing_support::kWorkerCases[2]}) {
    g_system_calls.sched_getaffinity = workers.processors;
    for (const Case& c : kCases) {
      const std::string row = std::string(workers.what) + ", " + c.what;
      WriteFile(dir_.File("a"), first_);
      const int64_t changed_at = kStart + c.change_at * static_cast<int64_t>(kAheadPieceSize);
      std::string changed = first_;
      for (size_t i = 0; i < kAheadPieceSize; ++i) changed[changed_at + i] ^= 0x5A;
      g_worked = 0;
      ByteFile file;
      Open(file, "a", kStart);
      int key[2];
      ASSERT_EQ(pipe(key), 0);
      std::vector<uint64_t> taken;
      auto take = [&](const PieceResult& result) {
        Seen seen;
        std::memcpy(&seen, result.bytes, sizeof seen);
        taken.push_back(seen.first_hash);
        if (taken.size() != static_cast<size_t>(c.pause_at) + 1) return;
        // Pieces further on are read before the pause, as they may be.
        EXPECT_TRUE(WaitUntil([] { return g_worked >= 6; })) << row;
        std::thread user([&] {
          EXPECT_TRUE(WaitUntil([] { return testing_support::SleepsInCall(tool, SYS_ppoll); }));
          int writer = open(dir_.File("a").c_str(), O_WRONLY);
          EXPECT_EQ(pwrite(writer, changed.data() + changed_at, kAheadPieceSize, changed_at),
                    static_cast<ssize_t>(kAheadPieceSize));
          close(writer);
          EXPECT_EQ(write(key[1], "k", 1), 1);
        });
        while (WaitOnce({WaitKind::kKey, key[0]}) != WaitOutcome::kReady) {
        }
        user.join();
      };
      ReadAhead(file, nullptr, Note, nullptr, take);
      close(key[0]);
      close(key[1]);
      ASSERT_EQ(taken.size(), static_cast<size_t>(kWhole)) << row;
      const bool read_after_the_pause = c.change_at / 2 * 2 > c.pause_at;
      for (int piece = 0; piece < kWhole; ++piece) {
        const int64_t offset = kStart + piece * static_cast<int64_t>(kAheadPieceSize);
        EXPECT_EQ(taken[piece], PieceHash(read_after_the_pause ? changed : first_, offset))
            << row << ": piece " << piece;
      }
    }
  }
}

TEST_F(AheadPiecesTest, AWritersFailureEndsTheSleepForASlowPiece) {
  // The worker's read of piece 3 is slow. Meanwhile the writer thread of
  // the output that block 0 went to finds the pipe's reader gone: the tool,
  // asleep for piece 3, ends at once with that failure, as the plain path
  // ends at its write.
  static std::atomic<pid_t> g_tool;
  static std::string g_waited_path;
  static int g_output = -1;
  g_worker_kept = false;
  g_waited_path = dir_.File("held_out");
  g_system_calls.sched_getaffinity = testing_support::Processors<2>;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    const off_t piece_three = kStart + 3 * static_cast<off_t>(kAheadPieceSize);
    if (offset == piece_three) {
      g_worker_kept = true;
      // Kept in its read until the process ends; only a tool that waits
      // for it sees the wait run out.
      if (!WaitUntil([] { return false; })) WriteFile(g_waited_path, "held out");
    }
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  g_system_calls.pthread_create = [](pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument) {
    int made = RealSystemCalls().pthread_create(thread, attributes, run, argument);
    if (made == 0 && g_output < 0) WaitUntil([] { return g_worker_kept.load(); });
    return made;
  };
  // The writer's block goes out once the tool sleeps for piece 3.
  g_system_calls.write = [](int fd, const void* buffer, size_t count) {
    if (fd == g_output) {
      WaitUntil([] { return testing_support::SleepsInCall(g_tool, SYS_ppoll); });
    }
    return RealSystemCalls().write(fd, buffer, count);
  };
  ByteFile file;
  Open(file, "a", kStart);
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        SetInterruptPolicy(GiveUpCall);
        g_tool = ThreadId();
        int ends[2];
        if (pipe(ends) != 0) _exit(1);
        close(ends[0]);
        Stream& output = *StreamOf(ends[1]);
        AlignedBlock block;
        block.Allocate(kFileBlockSize);
        output.Join(block, Transfer::kWriting, Gathering::kIntoBlocks);
        auto take = [&](const PieceResult&) {
          if (g_output >= 0) return;
          std::span<unsigned char> room = output.FreeRoom();
          std::memset(room.data(), 'x', room.size());
          output.AddGathered(room.size());
          // The writer thread starts now, with the worker already kept in its
          // read.
          g_output = ends[1];
          output.PassBlock();
        };
        ReadAhead(file, nullptr, Note, nullptr, take);
        CheckIo();
        _exit(0);
      },
      ::testing::ExitedWithCode(ErrorNumberOf(EPIPE)), "");
  EXPECT_EQ(testing_support::ReadFile(g_waited_path), "") << "the tool waited for the piece";
}

TEST(PieceResultTest, TakesBytesUpToItsMostAndThenNone) {
  PieceResult result;
  const std::string half(kMostPieceResult / 2, 'h');
  EXPECT_TRUE(AddToResult(result, half.data(), half.size()));
  EXPECT_TRUE(AddToResult(result, half.data(), half.size()));
  EXPECT_FALSE(AddToResult(result, "x", 1));
  EXPECT_EQ(result.size, kMostPieceResult);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.bytes), result.size), half + half);
  std::free(result.bytes);
}

TEST_F(AheadPiecesTest, NoWorkerReadsFurtherAheadThanTheResultsCanWait) {
  // While the tool holds the first piece, the workers read as far as the
  // results can wait and then sleep.
  WriteFile(dir_.File("many"), std::string(40 * kAheadPieceSize, 'x'));
  ByteFile file;
  Open(file, "many", 0);
  const pid_t tool = ThreadId();
  int taken = 0;
  int worked_while_held = 0;
  auto take = [&](const PieceResult&) {
    if (taken++ > 0) return;
    EXPECT_TRUE(WaitUntil([] { return g_worked >= 8; }));
    EXPECT_TRUE(WaitUntil([tool] {
      std::lock_guard<std::mutex> held(g_workers_lock);
      for (pid_t worker : g_workers) {
        if (worker != tool && !testing_support::SleepsInCall(worker, SYS_futex)) return false;
      }
      return true;
    }));
    worked_while_held = g_worked;
  };
  ReadAhead(file, nullptr, Note, nullptr, take);
  EXPECT_EQ(taken, 40);
  EXPECT_EQ(worked_while_held, 8) << "eight results may wait, no more";
}

// A tool thread that runs `read` while the test watches it: whether it
// ends within a few seconds by itself. When it does not, it is interrupted
// by signals until it does, so that the test ends either way.
bool EndsByItself(const std::function<void()>& read) {
  struct sigaction quiet = {};
  quiet.sa_handler = [](int) {};
  struct sigaction before;
  EXPECT_EQ(sigaction(SIGUSR2, &quiet, &before), 0);
  std::atomic<bool> done{false};
  std::thread tool([&] {
    read();
    done = true;
  });
  const bool by_itself = WaitUntil([&] { return done.load(); }, std::chrono::seconds(5));
  while (!done) {
    pthread_kill(tool.native_handle(), SIGUSR2);
    usleep(1000);
  }
  tool.join();
  sigaction(SIGUSR2, &before, nullptr);
  return by_itself;
}

void AheadPiecesTest::ExpectNothingTakenEndingByItself(ByteFile& file, std::atomic<pid_t>& tool,
                                                       const char* why) {
  std::vector<Seen> taken = {};
  EXPECT_TRUE(EndsByItself([&] {
    tool = ThreadId();
    taken = ReadSeen(file, nullptr);
  })) << why;
  EXPECT_TRUE(taken.empty()) << why;
  EXPECT_EQ(lseek(file.handle, 0, SEEK_CUR), kStart) << why;
}

TEST_F(AheadPiecesTest, TheToolSleepsWhenNoPieceIsLeftToItAndIsWokenByTheResult) {
  // The one worker holds piece 0 in its read until the tool, which works on
  // every other piece it may take meanwhile, sleeps in a poll for it.
  g_system_calls.sched_getaffinity = testing_support::Processors<2>;
  static std::atomic<pid_t> g_tool;
  static std::atomic<bool> g_worker_reading;
  static std::atomic<bool> g_released;
  g_worker_reading = g_released = false;
  g_system_calls.pthread_create = [](pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument) {
    int made = RealSystemCalls().pthread_create(thread, attributes, run, argument);
    // The worker claims piece 0 before the tool can.
    if (made == 0) WaitUntil([] { return g_worker_reading.load(); });
    return made;
  };
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    if (ThreadId() != g_tool && offset == kStart) {
      g_worker_reading = true;
      while (!g_released) usleep(100);
    }
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  std::thread releaser([] {
    EXPECT_TRUE(WaitUntil([] { return testing_support::SleepsInCall(g_tool, SYS_ppoll); },
                          std::chrono::seconds(20)));
    g_released = true;
  });
  ByteFile file;
  Open(file, "a", kStart);
  std::vector<Seen> taken;
  EXPECT_TRUE(EndsByItself([&] {
    g_tool = ThreadId();
    taken = ReadSeen(file, nullptr);
  })) << "the worker's result wakes the tool";
  releaser.join();
  ASSERT_EQ(taken.size(), static_cast<size_t>(kWhole));
  int by_tool = 0;
  for (size_t piece = 0; piece < taken.size(); ++piece) {
    EXPECT_EQ(taken[piece].first_hash,
              PieceHash(first_, kStart + static_cast<int64_t>(piece * kAheadPieceSize)));
    if (taken[piece].worker == g_tool) ++by_tool;
  }
  EXPECT_NE(taken[0].worker, g_tool);
  EXPECT_GE(by_tool, 7) << "the pieces that may wait beside piece 0";
}

TEST_F(AheadPiecesTest, AWorkerThatGetsNoBuffersWakesTheToolSleepingForItsPiece) {
  // No piece's buffers can be had; the one worker finds that only once the
  // tool, which could not claim piece 0 either, sleeps in a poll for it.
  g_system_calls.sched_getaffinity = testing_support::Processors<2>;
  static std::atomic<pid_t> g_tool;
  ByteFile file;
  Open(file, "a", kStart);
  g_system_calls.aligned_alloc = [](size_t, size_t) -> void* {
    if (ThreadId() != g_tool) {
      EXPECT_TRUE(WaitUntil([] { return testing_support::SleepsInCall(g_tool, SYS_ppoll); },
                            std::chrono::seconds(20)));
    }
    return nullptr;
  };
  ExpectNothingTakenEndingByItself(file, g_tool, "the worker's end wakes the tool");
}

TEST_F(AheadPiecesTest, AWorkerThatEndsWhileTheNextStartsIsCountedAsEnded) {
  // No buffers can be had: the first worker ends before the tool has
  // started the second, which the tool then waits for as it waits for any
  // worker left, and goes on by the ordinary path.
  static std::atomic<pid_t> g_tool;
  static std::atomic<pid_t> g_first_worker;
  g_first_worker = 0;
  ByteFile file;
  Open(file, "a", kStart);
  g_system_calls.aligned_alloc = [](size_t, size_t) -> void* {
    pid_t none = 0;
    if (ThreadId() != g_tool) g_first_worker.compare_exchange_strong(none, ThreadId());
    return nullptr;
  };
  g_system_calls.pthread_create = [](pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument) {
    if (g_first_worker != 0) {
      EXPECT_TRUE(WaitUntil([] { return testing_support::ProcessState(g_first_worker) == 0; }));
    }
    return RealSystemCalls().pthread_create(thread, attributes, run, argument);
  };
  ExpectNothingTakenEndingByItself(file, g_tool, "every worker's end is counted");
}

TEST_F(AheadPiecesTest, ASignalWhileTheToolSleepsDoesNotLeaveThePieceToIt) {
  // The worker of piece 0 holds it until the tool has been interrupted in
  // its sleep; a result that came late would land in the slot of a piece
  // further on, which the tool may be reading by then.
  static std::atomic<bool> g_interrupted;
  g_worker_kept = g_interrupted = false;
  g_system_calls.sched_getaffinity = testing_support::Processors<2>;
  g_system_calls.pthread_create = CreateOnceTheWorkerIsKept;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    if (offset == kStart) g_worker_kept = true;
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
    EXPECT_TRUE(WaitUntil([&] { return testing_support::SleepsInCall(tool, SYS_ppoll); }));
    pthread_kill(tool_thread, SIGUSR1);
    g_interrupted = true;
  });
  ByteFile file;
  Open(file, "a", kStart);
  std::vector<Seen> taken = ReadSeen(file, nullptr);
  interrupter.join();
  sigaction(SIGUSR1, &before, nullptr);
  ASSERT_EQ(taken.size(), static_cast<size_t>(kWhole)) << "the tool waits for the worker";
  EXPECT_EQ(taken[0].first_hash, PieceHash(first_, kStart));
  EXPECT_NE(taken[0].worker, tool);
}

TEST_F(AheadPiecesTest, ATerminateSignalGivesUpTheSleepAndEndsTheToolAfterThePiecesTaken) {
  // The worker of piece 1 holds it in its read to the end: the tool, left
  // without it, ends by the terminate signal and leaves the worker be. Piece
  // 0 waits for it, as the block path reads both in one.
  g_worker_kept = false;
  g_system_calls.sched_getaffinity = testing_support::Processors<2>;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    const off_t piece_one = kStart + static_cast<off_t>(kAheadPieceSize);
    if (offset == piece_one) g_worker_kept = true;
    while (offset == piece_one) pause();
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  g_system_calls.pthread_create = CreateOnceTheWorkerIsKept;
  ByteFile file;
  Open(file, "a", kStart);
  const std::string taken_path = dir_.File("taken");
  EXPECT_EXIT(
      {
        TerminateOnceThisThreadWaits();
        std::string taken;
        auto take = [&](const PieceResult&) {
          taken += 't';
          WriteFile(taken_path, taken);
        };
        ReadAhead(file, nullptr, Note, nullptr, take);
        // As the ordinary read path goes on.
        CheckIo();
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(testing_support::ReadFile(taken_path), "") << "no piece of the block left unread";
  // The descriptor, which the child shared, stands where the block path's
  // read that the terminate signal gave up leaves it.
  EXPECT_EQ(lseek(file.handle, 0, SEEK_CUR), kStart);
}

TEST_F(AheadPiecesTest, AContextTooBigForTheRunReadsNothingAhead) {
  ByteFile file;
  Open(file, "a", kStart);
  const unsigned char context[kMostWorkContext + 1] = {};
  size_t taken = 0;
  auto take = [](const PieceResult&, void* count) { ++*static_cast<size_t*>(count); };
  ReadAhead({&file, nullptr, Note, context, sizeof context, take, &taken});
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(g_worked, 0);
  EXPECT_EQ(lseek(file.handle, 0, SEEK_CUR), kStart);
}

TEST_F(AheadPiecesTest, AWorkerLeftByAStopWorksWithTheContextAsItWasGiven) {
  // The worker of piece 1 holds its read until the tool, told to terminate,
  // has left it and the caller's context has changed and gone: its work still
  // sees the context that ReadAhead was given.
  struct Context {
    uint32_t mark;
  };
  static constexpr uint32_t kGiven = 0x600d;
  static constexpr uint32_t kNotSeen = UINT32_MAX;
  static std::atomic<bool> g_left;
  static std::atomic<uint32_t> g_seen_after;
  g_worker_kept = g_left = false;
  g_seen_after = kNotSeen;
  g_system_calls.sched_getaffinity = testing_support::Processors<2>;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    const off_t piece_one = kStart + static_cast<off_t>(kAheadPieceSize);
    if (offset == piece_one) {
      g_worker_kept = true;
      WaitUntil([] { return g_left.load(); });
    }
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  g_system_calls.pthread_create = CreateOnceTheWorkerIsKept;
  // The late work stays until the tool has ended, as a worker stuck in a
  // read would.
  auto note_context = [](const PieceBytes&, PieceResult&, const void* context) {
    if (!g_left) return true;
    g_seen_after = static_cast<const Context*>(context)->mark;
    for (;;) pause();
  };
  ByteFile file;
  Open(file, "a", kStart);
  EXPECT_EXIT(
      {
        TerminateOnceThisThreadWaits();
        auto take = [](const PieceResult&) {};
        {
          Context context = {kGiven};
          ReadAhead(file, nullptr, note_context, context, take);
          volatile uint32_t* mark = &context.mark;
          *mark = 0;
        }
        g_left = true;
        if (!WaitUntil([] { return g_seen_after.load() != kNotSeen; })) _exit(2);
        _exit(g_seen_after == kGiven ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AheadPiecesTest, ABreakAmidTheSleepWaitsForTheNextOutput) {
  // The worker holds piece 1 until a break has interrupted the tool's sleep
  // for it: the break gives up no read of the tool's, and the pieces go
  // on to the end.
  static std::atomic<pid_t> g_tool;
  static std::atomic<bool> g_broken;
  g_worker_kept = g_broken = false;
  g_system_calls.sched_getaffinity = testing_support::Processors<2>;
  g_system_calls.pthread_create = CreateOnceTheWorkerIsKept;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) {
    const off_t piece_one = kStart + static_cast<off_t>(kAheadPieceSize);
    if (offset == piece_one) {
      g_worker_kept = true;
      WaitUntil([] { return testing_support::SleepsInCall(g_tool, SYS_ppoll); });
      RecordEndRequest(kBreak);
      kill(getpid(), SIGUSR1);  // the one thread that takes it is the tool's
      WaitUntil([] { return g_broken.load(); });
    }
    return RealSystemCalls().pread(fd, buffer, count, offset);
  };
  ByteFile file;
  Open(file, "a", kStart);
  EXPECT_EXIT(
      {
        SetInterruptPolicy(GiveUpCall);
        UseBreakKey([] {});
        g_tool = ThreadId();
        struct sigaction noted = {};
        noted.sa_handler = [](int) { g_broken = true; };
        sigaction(SIGUSR1, &noted, nullptr);
        size_t taken = 0;
        auto take = [&](const PieceResult&) { ++taken; };
        ReadAhead(file, nullptr, Note, nullptr, take);
        if (taken != static_cast<size_t>(kWhole)) _exit(1);
        CheckIo();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AheadPiecesTest, ATerminateSignalJustBeforeTheSleepStillGivesItUp) {
  // The terminate signal comes after the tool has asked whether to give up
  // its sleep and before the poll begins. The worker of piece 1 holds its
  // read until it sees the tool asleep with the terminate signal recorded,
  // which it must not.
  static std::atomic<pid_t> g_tool;
  static std::atomic<bool> g_terminate_sent;
  static std::string g_slept_path;
  g_worker_kept = g_terminate_sent = false;
  g_slept_path = dir_.File("slept");
  g_system_calls.sched_getaffinity = testing_support::Processors<2>;
  g_system_calls.pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    const off_t piece_one = kStart + static_cast<off_t>(kAheadPieceSize);
    if (offset != piece_one) return RealSystemCalls().pread(fd, buffer, count, offset);
    g_worker_kept = true;
    if (WaitUntil([] {
          return EndRequested() != kNoEndRequest &&
                 testing_support::SleepsInCall(g_tool, SYS_ppoll);
        })) {
      WriteFile(g_slept_path, "slept");
    }
    errno = EIO;
    return -1;
  };
  g_system_calls.pthread_create = CreateOnceTheWorkerIsKept;
  // The terminate signal, sent to the tool as its wait is about to begin.
  auto terminate_comes = [] {
    if (!g_terminate_sent.exchange(true)) raise(SIGTERM);
  };
  static void (*g_terminate_comes)() = terminate_comes;
  g_system_calls.ppoll = [](pollfd* fds, nfds_t count, const timespec* timeout,
                            const sigset_t* mask) {
    g_terminate_comes();
    return RealSystemCalls().ppoll(fds, count, timeout, mask);
  };
  ByteFile file;
  Open(file, "a", kStart);
  EXPECT_EXIT(
      {
        SetInterruptPolicy(GiveUpCall);
        g_tool = ThreadId();
        struct sigaction record = {};
        record.sa_handler = [](int) { RecordEndRequest(kTerminate); };
        sigaction(SIGTERM, &record, nullptr);
        auto take = [](const PieceResult&) {};
        ReadAhead(file, nullptr, Note, nullptr, take);
        CheckIo();
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(testing_support::ReadFile(g_slept_path), "")
      << "the terminate signal was left to the sleep";
}

}  // namespace
}  // namespace frame

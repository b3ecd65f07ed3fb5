#ifndef TESTS_WRITER_FIXTURE_H_
#define TESTS_WRITER_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <span>
#include <string>

#include "frame/aligned_block.h"
#include "frame/check_reasons.h"
#include "frame/pending_error.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"
#include "tests/piece_seams.h"
#include "tests/test_support.h"

namespace frame {

// The blocks that the writer thread's stand-in writes have counted so far.
inline std::atomic<int> g_blocks_written{0};

// A stream gathering for a real file, whose full blocks go to a writer
// thread: the writer tests and the failure sites' share it.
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
    stream.Join(block, Transfer::kWriting, Gathering::kIntoBlocks);
    return stream;
  }
  int fd_ = -1;
};

}  // namespace frame

#endif  // TESTS_WRITER_FIXTURE_H_

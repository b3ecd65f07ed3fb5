/*
 * Exercises reuse, failure and transfer of blocks by swapping the aligned_alloc entry in the
 * shared g_system_calls table. The fixture installs a counting wrapper before each test and
 * restores the whole table afterwards.
 */
#include "frame/aligned_block.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "frame/sys_calls.h"

namespace frame {
namespace {

int g_allocations = 0;
void* CountedAllocation(size_t alignment, size_t size) {
  ++g_allocations;
  // Calls through the real table, because g_system_calls.aligned_alloc points back here during a
  // test and would recurse.
  return RealSystemCalls().aligned_alloc(alignment, size);
}

class AlignedBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_allocations = 0;
    g_system_calls.aligned_alloc = CountedAllocation;
  }
  void TearDown() override { g_system_calls = RealSystemCalls(); }
};

TEST_F(AlignedBlockTest, StartsOnAPageAndKeepsItsBytesWhenAskedForTheSameSize) {
  AlignedBlock block;
  block.Allocate(kFileBlockSize);
  ASSERT_EQ(block.size(), kFileBlockSize);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % kPageSize, 0u);
  // Marks index 524287, the last of 512 * 1024 bytes, to show later that the contents survived.
  block[kFileBlockSize - 1] = 'z';
  const unsigned char* before = block.data();
  block.Allocate(kFileBlockSize);
  EXPECT_EQ(g_allocations, 1) << "the same size is had already";
  EXPECT_EQ(block.data(), before);
  EXPECT_EQ(block[kFileBlockSize - 1], 'z');
  block.Allocate(kPageSize);
  EXPECT_EQ(g_allocations, 2);
  EXPECT_EQ(block.size(), kPageSize);
}

TEST_F(AlignedBlockTest, IsEmptyWhenNoMemoryCanBeHad) {
  AlignedBlock block;
  block.Allocate(kPageSize);
  // The block already holds 4096 bytes, so the failure must also clear an earlier pointer and
  // size.
  g_system_calls.aligned_alloc = [](size_t, size_t) -> void* { return nullptr; };
  block.Allocate(kFileBlockSize);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(block.data(), nullptr);
}

TEST_F(AlignedBlockTest, TakeMovesTheBytesAndLeavesTheOtherEmpty) {
  AlignedBlock given;
  given.Allocate(kFileBlockSize);
  given[0] = 'g';
  const unsigned char* bytes = given.data();
  AlignedBlock taker;
  taker.Allocate(kPageSize);  // released by the take
  taker.Take(given);
  // The same address shows that ownership moved without a copy.
  EXPECT_EQ(taker.data(), bytes);
  EXPECT_EQ(taker.size(), kFileBlockSize);
  EXPECT_EQ(taker[0], 'g');
  EXPECT_TRUE(given.empty());
  EXPECT_EQ(given.data(), nullptr);
}

}  // namespace
}  // namespace frame

#ifndef FRAME_ALIGNED_BLOCK_H_
#define FRAME_ALIGNED_BLOCK_H_

#include <cstddef>

namespace frame {

// The size of a stream's block, which a file reads or writes whole.
constexpr size_t kFileBlockSize = 512 * 1024;
// The unit in which the platform maps memory and a pipe keeps its bytes.
constexpr size_t kPageSize = 4096;

// A block of bytes that starts on a page boundary, where the platform moves
// data fastest; empty until allocated.
class AlignedBlock {
 public:
  AlignedBlock() = default;
  ~AlignedBlock() { Release(); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;

  // Makes the block `size` bytes, keeping its bytes when it has that size
  // already; empty when no memory can be had.
  void Allocate(size_t size);
  void Release();
  // Takes over the bytes of `other`, which is left empty; its own are released.
  void Take(AlignedBlock& other);
  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned char& operator[](size_t i) { return data_[i]; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace frame

#endif  // FRAME_ALIGNED_BLOCK_H_

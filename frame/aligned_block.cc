/*
 * Manages one heap buffer whose size is zero whenever its pointer is null.
 */
#include "frame/aligned_block.h"

#include <cstdlib>

#include "frame/sys_calls.h"

namespace frame {

void AlignedBlock::Allocate(size_t size) {
  if (size == size_) return;
  // Freeing first keeps old and new buffers from coexisting, but a failed request loses the old
  // bytes.
  Release();
  data_ = static_cast<unsigned char*>(g_system_calls.aligned_alloc(kPageSize, size));
  size_ = data_ != nullptr ? size : 0;
}

void AlignedBlock::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

void AlignedBlock::Take(AlignedBlock& other) {
  Release();
  data_ = other.data_;
  size_ = other.size_;
  other.data_ = nullptr;
  other.size_ = 0;
}

}  // namespace frame

#include "frame/stream.h"

#include <errno.h>

#include <cstdlib>
#include <iterator>

#include "frame/pending_error.h"

namespace frame {

Stream g_no_stream;

namespace {

constexpr size_t kPageSize = 4096;

// A tool reads or writes a handful of descriptors: its files, the standard
// handles and a terminal.
Stream g_streams[8];

// Back to the state of a stream that nothing uses.
void Empty(Stream& stream) {
  stream.files = stream.readers = 0;
  stream.block.Release();
  stream.reads_ahead = false;
  stream.read_ahead_error = 0;
  stream.read_next = stream.read_end = 0;
  stream.write_from = stream.write_held = stream.write_capacity = 0;
}

// A record that another descriptor may take: never used, or left by the
// files and the console text of a descriptor that is not standard, with
// nothing left to write.
bool IsFree(const Stream& stream) {
  return stream.fd < 0 || (stream.fd > 2 && stream.files == 0 && !stream.console &&
                           !HoldsUnwritten(stream));
}

}  // namespace

void AlignedBlock::Allocate(size_t size) {
  if (size == size_) return;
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

Stream* StreamOf(int fd) {
  for (Stream& stream : g_streams) {
    if (stream.fd == fd) return &stream;
  }
  for (Stream& stream : g_streams) {
    if (IsFree(stream)) {
      Empty(stream);
      stream.fd = fd;
      return &stream;
    }
  }
  return nullptr;
}

void JoinStream(Stream& stream, AlignedBlock& block, bool reading, bool gathers) {
  if (stream.block.empty()) stream.block.Take(block);
  ++stream.files;
  if (reading) ++stream.readers;
  if (!reading && gathers) stream.write_capacity = stream.block.size();
}

void LeaveStream(Stream& stream, bool reading) {
  --stream.files;
  if (reading) --stream.readers;
  if (stream.files == 0 && !HoldsUnwritten(stream)) Empty(stream);
}

long FetchBlock(Stream& stream) {
  ssize_t count = SysRead(stream.fd, stream.block.data(), stream.block.size());
  if (count < 0) return -1;
  stream.read_next = 0;
  stream.read_end = static_cast<size_t>(count);
  return count;
}

Written SendThrough(Stream& stream, const void* bytes, size_t count, bool report) {
  if (HoldsUnwritten(stream)) {
    size_t unwritten = stream.write_held - stream.write_from;
    Written held = SysWrite(stream.fd, stream.block.data() + stream.write_from, unwritten);
    stream.write_from += held.taken;
    if (held.error == EINTR) return {0, EINTR};
    stream.write_from = stream.write_held = 0;
    if (held.taken < unwritten) {
      if (report) PendingError = held.error != 0 ? ErrorNumberOf(held.error) : 101;
      return {0, held.error != 0 ? held.error : ENOSPC};
    }
  }
  stream.write_from = stream.write_held = 0;
  if (count == 0) return {0, 0};
  return SysWrite(stream.fd, bytes, count);
}

void WriteOutStreams() {
  for (Stream& stream : g_streams) {
    if (stream.fd >= 0 && HoldsUnwritten(stream)) SendThrough(stream, nullptr, 0, false);
  }
}

}  // namespace frame

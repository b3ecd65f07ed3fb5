#include "frame/mapped_window.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "frame/pending_error.h"
#include "frame/process.h"
#include "frame/sys_calls.h"

namespace frame {
namespace {

// Windows begin at multiples of the size of a large page: the platform then
// maps the file's large pages whole, which costs a fraction of mapping their
// small pages one by one.
constexpr int64_t kWindowAlignment = int64_t{2} << 20;

int64_t PageSize() {
  static const int64_t kPageSize = sysconf(_SC_PAGESIZE);
  return kPageSize;
}

void Unmap(MappedWindow& window) {
  if (window.map != nullptr) SysUnmap(window.map, window.map_size);
  window.map = nullptr;
  window.map_size = 0;
}

// Maps the next window from the window's next byte, as far as the file's
// size now reaches; false at the end and when the platform maps nothing.
bool MapNext(MappedWindow& window) {
  Unmap(window);
  struct stat info;
  if (SysFstat(window.file->handle, &info) != 0 || window.next >= info.st_size) return false;
  int64_t start = window.next / kWindowAlignment * kWindowAlignment;
  int64_t end = std::min(info.st_size, start + static_cast<int64_t>(kWindowSize));
  size_t size = static_cast<size_t>(end - start);
  const void* map = SysMapReadOnly(window.file->handle, start, size);
  if (map == MAP_FAILED) return false;
  window.map = static_cast<const unsigned char*>(map);
  window.map_size = size;
  window.map_offset = start;
  window.end = end;
  return true;
}

}  // namespace

bool OpenWindow(MappedWindow& window, ByteFile& file) {
  window = {};
  const Stream& stream = *file.stream;
  if (file.state != FileState::kOpen || !file.reading || stream.readers != 1 ||
      !stream.reads_ahead || stream.read_ahead_error != 0 || stream.read_next < stream.read_end) {
    return false;
  }
  struct stat info;
  if (SysFstat(file.handle, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  off_t next = SysSeek(file.handle, 0, SEEK_CUR);
  if (next < 0) return false;
  CatchMappedFaults();
  window.file = &file;
  window.next = next;
  return true;
}

std::span<const unsigned char> WindowBytes(MappedWindow& window, size_t most) {
  if (window.file == nullptr) return {};
  if (window.map == nullptr || window.next >= window.end) {
    if (!MapNext(window)) return {};
  }
  size_t left = static_cast<size_t>(window.end - window.next);
  return {window.map + (window.next - window.map_offset), std::min(most, left)};
}

bool StillHeld(MappedWindow& window, int64_t end) {
  int64_t probe = (end + PageSize() - 1) / PageSize() * PageSize();
  if (window.map != nullptr && probe < window.end) {
    // The load cannot be left out: the page must be asked for.
    const volatile unsigned char* byte = window.map + (probe - window.map_offset);
    auto touch = [byte] { static_cast<void>(*byte); };
    return RunGuarded(touch);
  }
  struct stat info;
  return SysFstat(window.file->handle, &info) == 0 && info.st_size >= end;
}

void CloseWindow(MappedWindow& window) {
  if (window.file == nullptr) return;
  Unmap(window);
  if (SysSeek(window.file->handle, window.next, SEEK_SET) < 0) PendingError = ErrorNumberOf(errno);
  window.file = nullptr;
}

bool RunGuarded(void (*search)(void* context), void* context) {
  sigjmp_buf jump;
  // The mask is not saved, which would cost a system call per search: after
  // a fault SIGBUS is unblocked here instead.
  if (sigsetjmp(jump, 0) != 0) {
    g_process.mapped_fault_jump = nullptr;
    UnblockSignal(SIGBUS);
    return false;
  }
  g_process.mapped_fault_jump = &jump;
  search(context);
  g_process.mapped_fault_jump = nullptr;
  return true;
}

}  // namespace frame

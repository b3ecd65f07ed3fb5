#include "frame/byte_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame/process.h"
#include "frame/same_file.h"
#include "frame/sys_calls.h"

namespace frame {
namespace {

constexpr size_t kPageSize = 4096;

ByteFile* g_written_files = nullptr;

void Register(ByteFile& file) {
  file.next_written = g_written_files;
  g_written_files = &file;
}

void Unregister(ByteFile& file) {
  for (ByteFile** link = &g_written_files; *link != nullptr; link = &(*link)->next_written) {
    if (*link == &file) {
      *link = file.next_written;
      break;
    }
  }
  file.next_written = nullptr;
}

uint16_t ErrnoNumber() { return ErrorNumberOf(errno); }

// Hands `count` bytes to the platform; a failure is stored only when
// `report` is set.
void HandOver(ByteFile& file, const unsigned char* bytes, size_t count, bool report) {
  if (count == 0) return;
  ssize_t written = SysWrite(file.handle, bytes, count);
  if (!report) return;
  if (written < 0) {
    PendingError = ErrnoNumber();
  } else if (static_cast<size_t>(written) < count) {
    PendingError = 101;
  }
}

// Hands the held bytes to the platform; the block is empty afterwards
// whatever the outcome.
void WriteHeld(ByteFile& file, bool report) {
  size_t count = file.write_held;
  file.write_held = 0;
  HandOver(file, file.block.data(), count, report);
}

void MakeClosed(ByteFile& file) {
  Unregister(file);
  file.state = FileState::kClosed;
  file.handle = -1;
  file.standard = false;
  file.reads_ahead = false;
  file.read_ahead_error = 0;
  file.read_next = file.read_end = 0;
  file.write_held = file.write_capacity = 0;
  file.block.Release();
}

// The steps shared by OpenForReading and CreateForWriting, up to the open.
bool ReadyToOpen(ByteFile& file) {
  if (file.state == FileState::kUnbound) {
    PendingError = 102;
    return false;
  }
  if (file.state == FileState::kOpen) CloseFile(file);
  return true;
}

void CloseHandle(const ByteFile& file, int handle) {
  if (!file.standard) SysClose(handle);
}

// False, with the handle closed and 8 stored, when no block can be had.
bool MakeOpen(ByteFile& file, int handle) {
  file.block.Allocate(kFileBlockSize);
  if (file.block.empty()) {
    CloseHandle(file, handle);
    PendingError = 8;
    return false;
  }
  file.state = FileState::kOpen;
  file.handle = handle;
  return true;
}

// Whether `info` is that of what stands in for a standard handle closed at
// start, which another name of the handle (/dev/stdin, say) leads to.
bool IsClosedStandIn(const struct stat& info) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat stand_in;
    if (g_process.standard_closed[fd] && SysFstat(fd, &stand_in) == 0 &&
        stand_in.st_dev == info.st_dev && stand_in.st_ino == info.st_ino) {
      return true;
    }
  }
  return false;
}

// The file's descriptor, opened: the standard one for the empty name, else
// the name opened with `flags`. -1 with PendingError set on failure.
int OpenHandle(ByteFile& file, int standard, int flags) {
  file.standard = file.name.empty();
  if (file.standard) return standard;
  int handle = SysOpen(file.name.c_str(), flags | O_CLOEXEC, 0666);
  if (handle < 0) {
    int error = errno;
    struct stat info;
    bool closed = SysStat(file.name.c_str(), &info) == 0 && IsClosedStandIn(info);
    PendingError = closed ? 6 : ErrorNumberOf(error, file.name.c_str());
  }
  return handle;
}

bool IsTakenStandardHandle(const ByteFile& file, int standard) {
  return file.standard && g_process.standard_closed[standard];
}

// Opens the output; with `input` given, refuses the very file it has open.
bool OpenOutput(ByteFile& file, const ByteFile* input) {
  if (!ReadyToOpen(file)) return true;
  // Not emptied at open: the opened file is checked first.
  int handle = OpenHandle(file, 1, O_WRONLY | O_CREAT);
  if (handle < 0) return true;
  // A handle closed at start is no file, so it is the same as nothing.
  bool closed_at_start =
      (input != nullptr && IsTakenStandardHandle(*input, 0)) || IsTakenStandardHandle(file, 1);
  if (input != nullptr && input->state == FileState::kOpen && !closed_at_start &&
      WritesInto(handle, input->handle)) {
    CloseHandle(file, handle);
    return false;
  }
  // Another name of the standard output's own file (/dev/stdout, say) is
  // written through the standard output, so that the console text written
  // there keeps its place instead of overwriting the data or being
  // overwritten; nor is anything emptied that the shell left there.
  if (!file.standard && !g_process.standard_closed[1] &&
      (SysFcntl(1, F_GETFL) & O_ACCMODE) != O_RDONLY && CompareData(handle, 1) == SameData::kYes) {
    SysClose(handle);
    handle = 1;
    file.standard = true;
  }
  struct stat info;
  if (SysFstat(handle, &info) != 0) {
    PendingError = ErrnoNumber();
    CloseHandle(file, handle);
    return true;
  }
  if (!MakeOpen(file, handle)) return true;
  // Emptied only now that nothing else can fail first. An empty file is left
  // as it is: emptying it anyway would make ext4 flush the new bytes at
  // close, as it does for a file replaced by truncation.
  if (!file.standard && S_ISREG(info.st_mode) && info.st_size > 0 && SysFtruncate(handle, 0) != 0) {
    PendingError = ErrnoNumber();
    CloseHandle(file, handle);
    MakeClosed(file);
    return true;
  }
  // A terminal shows what is written at once.
  bool gathers = !(file.standard && S_ISCHR(info.st_mode));
  file.write_capacity = gathers ? file.block.size() : 0;
  Register(file);
  return true;
}

}  // namespace

void AlignedBlock::Allocate(size_t size) {
  if (size == size_) return;
  Release();
  data_ = static_cast<unsigned char*>(std::aligned_alloc(kPageSize, size));
  size_ = data_ != nullptr ? size : 0;
}

void AlignedBlock::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

ByteFile::~ByteFile() {
  if (state != FileState::kOpen) return;
  WriteHeld(*this, false);
  CloseHandle(*this, handle);
  MakeClosed(*this);
}

void BindName(ByteFile& file, std::string_view name) {
  if (file.state == FileState::kOpen) MakeClosed(file);
  file.state = FileState::kClosed;
  file.name = std::string(name.substr(0, name.find('\0')));
}

void OpenForReading(ByteFile& file) {
  if (!ReadyToOpen(file)) return;
  int handle = OpenHandle(file, 0, O_RDONLY);
  if (handle < 0) return;
  // Linux opens a directory read-only; a directory is no input.
  struct stat info;
  if (SysFstat(handle, &info) == 0 && S_ISDIR(info.st_mode)) {
    CloseHandle(file, handle);
    PendingError = IsClosedStandIn(info) ? 6 : 5;
    return;
  }
  if (!MakeOpen(file, handle)) return;
  file.reads_ahead = SysSeek(handle, 0, SEEK_CUR) >= 0;
}

void CreateForWriting(ByteFile& file) { OpenOutput(file, nullptr); }

bool CreateApartFrom(ByteFile& file, const ByteFile& input) { return OpenOutput(file, &input); }

bool IsSameFile(const ByteFile& first, const ByteFile& second) {
  return CompareData(first.handle, second.handle) != SameData::kNo;
}

bool AtEndAsked(ByteFile& file) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return false;
  }
  if (!file.reads_ahead || file.read_ahead_error != 0) return false;
  ssize_t count = SysRead(file.handle, file.block.data(), file.block.size());
  if (count < 0) {
    file.read_ahead_error = ErrnoNumber();
    return false;
  }
  file.read_next = 0;
  file.read_end = static_cast<size_t>(count);
  return count == 0;
}

void ReadByteFetching(ByteFile& file, unsigned char& byte) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return;
  }
  if (file.read_ahead_error != 0) {
    PendingError = file.read_ahead_error;
    return;
  }
  ssize_t count = SysRead(file.handle, file.block.data(), file.block.size());
  if (count < 0) {
    PendingError = ErrnoNumber();
  } else if (count == 0) {
    PendingError = 100;
  } else {
    file.read_end = static_cast<size_t>(count);
    file.read_next = 1;
    byte = file.block[0];
  }
}

void WriteByteFlushing(ByteFile& file, unsigned char byte) { WriteBytesFlushing(file, &byte, 1); }

void WriteBytesFlushing(ByteFile& file, const unsigned char* bytes, size_t count) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return;
  }
  if (file.write_capacity == 0) {
    if (PendingError == 0) HandOver(file, bytes, count, true);
    return;
  }
  while (count > 0 && PendingError == 0) {
    size_t piece = std::min(count, file.write_capacity - file.write_held);
    std::memcpy(file.block.data() + file.write_held, bytes, piece);
    file.write_held += piece;
    bytes += piece;
    count -= piece;
    if (file.write_held == file.write_capacity) WriteHeld(file, true);
  }
}

std::span<unsigned char> WriteRoom(ByteFile& file) {
  if (PendingError != 0) return {};
  return {file.block.data() + file.write_held, file.write_capacity - file.write_held};
}

void CommitWritten(ByteFile& file, size_t count) {
  file.write_held += count;
  if (file.write_held == file.write_capacity) WriteHeld(file, true);
}

void CloseFile(ByteFile& file) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return;
  }
  WriteHeld(file, true);
  if (!file.standard && SysClose(file.handle) != 0) {
    PendingError = ErrnoNumber();
  }
  MakeClosed(file);
}

void FlushHeldFor(int fd, bool report) {
  for (ByteFile* file = g_written_files; file != nullptr; file = file->next_written) {
    if (fd == -1 || file->handle == fd) WriteHeld(*file, report);
  }
}

}  // namespace frame

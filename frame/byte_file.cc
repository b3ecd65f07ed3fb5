#include "frame/byte_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame/sys_calls.h"

namespace frame {
namespace {

constexpr int kStandardHandleCount = 3;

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

void StoreErrno() { PendingError = ErrorNumberOf(errno); }

// Hands the held bytes to the platform; the block is empty afterwards
// whatever the outcome.
void WriteHeld(ByteFile& file, bool report) {
  size_t count = file.write_held;
  file.write_held = 0;
  if (count == 0) return;
  ssize_t written = SysWrite(file.handle, file.block.data(), count);
  if (!report) return;
  if (written < 0) {
    StoreErrno();
  } else if (static_cast<size_t>(written) < count) {
    PendingError = 101;
  }
}

void MakeClosed(ByteFile& file) {
  Unregister(file);
  file.state = FileState::kClosed;
  file.handle = -1;
  file.read_next = file.read_end = 0;
  file.write_held = file.write_capacity = 0;
  file.block = {};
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

void MakeOpen(ByteFile& file, int handle) {
  file.state = FileState::kOpen;
  file.handle = handle;
  if (!file.name.empty()) file.block.resize(kFileBlockSize);
}

}  // namespace

void BindName(ByteFile& file, std::string_view name) {
  if (file.state == FileState::kOpen) MakeClosed(file);
  file.state = FileState::kClosed;
  file.name = std::string(name.substr(0, name.find('\0')));
}

void OpenForReading(ByteFile& file) {
  if (!ReadyToOpen(file)) return;
  if (file.name.empty()) {
    MakeOpen(file, 0);
    return;
  }
  int handle = SysOpen(file.name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (handle < 0) {
    PendingError = ErrorNumberOf(errno, file.name.c_str());
    return;
  }
  // Linux opens a directory read-only; a directory is no input.
  struct stat info;
  if (SysFstat(handle, &info) == 0 && S_ISDIR(info.st_mode)) {
    SysClose(handle);
    PendingError = 5;
    return;
  }
  MakeOpen(file, handle);
}

void CreateForWriting(ByteFile& file) {
  if (!ReadyToOpen(file)) return;
  if (file.name.empty()) {
    MakeOpen(file, 1);
    return;
  }
  int handle = SysOpen(file.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (handle < 0) {
    PendingError = ErrorNumberOf(errno, file.name.c_str());
    return;
  }
  MakeOpen(file, handle);
  file.write_capacity = file.block.size();
  Register(file);
}

bool AtEndAsked(ByteFile& file) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return false;
  }
  // The block is empty, so the platform's position is the reader's.
  off_t position = SysSeek(file.handle, 0, SEEK_CUR);
  off_t size = SysSeek(file.handle, 0, SEEK_END);
  if (SysSeek(file.handle, position, SEEK_SET) < 0) return false;
  return static_cast<uint64_t>(position) >= static_cast<uint64_t>(size);
}

void ReadByteFetching(ByteFile& file, unsigned char& byte) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return;
  }
  bool buffered = !file.block.empty();
  unsigned char* target = buffered ? file.block.data() : &byte;
  ssize_t count = SysRead(file.handle, target, buffered ? file.block.size() : 1);
  if (count < 0) {
    StoreErrno();
  } else if (count == 0) {
    PendingError = 100;
  } else if (buffered) {
    file.read_end = static_cast<size_t>(count);
    file.read_next = 1;
    byte = file.block[0];
  }
}

void WriteByteFlushing(ByteFile& file, unsigned char byte) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return;
  }
  if (file.write_capacity == 0) {
    ssize_t written = SysWrite(file.handle, &byte, 1);
    if (written < 0) {
      StoreErrno();
    } else if (written == 0) {
      PendingError = 101;
    }
    return;
  }
  file.block[file.write_held++] = byte;
  WriteHeld(file, true);
}

void WriteBytesFlushing(ByteFile& file, const unsigned char* bytes, size_t count) {
  while (count > 0 && PendingError == 0) {
    if (file.write_capacity == 0) {
      WriteByteFlushing(file, *bytes++);
      --count;
      continue;
    }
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
  if (file.handle >= kStandardHandleCount && SysClose(file.handle) != 0) {
    StoreErrno();
  }
  MakeClosed(file);
}

bool IsSameFile(const ByteFile& open_file, std::string_view name) {
  struct stat input;
  struct stat output;
  if (SysFstat(open_file.handle, &input) != 0) return false;
  std::string path(name.substr(0, name.find('\0')));
  int found = path.empty() ? SysFstat(1, &output) : SysStat(path.c_str(), &output);
  return found == 0 && input.st_dev == output.st_dev && input.st_ino == output.st_ino;
}

void FlushWrittenFiles() {
  for (ByteFile* file = g_written_files; file != nullptr; file = file->next_written) {
    WriteHeld(*file, false);
  }
}

}  // namespace frame

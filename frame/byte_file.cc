#include "frame/byte_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "frame/aligned_block.h"
#include "frame/same_file.h"
#include "frame/standard_handles.h"
#include "frame/stream.h"
#include "frame/sys_calls.h"

namespace frame {
namespace {

uint16_t ErrnoNumber() { return ErrorNumberOf(errno); }

// Hands the gathered bytes to the platform; a failure is stored only when
// kReported.
void WriteGathered(ByteFile& file, Failures failures) {
  file.stream->SendThrough(nullptr, 0, failures);
}

// Leaves the stream; the descriptor is closed unless it is standard or its
// stream still has bytes unwritten that an end request left for the ending
// sequence, which writes them there. Gives the close's result.
int LeaveStreamAndClose(ByteFile& file) {
  Stream& stream = *file.stream;
  stream.Leave(file.direction);
  bool keep = file.standard || (stream.fd() == file.handle && stream.HasUnwritten());
  int closed = keep ? 0 : SysClose(file.handle);
  file.state = FileState::kClosed;
  file.handle = -1;
  file.standard = false;
  file.direction = Transfer::kWriting;
  file.stream = &g_no_stream;
  return closed;
}

// The steps shared by OpenForReading and CreateForWriting, up to the open:
// the block is had first, so that nothing is made or emptied when the tool
// cannot run.
bool ReadyToOpen(ByteFile& file, AlignedBlock& block) {
  if (file.state == FileState::kUnbound) {
    PendingError = 102;
    return false;
  }
  if (file.state == FileState::kOpen) CloseFile(file);
  block.Allocate(kFileBlockSize);
  if (block.empty()) {
    PendingError = 8;
    return false;
  }
  return true;
}

void CloseHandle(const ByteFile& file, int handle) {
  if (!file.standard) SysClose(handle);
}

// Joins the stream of `handle`; false, with the handle closed and 4 stored,
// when no stream record is left.
bool MakeOpen(ByteFile& file, int handle, AlignedBlock& block, Transfer direction,
              Gathering gathering) {
  Stream* stream = StreamOf(handle);
  if (stream == nullptr) {
    CloseHandle(file, handle);
    PendingError = 4;
    return false;
  }
  stream->Join(block, direction, gathering);
  file.state = FileState::kOpen;
  file.handle = handle;
  file.direction = direction;
  file.stream = stream;
  return true;
}

// Whether `info` is that of the placeholder of a standard handle closed at
// start (frame/standard_handles.h), which another name of the handle
// (/dev/stdin, say) leads to.
bool IsPlaceholderOfClosedHandle(const struct stat& info) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat placeholder;
    if (g_standard_closed[fd] && SysFstat(fd, &placeholder) == 0 &&
        placeholder.st_dev == info.st_dev && placeholder.st_ino == info.st_ino) {
      return true;
    }
  }
  return false;
}

// The file's descriptor, opened: the standard one for the empty name, else
// the name opened with `flags`. -1 on failure, with PendingError set unless
// an end request gave the open up.
int OpenHandle(ByteFile& file, int standard, int flags) {
  file.standard = file.name.empty();
  if (file.standard) return standard;
  int handle = SysOpen(file.name.c_str(), flags | O_CLOEXEC, 0666);
  // An open that an end request gave up (a FIFO waiting for its other end)
  // is no failure: the next CheckIo acts on the request.
  if (handle < 0 && errno != EINTR) {
    int error = errno;
    struct stat info;
    bool closed = SysStat(file.name.c_str(), &info) == 0 && IsPlaceholderOfClosedHandle(info);
    PendingError = closed ? 6 : ErrorNumberOf(error, file.name.c_str());
  }
  return handle;
}

// A pipe of the platform's default size makes both ends wait for each
// other every 64 KiB; grown to a block or more where the system allows.
void GrowPipe(int handle, const struct stat& info) {
  constexpr int kPipeSize = 1 << 20;
  if (S_ISFIFO(info.st_mode)) SysFcntl(handle, F_SETPIPE_SZ, kPipeSize);
}

bool IsTakenStandardHandle(const ByteFile& file, int standard) {
  return file.standard && g_standard_closed[standard];
}

// Opens the output; with `input` given, refuses the very file it has open.
bool OpenOutput(ByteFile& file, const ByteFile* input) {
  AlignedBlock block;
  if (!ReadyToOpen(file, block)) return true;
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
  if (!file.standard && !g_standard_closed[1] && (SysFcntl(1, F_GETFL) & O_ACCMODE) != O_RDONLY &&
      CompareData(handle, 1) == SameData::kYes) {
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
  // A terminal shows what is written at once.
  const Gathering gathering =
      file.standard && TakesWritesAtOnce(info) ? Gathering::kAtOnce : Gathering::kIntoBlocks;
  if (!MakeOpen(file, handle, block, Transfer::kWriting, gathering)) return true;
  GrowPipe(handle, info);
  // Emptied only now that nothing else can fail first. An empty file is left
  // as it is: emptying it anyway would make ext4 flush the new bytes at
  // close, as it does for a file replaced by truncation.
  if (!file.standard && S_ISREG(info.st_mode) && info.st_size > 0 && SysFtruncate(handle, 0) != 0) {
    PendingError = ErrnoNumber();
    LeaveStreamAndClose(file);
  }
  return true;
}

}  // namespace

ByteFile::~ByteFile() {
  if (state != FileState::kOpen) return;
  WriteGathered(*this, Failures::kDropped);
  LeaveStreamAndClose(*this);
}

void BindName(ByteFile& file, std::string_view name) {
  if (file.state == FileState::kOpen) LeaveStreamAndClose(file);
  file.state = FileState::kClosed;
  file.name = std::string(name.substr(0, name.find('\0')));
}

void OpenForReading(ByteFile& file) {
  AlignedBlock block;
  if (!ReadyToOpen(file, block)) return;
  int handle = OpenHandle(file, 0, O_RDONLY);
  if (handle < 0) return;
  // Linux opens a directory read-only; a directory is no input.
  struct stat info;
  bool known = SysFstat(handle, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    CloseHandle(file, handle);
    PendingError = IsPlaceholderOfClosedHandle(info) ? 6 : 5;
    return;
  }
  if (!MakeOpen(file, handle, block, Transfer::kReading, Gathering::kIntoBlocks)) return;
  if (known) GrowPipe(handle, info);
  file.stream->SetSeekable(SysSeek(handle, 0, SEEK_CUR) >= 0);
}

void CreateForWriting(ByteFile& file) { OpenOutput(file, nullptr); }

bool CreateApartFrom(ByteFile& file, const ByteFile& input) { return OpenOutput(file, &input); }

bool AtEndSlow(ByteFile& file) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return false;
  }
  return file.direction == Transfer::kReading && file.stream->AtEndSlow();
}

void ReadByteSlow(ByteFile& file, unsigned char& byte) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return;
  }
  Stream& stream = *file.stream;
  if (file.direction != Transfer::kReading) {
    PendingError = 6;
    return;
  }
  if (stream.fetch_error() != 0) {
    PendingError = stream.fetch_error();
    return;
  }
  long count = stream.FetchBlock();
  if (count < 0) {
    if (errno != EINTR) PendingError = ErrnoNumber();
  } else if (count == 0) {
    PendingError = 100;
  } else {
    byte = stream.TakeHeldByte();
  }
}

void WriteByteSlow(ByteFile& file, unsigned char byte) { WriteBytesSlow(file, &byte, 1); }

void WriteBytesSlow(ByteFile& file, const unsigned char* bytes, size_t count) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return;
  }
  if (file.direction == Transfer::kReading) {
    PendingError = 6;
    return;
  }
  Stream& stream = *file.stream;
  if (!stream.Gathers()) {
    if (PendingError != 0) return;
    uint16_t failure = FailureOf(stream.SendThrough(bytes, count, Failures::kReported), count);
    if (failure != 0) PendingError = failure;
    return;
  }
  stream.Gather(bytes, count);
}

std::span<unsigned char> WriteRoom(ByteFile& file) {
  if (PendingError != 0) return {};
  return file.stream->FreeRoom();
}

void CommitWritten(ByteFile& file, size_t count) {
  Stream& stream = *file.stream;
  stream.AddGathered(count);
  // A full block is handed over at once, as WriteByte hands it over.
  stream.RoomFor(1);
}

void CloseFile(ByteFile& file) {
  if (file.state != FileState::kOpen) {
    PendingError = 103;
    return;
  }
  if (file.direction == Transfer::kWriting) WriteGathered(file, Failures::kReported);
  if (LeaveStreamAndClose(file) != 0) PendingError = ErrnoNumber();
}

}  // namespace frame

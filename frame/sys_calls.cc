#include "frame/sys_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "frame/program.h"

namespace frame {
namespace {

int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int StatCall(const char* path, struct stat* info) { return ::stat(path, info); }

constexpr SystemCalls kRealSystemCalls = {
    ::read, ::write, OpenCall, ::lseek, ::close, ::fstat, StatCall, ::poll,
};

// Repeats a call that a signal interrupted. A recorded stop signal ends the
// tool instead, so that a read blocked on a pipe or terminal stops at once.
template <typename Call>
auto Repeating(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
    ActOnStopSignal();
  }
}

// True when the directory part of `path` names no existing directory.
bool DirectoryPartMissing(const char* path) {
  std::string directory(path);
  size_t slash = directory.find_last_of('/');
  if (slash == std::string::npos) return false;
  directory.resize(slash == 0 ? 1 : slash);
  struct stat info;
  return g_system_calls.stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode);
}

}  // namespace

SystemCalls g_system_calls = kRealSystemCalls;

const SystemCalls& RealSystemCalls() { return kRealSystemCalls; }

ssize_t SysRead(int fd, void* buffer, size_t count) {
  return Repeating([&] { return g_system_calls.read(fd, buffer, count); });
}

ssize_t SysWrite(int fd, const void* buffer, size_t count) {
  return Repeating([&] { return g_system_calls.write(fd, buffer, count); });
}

int SysOpen(const char* path, int flags, mode_t mode) {
  return Repeating([&] { return g_system_calls.open(path, flags, mode); });
}

off_t SysSeek(int fd, off_t offset, int origin) { return g_system_calls.lseek(fd, offset, origin); }

int SysClose(int fd) {
  // A close is never repeated: after EINTR the descriptor is already gone.
  return g_system_calls.close(fd);
}

int SysFstat(int fd, struct stat* info) { return g_system_calls.fstat(fd, info); }

int SysStat(const char* path, struct stat* info) {
  return Repeating([&] { return g_system_calls.stat(path, info); });
}

int SysPoll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return Repeating([&] { return g_system_calls.poll(fds, count, timeout_ms); });
}

uint16_t ErrorNumberOf(int error, const char* path) {
  switch (error) {
    case ENOENT:
      return path != nullptr && DirectoryPartMissing(path) ? 3 : 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return 5;
    case EBADF:
      return 6;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return 101;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return 152;  // drive not ready
    case EPIPE:
      return 160;  // write fault: nobody reads the output any more
    case EIO:
      return 161;  // read or write fault of the device
    default:
      return 162;  // general failure
  }
}

}  // namespace frame

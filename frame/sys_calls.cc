#include "frame/sys_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace frame {
namespace {

int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int StatCall(const char* path, struct stat* info) { return ::stat(path, info); }

int FcntlCall(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

int IoctlCall(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}

// The table by hand: a new row leaves the rows above as they stand.
// clang-format off
constexpr SystemCalls kRealSystemCalls = {
    ::read,    ::write,     OpenCall,  ::lseek,     ::close,       ::fstat,     StatCall,
    ::fstatfs, ::ftruncate, FcntlCall, IoctlCall,   ::tcgetattr, ::tcsetattr,
    ::tcflush, ::tcgetpgrp, ::getpgrp, ::sigaction, ::sigprocmask, ::raise,     ::setitimer,
    std::aligned_alloc, ::eventfd, ::eventfd_read, ::eventfd_write, ::pthread_create,
    ::pthread_join, ::pread, ::sched_getaffinity,
    ::statx, ::ppoll, ::sigpending,
};
// clang-format on

InterruptPolicy g_give_up = nullptr;

// Makes a call again after a signal until the interrupt policy gives it up.
template <typename Call>
auto Repeating(Transfer transfer, Call call) {
  for (CallState state = CallState::kAboutToWait;; state = CallState::kInterrupted) {
    if (GivesUpWaiting(transfer, state)) {
      errno = EINTR;
      return decltype(call())(-1);
    }
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Makes a read-like call once: a signal that interrupts it gives -1 with
// errno EINTR, the interrupt policy told.
template <typename Call>
auto Once(Call call) {
  if (GivesUpWaiting(Transfer::kReading, CallState::kAboutToWait)) {
    errno = EINTR;
    return decltype(call())(-1);
  }
  auto result = call();
  if (result == -1 && errno == EINTR) {
    GivesUpWaiting(Transfer::kReading, CallState::kInterrupted);
    errno = EINTR;
  }
  return result;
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
  return Repeating(Transfer::kReading, [&] { return g_system_calls.read(fd, buffer, count); });
}

ssize_t SysReadOnce(int fd, void* buffer, size_t count) {
  return Once([&] { return g_system_calls.read(fd, buffer, count); });
}

void SetInterruptPolicy(InterruptPolicy give_up) { g_give_up = give_up; }

bool GivesUpWaiting(Transfer transfer, CallState state) {
  return g_give_up != nullptr && g_give_up(transfer, state);
}

namespace {

// Whether WriteCalls asks the interrupt policy before each call.
enum class Policy : bool { kNotAsked, kAsked };

// SysWrite's calls.
Written WriteCalls(int fd, const void* buffer, size_t count, Policy policy) {
  const char* bytes = static_cast<const char*>(buffer);
  Written done = {0, 0};
  // A write cut short by a suspend and resume, or by a signal, is no full
  // medium: the rest is written unless the interrupt policy gives it up.
  CallState state = CallState::kAboutToWait;
  while (done.taken < count) {
    if (policy == Policy::kAsked && GivesUpWaiting(Transfer::kWriting, state)) {
      done.error = EINTR;
      break;
    }
    ssize_t written = g_system_calls.write(fd, bytes + done.taken, count - done.taken);
    if (written < 0 && errno == EINTR) {
      state = CallState::kInterrupted;
      continue;
    }
    if (written < 0) {
      done.error = errno;
      break;
    }
    if (written == 0) break;
    done.taken += static_cast<size_t>(written);
    state = CallState::kInterrupted;  // a short count: a signal came between its bytes
  }
  return done;
}

}  // namespace

Written SysWrite(int fd, const void* buffer, size_t count) {
  return WriteCalls(fd, buffer, count, Policy::kAsked);
}

Written SysWriteOnSignalMaskedThread(int fd, const void* buffer, size_t count) {
  return WriteCalls(fd, buffer, count, Policy::kNotAsked);
}

int SysOpen(const char* path, int flags, mode_t mode) {
  // Opening a FIFO waits for its other end, as a read does.
  return Repeating(Transfer::kReading, [&] { return g_system_calls.open(path, flags, mode); });
}

int SysStat(const char* path, struct stat* info) {
  return Repeating(Transfer::kReading, [&] { return g_system_calls.stat(path, info); });
}

off_t SysSeek(int fd, off_t offset, int origin) { return g_system_calls.lseek(fd, offset, origin); }

int SysClose(int fd) {
  // A close is never repeated: after EINTR the descriptor is already gone.
  return g_system_calls.close(fd);
}

int SysFstat(int fd, struct stat* info) { return g_system_calls.fstat(fd, info); }

int SysFstatFresh(int fd, struct stat* info) {
  struct statx fresh;
  if (g_system_calls.statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
                           &fresh) != 0) {
    // A sandbox that refuses statx (ENOSYS, or EPERM from a seccomp
    // filter) still answers fstat, which is better than no status at all;
    // a descriptor that cannot be asked fails there too.
    return SysFstat(fd, info);
  }
  auto time = [](const statx_timestamp& at) { return timespec{at.tv_sec, at.tv_nsec}; };
  *info = {};
  info->st_dev = makedev(fresh.stx_dev_major, fresh.stx_dev_minor);
  info->st_ino = fresh.stx_ino;
  info->st_mode = fresh.stx_mode;
  info->st_nlink = fresh.stx_nlink;
  info->st_uid = fresh.stx_uid;
  info->st_gid = fresh.stx_gid;
  info->st_rdev = makedev(fresh.stx_rdev_major, fresh.stx_rdev_minor);
  info->st_size = static_cast<off_t>(fresh.stx_size);
  info->st_blksize = static_cast<blksize_t>(fresh.stx_blksize);
  info->st_blocks = static_cast<blkcnt_t>(fresh.stx_blocks);
  info->st_atim = time(fresh.stx_atime);
  info->st_mtim = time(fresh.stx_mtime);
  info->st_ctim = time(fresh.stx_ctime);
  return 0;
}

int SysFstatfs(int fd, struct statfs* info) { return g_system_calls.fstatfs(fd, info); }

int SysFtruncate(int fd, off_t length) { return g_system_calls.ftruncate(fd, length); }

int SysFcntl(int fd, int command, int argument) {
  return g_system_calls.fcntl(fd, command, argument);
}

int SysIoctl(int fd, unsigned long request, void* argument) {
  return g_system_calls.ioctl(fd, request, argument);
}

int SysTcgetattr(int fd, termios* mode) { return g_system_calls.tcgetattr(fd, mode); }

int SysTcsetattr(int fd, const termios& mode) {
  return g_system_calls.tcsetattr(fd, TCSANOW, &mode);
}

int SysTcflush(int fd, int queue) { return g_system_calls.tcflush(fd, queue); }

bool SysInForeground(int terminal) {
  return g_system_calls.tcgetpgrp(terminal) == g_system_calls.getpgrp();
}

int SysSigaction(int signal_number, const SignalAction* action, SignalAction* old) {
  return g_system_calls.sigaction(signal_number, action, old);
}

int SysSigprocmask(int how, const sigset_t* set, sigset_t* old) {
  return g_system_calls.sigprocmask(how, set, old);
}

int SysRaise(int signal_number) { return g_system_calls.raise(signal_number); }

int SysSetitimer(const itimerval& value) {
  return g_system_calls.setitimer(ITIMER_REAL, &value, nullptr);
}

uint16_t FailureOf(const Written& written, size_t wanted) {
  if (written.error == EINTR) return 0;
  if (written.error != 0) return ErrorNumberOf(written.error);
  return written.taken < wanted ? 101 : 0;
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
    case ENOMEM:
      return 8;  // not enough memory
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

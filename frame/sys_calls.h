#ifndef FRAME_SYS_CALLS_H_
#define FRAME_SYS_CALLS_H_

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace frame {

// The one seam through which the frame reaches the operating system. Tests
// replace entries to observe or fail calls; the wrappers below are what the
// frame calls.
struct SystemCalls {
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*open)(const char* path, int flags, mode_t mode);
  off_t (*lseek)(int fd, off_t offset, int origin);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* info);
  int (*stat)(const char* path, struct stat* info);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
};

// Points at the real calls unless a test has replaced them.
extern SystemCalls g_system_calls;

// The real calls, for restoring the seam after a test.
const SystemCalls& RealSystemCalls();

// Each wrapper returns what the call returns, -1 with errno on failure.
// An interrupted call is repeated, unless a stop signal is recorded: then the
// tool is ended by the interrupt end and the wrapper does not return.
ssize_t SysRead(int fd, void* buffer, size_t count);
ssize_t SysWrite(int fd, const void* buffer, size_t count);
int SysOpen(const char* path, int flags, mode_t mode);
off_t SysSeek(int fd, off_t offset, int origin);
int SysClose(int fd);
int SysFstat(int fd, struct stat* info);
int SysStat(const char* path, struct stat* info);
int SysPoll(struct pollfd* fds, nfds_t count, int timeout_ms);

// The error number of an errno value: DOS numbering for the platform's own
// codes, 101 for a full medium, 150 and above for device failures. Given the
// path of a failed open, a missing directory part turns 2 into 3.
uint16_t ErrorNumberOf(int error, const char* path = nullptr);

}  // namespace frame

#endif  // FRAME_SYS_CALLS_H_

#ifndef FRAME_SYS_CALLS_H_
#define FRAME_SYS_CALLS_H_

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <termios.h>

#include <cstdint>

namespace frame {

// A signal's disposition as the platform keeps it.
using SignalAction = struct sigaction;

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
  int (*fstatfs)(int fd, struct statfs* info);
  int (*ftruncate)(int fd, off_t length);
  int (*fcntl)(int fd, int command, int argument);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  int (*tcgetattr)(int fd, termios* mode);
  int (*tcsetattr)(int fd, int when, const termios* mode);
  int (*tcflush)(int fd, int queue);
  pid_t (*tcgetpgrp)(int fd);
  pid_t (*getpgrp)();
  int (*sigaction)(int signal_number, const SignalAction* action, SignalAction* old);
  int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old);
  int (*raise)(int signal_number);
  int (*setitimer)(int which, const itimerval* value, itimerval* old);
  void* (*aligned_alloc)(size_t alignment, size_t size);
  int (*eventfd)(unsigned int initial, int flags);
  int (*eventfd_read)(int fd, eventfd_t* value);
  int (*eventfd_write)(int fd, eventfd_t value);
  int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                        void* argument);
  int (*pthread_join)(pthread_t thread, void** result);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  int (*sched_getaffinity)(pid_t pid, size_t size, cpu_set_t* processors);
  int (*statx)(int dirfd, const char* path, int flags, unsigned int mask, struct statx* info);
  int (*ppoll)(struct pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
  int (*sigpending)(sigset_t* set);
};

// Points at the real calls unless a test has replaced them.
extern SystemCalls g_system_calls;

// The real calls, for restoring the seam after a test.
const SystemCalls& RealSystemCalls();

// Which way data moves: through a call that may wait, or between a file
// and its stream.
enum class Transfer { kReading, kWriting };

// When the interrupt policy is asked about a call that may wait: before the
// call, or after a signal interrupted it.
enum class CallState : bool { kAboutToWait, kInterrupted };

// Decides, for a call that may wait, whether it is given up.
using InterruptPolicy = bool (*)(Transfer transfer, CallState state);

// The policy that the wrappers below ask; without one, an interrupted call
// is always made again.
void SetInterruptPolicy(InterruptPolicy give_up);

// Whether the interrupt policy gives up a call about to wait now, or one
// that a signal has just interrupted, for waits that are not one call.
bool GivesUpWaiting(Transfer transfer, CallState state = CallState::kAboutToWait);

// Each wrapper returns what the call returns, -1 with errno on failure. A
// call that a signal interrupts is made again unless the interrupt policy
// gives it up; it then returns -1 with errno EINTR. No wrapper ends the
// process.
ssize_t SysRead(int fd, void* buffer, size_t count);
// The same read made once, for a wait that acts on what a handler recorded:
// a signal that interrupts it returns -1 with errno EINTR to the caller,
// after the interrupt policy has been told, and GivesUpWaiting then says
// whether the wait is given up.
ssize_t SysReadOnce(int fd, void* buffer, size_t count);
int SysOpen(const char* path, int flags, mode_t mode);
int SysStat(const char* path, struct stat* info);

// What SysWrite did: the bytes taken, and 0 when they are all of them, or
// the errno of the call that failed (EINTR: given up by the interrupt
// policy), or 0 with fewer taken when a call took nothing.
struct Written {
  size_t taken;
  int error;
};

// Writes all `count` bytes, call after call while each takes some; the bytes
// taken stay written whatever follows.
Written SysWrite(int fd, const void* buffer, size_t count);
// The same on a thread with every signal masked, which the interrupt
// policy does not concern: only the tool's own thread acts on end requests.
Written SysWriteOnSignalMaskedThread(int fd, const void* buffer, size_t count);

// These are never interrupted in a way that needs repeating.
off_t SysSeek(int fd, off_t offset, int origin);
int SysClose(int fd);
int SysFstat(int fd, struct stat* info);
// The same, asked of the file system itself past any attributes that it
// keeps: a FUSE view keeps them a second or longer, so that a file changed or
// replaced behind it still shows its old size, time and inode number. Where
// statx is refused, the plain status.
int SysFstatFresh(int fd, struct stat* info);
int SysFstatfs(int fd, struct statfs* info);
int SysFtruncate(int fd, off_t length);
int SysFcntl(int fd, int command, int argument = 0);
int SysIoctl(int fd, unsigned long request, void* argument);
int SysTcgetattr(int fd, termios* mode);
int SysTcsetattr(int fd, const termios& mode);  // at once, type-ahead kept
int SysTcflush(int fd, int queue);
bool SysInForeground(int terminal);  // this process's process group owns the terminal
int SysSigaction(int signal_number, const SignalAction* action, SignalAction* old);
int SysSigprocmask(int how, const sigset_t* set, sigset_t* old);
int SysRaise(int signal_number);
int SysSetitimer(const itimerval& value);  // the real-time timer, SIGALRM

// The error number of an errno value: DOS numbering for the platform's own
// codes, 101 for a full medium, 150 and above for device failures. Given the
// path of a failed open, a missing directory part turns 2 into 3.
uint16_t ErrorNumberOf(int error, const char* path = nullptr);

// The error number of a write of `wanted` bytes: that of the call that
// failed, or 101 when a call took nothing; 0 when every byte was taken or an
// end request gave the write up.
uint16_t FailureOf(const Written& written, size_t wanted);

}  // namespace frame

#endif  // FRAME_SYS_CALLS_H_

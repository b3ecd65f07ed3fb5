#ifndef TESTS_TEST_SUPPORT_H_
#define TESTS_TEST_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under /tmp, removed with everything in it at destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// fork(), throwing when no child can be made, so that a test never goes on
// with pid -1 or runs a child's part in itself.
pid_t ForkOrThrow();

// A program and its arguments as the argument vector execv takes, made
// before a fork so that the child needs no allocation.
class Command {
 public:
  Command(const std::string& program, const std::vector<std::string>& args);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // In the child: becomes the program; ends with status 127 when it cannot.
  [[noreturn]] void Exec() const;

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// A name in `dir` not used before by this process, for a run's standard
// output or error (`stream`), so that it goes when the folder goes.
std::string CaptureName(const ScopedTempDir& dir, const std::string& stream);

// In a child before exec: descriptor `target` becomes `path` opened with
// `flags`. A child that cannot be set up ends with status 126.
void RedirectInChild(const std::string& path, int target, int flags);

std::string ReadFile(const std::string& path);
// A descriptor of a new empty file, read-write, that no name leads to; -1
// when none can be made.
int NamelessFile();
// Reads descriptor `fd` (a pipe's or socket's end) until its end, `chunk`
// bytes a call at most.
std::string ReadToEnd(int fd, size_t chunk = 65536);
// All that the file open on `fd` holds, from its first byte; the position
// stays where it was.
std::string ContentOf(int fd);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// `length` bytes, each the low byte of the next number `random` gives.
std::string RandomBytes(std::mt19937& random, size_t length);
// Numbered lines ("line 0\n", "line 1\n", ...), whole, up to `bytes` or
// the few bytes past it that finish the last line.
std::string Text(size_t bytes);
// Two files "a" and "b" in `dir` of `size` bytes that differ at every tenth
// offset.
void WriteDiffering(const ScopedTempDir& dir, size_t size);

// A copy of `program` in `dir`, mode 0755, for a run as another user: the
// build folder may lie where that user cannot enter (a checkout in a home of
// mode 700), the test's folder never does. Gives the copy's path.
std::string CopyProgram(const ScopedTempDir& dir, const std::string& program);

struct RunOptions {
  std::string working_dir;  // empty: the test's own
  std::string stdin_path = "/dev/null";
  std::string stdout_path;  // empty: a capture file that the result returns
  // Runs in the child just before exec (limits, a user to become).
  std::function<void()> in_child;
};

struct RunResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;  // the bytes written to the standard output
  std::string err;
};

// Runs `program` with `args`, its controlling terminal detached (no /dev/tty);
// the capture files of its output lie in the test's folder `dir`.
RunResult RunTool(const ScopedTempDir& dir, const std::string& program,
                  const std::vector<std::string>& args, const RunOptions& options = {});

// Starts the same way without waiting; Finish waits and collects.
struct Started {
  pid_t pid;  // a child's: a failed fork throws
  std::string out_path;
  std::string err_path;
};
Started Start(const ScopedTempDir& dir, const std::string& program,
              const std::vector<std::string>& args, const RunOptions& options = {});
RunResult Finish(const Started& started);
// Whether the child has ended, left unreaped for Finish.
bool HasEnded(pid_t pid);
// Waits at most ten seconds for the tool to end by itself; a tool that
// hangs is killed and reported as such (exit_status -1, signal SIGKILL).
RunResult FinishWithin10s(const Started& started);

// In a child: from now on it runs on `count` processors, the first it may
// use, or the machine's first where it may use fewer (126 when it cannot).
void KeepToProcessors(int count);

// True when `out` is `before` followed by exactly one failure report for
// `error_number`; the report's location goes to `location` when given.
bool IsTextThenReport(const std::string& out, const std::string& before, int error_number,
                      std::string* location = nullptr);

// Checks `condition` until it is true or `timeout` has passed, calling
// `between` between two checks (a short sleep when none is given); whether it
// came true.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               const std::function<void()>& between = nullptr);

// The state letter of /proc/PID/stat ('R', 'S', 'T', ...); 0 when the
// process is gone.
char ProcessState(pid_t pid);

// Whether the process sleeps in the system call numbered `call`.
bool SleepsInCall(pid_t pid, long call);
// What the process waits on while it sleeps in the one wait of the tool's
// thread, a ppoll that polls the descriptor waited on first: the target of
// that descriptor ("pipe:[N]", a path, "anon_inode:[eventfd]" for a writer's
// or the workers' wake-up); empty when it sleeps in no ppoll.
std::string WaitsOn(pid_t pid);
// Whether the process sleeps in that wait for room to write.
bool WaitsForRoom(pid_t pid);
// Whether the process sleeps in a read of its input (BlockedInRead) in one
// sleep that lasted while every other thread slept in a futex: no writer
// thread has a block left to write, and none that failed can end that sleep
// any more, as its wake-up would have ended it.
bool WaitsForInputAlone(pid_t pid);
// Whether the process sleeps in a wait for a writer thread or for a worker,
// whose descriptor is an eventfd.
bool WaitsForAThread(pid_t pid);
// Whether the process sleeps waiting for bytes to come: in a read call, or
// in a wait for an input or a key.
bool BlockedInRead(pid_t pid);
// Whether a thread of the process (the tool's own, or the writer of its
// output) sleeps in a write to a full pipe, or the tool waits for room in its
// output.
bool BlockedWritingAPipe(pid_t pid);

// How many bytes the process has taken with read calls so far (rchar of
// /proc/PID/io).
uint64_t BytesReadBy(pid_t pid);

// The write calls that this process, all its threads and every child it has
// collected have made (syscw of /proc/self/io, which any user may read of
// itself, unlike an ended child's /proc/PID/io on some kernels); -1 when
// the kernel keeps no count. Allocates nothing, so a child may ask it
// between fork and exec.
int64_t OwnWriteCalls();

// The file position of the process's descriptor open on `path` (an absolute
// name without links), from /proc/PID/fdinfo; -1 when none is open there.
int64_t PositionOfOpenFile(pid_t pid, const std::string& path);

// The uid and gid of an unprivileged user for setpriv-like drops, or -1.
uid_t NobodyUid();

}  // namespace testing_support

#endif  // TESTS_TEST_SUPPORT_H_

#ifndef TESTS_TEST_SUPPORT_H_
#define TESTS_TEST_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

struct RunOptions {
  std::string working_dir;  // empty: the test's own
  std::string stdin_path = "/dev/null";
  std::string stdout_path;  // empty: a file that the result returns
  // Runs in the child just before exec (limits, a user to become).
  std::function<void()> in_child;
};

struct RunResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;  // the bytes written to the standard output
  std::string err;
};

// Runs `program` with `args`, its controlling terminal detached (no /dev/tty).
RunResult RunTool(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// Starts the same way without waiting; Finish waits and collects.
struct Started {
  pid_t pid;
  std::string out_path;
  std::string err_path;
};
Started Start(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});
RunResult Finish(const Started& started);

// True when `out` is `before` followed by exactly one failure report for
// `error_number`; the report's location goes to `location` when given.
bool IsTextThenReport(const std::string& out, const std::string& before, int error_number,
                      std::string* location = nullptr);

// How many bytes the process has taken with read calls so far (rchar of
// /proc/PID/io).
uint64_t BytesReadBy(pid_t pid);

// The uid and gid of an unprivileged user for setpriv-like drops, or -1.
uid_t NobodyUid();

}  // namespace testing_support

#endif  // TESTS_TEST_SUPPORT_H_

#include "tests/test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testing_support {

ScopedTempDir::ScopedTempDir() {
  char pattern[] = "/tmp/bytetools_test.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  // Others (an unprivileged user in a test) may enter and create files.
  chmod(path_.c_str(), 0777);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

namespace {

std::string CaptureFileName(const char* stream) {
  static std::atomic<int> counter{0};
  return "/tmp/bytetools_capture." + std::to_string(getpid()) + "." + std::to_string(counter++) +
         "." + stream;
}

void Redirect(const std::string& path, int target, int flags) {
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) _exit(126);
  dup2(fd, target);
  if (fd != target) close(fd);
}

}  // namespace

Started Start(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  Started started;
  started.out_path = options.stdout_path.empty() ? CaptureFileName("out") : options.stdout_path;
  started.err_path = CaptureFileName("err");
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  started.pid = fork();
  if (started.pid == 0) {
    setsid();  // no controlling terminal
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
      _exit(126);
    }
    Redirect(options.stdin_path, 0, O_RDONLY);
    Redirect(started.out_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
    Redirect(started.err_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
    if (options.in_child) options.in_child();
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return started;
}

RunResult Finish(const Started& started) {
  RunResult result;
  int status = 0;
  waitpid(started.pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = ReadFile(started.out_path);
  result.err = ReadFile(started.err_path);
  unlink(started.err_path.c_str());
  if (started.out_path.rfind("/tmp/bytetools_capture.", 0) == 0) {
    unlink(started.out_path.c_str());
  }
  return result;
}

RunResult RunTool(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options) {
  return Finish(Start(program, args, options));
}

bool IsTextThenReport(const std::string& out, const std::string& before, int error_number,
                      std::string* location) {
  if (out.compare(0, before.size(), before) != 0) return false;
  char number[4];
  std::snprintf(number, sizeof number, "%03d", error_number);
  static const std::regex kReport("Runtime error ([0-9]{3}) at ([0-9A-F]{4}:[0-9A-F]{4})\\.\r\n");
  std::smatch match;
  std::string rest = out.substr(before.size());
  if (!std::regex_match(rest, match, kReport) || match[1] != number) return false;
  if (location != nullptr) *location = match[2];
  return true;
}

uint64_t BytesReadBy(pid_t pid) {
  std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

uid_t NobodyUid() {
  const passwd* nobody = getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_uid : static_cast<uid_t>(-1);
}

}  // namespace testing_support

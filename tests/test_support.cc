/*
 * Runs a program in a child process, collects its exit status and output, and tells from /proc
 * what a running process is waiting for. Start settles the capture paths and the argument vector,
 * forks and redirects in the child; Finish reaps the child and reads the captures back. A started
 * child is to be finished once, and looking at it in between leaves it unreaped. The sleep checks
 * build on each other: the state letter and the current system call come first, then the polled
 * descriptor, then whole-process verdicts. Those are snapshots of a live process, so callers
 * repeat them through WaitUntil.
 */
#include "tests/test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

ScopedTempDir::ScopedTempDir() {
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and not
  // a string literal.
  char pattern[] = "/tmp/bytetools_test.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  // Others (an unprivileged user in a test) may enter and create files.
  chmod(path_.c_str(), 0777);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // The overload taking an error code reports a failed removal there instead of throwing out of a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Copies until end of file without asking for a size first, which matters for /proc files, whose
  // reported size is 0. A file that cannot be opened gives an empty string.
  content << in.rdbuf();
  return content.str();
}

int NamelessFile() {
  char path[] = "/tmp/bytetools_test.XXXXXX";
  int fd = mkstemp(path);
  // The open descriptor keeps the file alive after its name is gone; the kernel frees it at the
  // last close.
  if (fd >= 0) unlink(path);
  return fd;
}

std::string ReadToEnd(int fd, size_t chunk) {
  std::string content;
  std::vector<char> read_now(chunk);
  // A read error ends the loop just as the end of the data does, so the caller gets whatever
  // arrived before it.
  for (ssize_t count; (count = read(fd, read_now.data(), read_now.size())) > 0;) {
    content.append(read_now.data(), static_cast<size_t>(count));
  }
  return content;
}

std::string RandomBytes(std::mt19937& random, size_t length) {
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string Text(size_t bytes) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) text += "line " + std::to_string(line) + "\n";
  return text;
}

void WriteDiffering(const ScopedTempDir& dir, size_t size) {
  std::string a(size, 'a');
  std::string b = a;
  // Offsets 0, 10, 20 and so on change, so a size of 25 gives three differences.
  for (size_t i = 0; i < b.size(); i += 10) b[i] = 'b';
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
}

std::string ContentOf(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return "";
  std::string content(static_cast<size_t>(info.st_size), '\0');
  ssize_t got = pread(fd, content.data(), content.size(), 0);
  // Trims the buffer to what was really read, in case the file shrank after fstat; a failed read
  // gives an empty string.
  content.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return content;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string CopyProgram(const ScopedTempDir& dir, const std::string& program) {
  std::string copy = dir.File(std::filesystem::path(program).filename());
  std::filesystem::copy_file(program, copy);
  std::filesystem::permissions(
      copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  return copy;
}

pid_t ForkOrThrow() {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  return pid;
}

Command::Command(const std::string& program, const std::vector<std::string>& args)
    : words_{program} {
  words_.insert(words_.end(), args.begin(), args.end());
  // Pointers are taken only once every word is in place: a growing vector moves its strings, and
  // short ones keep their characters inside the object. Copying the class would leave the same
  // stale pointers, hence the deleted copy operations.
  for (std::string& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
}

void Command::Exec() const {
  execv(argv_[0], argv_.data());
  // Reached only when execv fails. _exit skips the exit handlers and the flushing of stdio buffers
  // that the child inherited from the test.
  _exit(127);
}

std::string CaptureName(const ScopedTempDir& dir, const std::string& stream) {
  static std::atomic<int> counter{0};
  return dir.File(".capture" + std::to_string(counter++) + "." + stream);
}

void RedirectInChild(const std::string& path, int target, int flags) {
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0 || dup2(fd, target) < 0) _exit(126);
  // When `target` was closed beforehand, open may return that very number; dup2 then changes
  // nothing, and closing it would undo the redirection.
  if (fd != target) close(fd);
}

Started Start(const ScopedTempDir& dir, const std::string& program,
              const std::vector<std::string>& args, const RunOptions& options) {
  Started started;
  started.out_path = options.stdout_path.empty() ? CaptureName(dir, "out") : options.stdout_path;
  started.err_path = CaptureName(dir, "err");
  Command command(program, args);

  started.pid = ForkOrThrow();
  if (started.pid == 0) {
    setsid();  // no controlling terminal
    // The change of folder precedes the redirections, so a relative stdin_path is looked up in
    // working_dir.
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
      _exit(126);
    }
    RedirectInChild(options.stdin_path, 0, O_RDONLY);
    RedirectInChild(started.out_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
    RedirectInChild(started.err_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
    // Runs after the redirections, so it can replace a standard descriptor again, and a limit or
    // user it sets does not affect opening the files above.
    if (options.in_child) options.in_child();
    command.Exec();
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
  return result;
}

bool HasEnded(pid_t pid) {
  siginfo_t info = {};
  // WNOWAIT leaves the child to be reaped later. With WNOHANG a running child gives 0 and a zero
  // si_pid, which is why `info` starts zeroed. A failing call, as for a pid that is no child,
  // counts as ended.
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

RunResult FinishWithin10s(const Started& started) {
  bool ended = WaitUntil([&] { return HasEnded(started.pid); });
  // The child has not been reaped, so its pid cannot have passed to another process by the time of
  // the kill.
  if (!ended) kill(started.pid, SIGKILL);
  return Finish(started);
}

void KeepToProcessors(int count) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(126);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++cpu) {
    // With processors 2, 3 and 5 allowed, a count of 2 chooses 2 and 3. A count of 4 exceeds the
    // three allowed, so the second test admits every number and 0 to 3 are chosen.
    if (CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < count) CPU_SET(cpu, &chosen);
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) _exit(126);
}

RunResult RunTool(const ScopedTempDir& dir, const std::string& program,
                  const std::vector<std::string>& args, const RunOptions& options) {
  return Finish(Start(dir, program, args, options));
}

bool IsTextThenReport(const std::string& out, const std::string& before, int error_number,
                      std::string* location) {
  if (out.compare(0, before.size(), before) != 0) return false;
  char number[4];
  std::snprintf(number, sizeof number, "%03d", error_number);
  static const std::regex kReport("Runtime error ([0-9]{3}) at ([0-9A-F]{4}:[0-9A-F]{4})\\.\r\n");
  std::smatch match;
  // The match refers into this string, so it must be a named variable that outlives the reads of
  // `match` below.
  std::string rest = out.substr(before.size());
  // regex_match needs the whole rest to fit, so text after the report fails it. For 101, "Runtime
  // error 101 at 0001:02AB.\r\n" passes and gives the location "0001:02AB".
  if (!std::regex_match(rest, match, kReport) || match[1] != number) return false;
  if (location != nullptr) *location = match[2];
  return true;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               const std::function<void()>& between) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The deadline is looked at only after a failed check, so the condition is tested at least
    // once even with a zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (between) {
      between();
    } else {
      // /proc offers nothing to wait on; a short pause between looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

char ProcessState(pid_t pid) {
  // The third field, after the name in parentheses (which may hold blanks).
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis is sought because the name may contain one itself. In "42 (a)b) S 1" it
  // is at index 7, and the state letter two further on, at 9.
  size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : 0;
}

bool SleepsInCall(pid_t pid, long call) {
  // /proc/PID/syscall starts with the number of the call a sleeping process
  // is in ("running" otherwise).
  std::string in = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  // The blank after the number keeps call 1 from matching a line that starts with "10 ".
  return ProcessState(pid) == 'S' && in.rfind(std::to_string(call) + " ", 0) == 0;
}

namespace {

// The first entry of the poll array of the ppoll the process sleeps in;
// false when it sleeps in none.
bool FirstPolled(pid_t pid, pollfd& first) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The call's number, then its arguments: the first is the poll's array.
  std::istringstream call(ReadFile(proc + "/syscall"));
  long number = -1;
  std::string fds;
  // For a process that is not blocked the file starts with a word, so reading a number fails and
  // the answer is false.
  if (!(call >> number >> fds) || number != SYS_ppoll || ProcessState(pid) != 'S') return false;
  int memory = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return false;
  // The argument is an address in the other process, printed in hexadecimal; its mem file is read
  // at that address as the offset.
  const ssize_t got = pread(memory, &first, sizeof first, std::stoll(fds, nullptr, 16));
  close(memory);
  return got == static_cast<ssize_t>(sizeof first);
}

}  // namespace

std::string WaitsOn(pid_t pid) {
  pollfd first = {};
  if (!FirstPolled(pid, first)) return "";
  std::error_code error;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(first.fd);
  return std::filesystem::read_symlink(link, error).string();
}

bool WaitsForRoom(pid_t pid) {
  pollfd first = {};
  return FirstPolled(pid, first) && (first.events & POLLOUT) != 0;
}

namespace {

// Whether every thread of the process but its first sleeps in a futex: no
// writer thread or worker writes or reads.
bool OtherThreadsIdle(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
    // The first thread's id equals the process id, so this skips it. A process with a single
    // thread therefore counts as idle.
    if (thread != pid && !SleepsInCall(thread, SYS_futex)) return false;
  }
  return !error;
}

// How often the first thread of the process has gone to sleep; -1 when
// unknown.
long VoluntarySwitches(pid_t pid) {
  const std::string id = std::to_string(pid);
  const std::string status = ReadFile("/proc/" + id + "/task/" + id + "/status");
  // The leading newline keeps the search from stopping inside "nonvoluntary_ctxt_switches:", which
  // ends in the same text.
  const std::string field = "\nvoluntary_ctxt_switches:";
  const size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size()));
}

}  // namespace

bool WaitsForInputAlone(pid_t pid) {
  // The other threads are seen idle between two looks at the same sleep:
  // a writer's failure found before they were seen would have woken it.
  const long switches = VoluntarySwitches(pid);
  if (switches < 0 || !BlockedInRead(pid) || !OtherThreadsIdle(pid)) return false;
  // Each new sleep raises the count, so 7 before and 7 after means one unbroken sleep, while 8
  // means the thread woke in between.
  return BlockedInRead(pid) && VoluntarySwitches(pid) == switches;
}

bool WaitsForAThread(pid_t pid) { return WaitsOn(pid) == "anon_inode:[eventfd]"; }

bool BlockedInRead(pid_t pid) {
  // A key and an input that may wait are waited for in a ppoll, which lets
  // a terminate signal or a resume in as it begins.
  if (SleepsInCall(pid, SYS_read)) return true;
  const std::string waits_on = WaitsOn(pid);
  // A ppoll also serves waits for a thread and for room in the output; both are excluded, leaving
  // waits for incoming bytes.
  return !waits_on.empty() && waits_on != "anon_inode:[eventfd]" && !WaitsForRoom(pid);
}

bool BlockedWritingAPipe(pid_t pid) {
  if (WaitsForRoom(pid)) return true;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return false;
  bool blocked = false;
  while (dirent* task = readdir(folder)) {
    if (task->d_name[0] == '.') continue;
    // Names the kernel function the thread sleeps in. Every thread is looked at, as the blocked
    // writer need not be the first.
    std::string wchan = ReadFile(tasks + "/" + task->d_name + "/wchan");
    blocked = blocked || wchan.find("pipe_write") != std::string::npos;
  }
  closedir(folder);
  return blocked;
}

uint64_t BytesReadBy(pid_t pid) {
  std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

int64_t OwnWriteCalls() {
  int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char io[512];
  // Leaves one byte for the terminator that strstr needs. The buffer is on the stack to keep the
  // function free of allocation.
  ssize_t got = read(fd, io, sizeof io - 1);
  close(fd);
  if (got <= 0) return -1;
  io[got] = '\0';
  const char* count = std::strstr(io, "syscw: ");
  return count == nullptr ? -1 : std::strtoll(count + 7, nullptr, 10);
}

int64_t PositionOfOpenFile(pid_t pid, const std::string& path) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& link : std::filesystem::directory_iterator(proc + "/fd", error)) {
    if (std::filesystem::read_symlink(link.path(), error) != path) continue;
    std::string info = ReadFile(proc + "/fdinfo/" + link.path().filename().string());
    // The number follows "pos:" after a tab, which stoll skips. The first descriptor found open on
    // the path decides.
    if (info.rfind("pos:", 0) == 0) return std::stoll(info.substr(4));
  }
  return -1;
}

uid_t NobodyUid() {
  const passwd* nobody = getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_uid : static_cast<uid_t>(-1);
}

}  // namespace testing_support

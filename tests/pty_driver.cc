/*
 * Forks the program onto a new pseudo-terminal and drives it from the master side, which the test
 * process keeps. ReadSome gathers what the child shows in screen_, and the condition waits call it
 * between checks, so that a full terminal buffer does not hold the child up meanwhile. Running
 * reaps the child and records its status; Finish waits for that, then drains the screen.
 */
#include "tests/pty_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tests/test_support.h"

namespace testing_support {

PtySession::PtySession(const std::string& program, const std::vector<std::string>& args,
                       const ScopedTempDir& dir, Launch launch) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  std::string slave_name = ptsname(master_);
  tcgetattr(master_, &initial_mode_);
  out_path_ = CaptureName(dir, "out");
  err_path_ = CaptureName(dir, "err");
  Command command(program, args);

  try {
    pid_ = ForkOrThrow();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the master must be closed here.
    close(master_);
    throw;
  }
  if (pid_ == 0) {
    // A new session has no controlling terminal, which lets the slave opened next become it.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);  // becomes the controlling tty
    if (slave < 0 || chdir(dir.path().c_str()) != 0) _exit(126);
    dup2(slave, 0);
    RedirectInChild(out_path_, 1, O_WRONLY | O_CREAT | O_TRUNC);
    RedirectInChild(err_path_, 2, O_WRONLY | O_CREAT | O_TRUNC);
    if (launch == Launch::kAsJob) {
      pid_t job = fork();
      if (job < 0) _exit(126);  // the leader must not wait as if a job ran
      if (job != 0) {
        int status = 0;
        waitpid(job, &status, 0);
        // Hands the job's end on as the leader's status: exit code 3 stays 3, and death by
        // SIGKILL, signal 9, becomes 137.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      // Into the foreground in a process group of its own, as a shell puts a
      // job.
      signal(SIGTTOU, SIG_IGN);
      // The new group starts in the background, where tcsetpgrp would raise SIGTTOU and stop the
      // job. The default must be back before Exec, because an ignored signal stays ignored across
      // it.
      setpgid(0, 0);
      tcsetpgrp(slave, getpid());
      signal(SIGTTOU, SIG_DFL);
    }
    close(slave);
    command.Exec();
  }
}

void PtySession::SignalForeground(int signal_number) {
  pid_t group = tcgetpgrp(master_);
  // Without the check, group 0 would signal the test's own process group, and -1 would turn into
  // process 1.
  if (group > 0) kill(-group, signal_number);
}

pid_t PtySession::ForegroundJob() const { return tcgetpgrp(master_); }

bool PtySession::ForegroundSuspended() const { return ProcessState(ForegroundJob()) == 'T'; }

bool PtySession::WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
  return testing_support::WaitUntil(condition, std::chrono::milliseconds(timeout_ms),
                                    [this] { ReadSome(10); });
}

PtySession::~PtySession() {
  // Once finished_ is set the child has been reaped, and its pid may belong to another process.
  if (!finished_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(master_);
}

bool PtySession::ReadSome(int timeout_ms) {
  pollfd ready = {master_, POLLIN, 0};
  if (poll(&ready, 1, timeout_ms) <= 0) return false;
  char chunk[4096];
  ssize_t count = read(master_, chunk, sizeof chunk);
  if (count <= 0) return false;  // EIO: the child's side is closed
  screen_.append(chunk, static_cast<size_t>(count));
  return true;
}

bool PtySession::WaitFor(std::string_view text, size_t from, int timeout_ms) {
  return WaitUntil([&] { return screen_.find(text, from) != std::string::npos; }, timeout_ms);
}

void PtySession::Collect(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) ReadSome(10);
}

bool PtySession::WaitUntilBlockedInRead(int timeout_ms) {
  bool blocked = WaitUntil([this] { return BlockedInRead(ForegroundJob()); }, timeout_ms);
  // What the job wrote before it blocked is in the terminal's buffers now; a
  // poll of the master side takes it in without waiting.
  while (ReadSome(0)) {
  }
  return blocked;
}

void PtySession::Send(std::string_view keys) {
  if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("typing failed");
  }
}

int PtySession::KeysWaiting() const {
  // The terminal's side, opened for the question alone, so that the child's
  // end of the session still closes the terminal.
  int slave = open(ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return -1;
  int waiting = -1;
  if (ioctl(slave, FIONREAD, &waiting) != 0) waiting = -1;
  close(slave);
  return waiting;
}

bool PtySession::Running() {
  if (finished_) return false;
  int status;
  // A child can be reaped only once, so its end is kept in finished_ and status_ for later calls.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    finished_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int PtySession::Finish() {
  if (!WaitUntil([this] { return !Running(); }, 60000)) {
    // After 60 seconds the child is killed, and status_ keeps its initial -1.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    finished_ = true;
  }
  // Ends when the screen stays quiet for 50 ms, or when the read fails because the child's side is
  // closed.
  while (ReadSome(50)) {
  }
  return status_;
}

std::string PtySession::Stdout() const { return ReadFile(out_path_); }
std::string PtySession::Stderr() const { return ReadFile(err_path_); }

termios PtySession::Mode() const {
  termios mode{};
  tcgetattr(master_, &mode);
  return mode;
}

void PtySession::SetMode(const termios& mode) {
  if (tcsetattr(master_, TCSANOW, &mode) != 0) throw std::runtime_error("no mode put");
}

// Goes field by field, since a memcmp of the whole struct would also take in any padding and the
// fields left out here.
bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace testing_support

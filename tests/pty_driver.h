#ifndef TESTS_PTY_DRIVER_H_
#define TESTS_PTY_DRIVER_H_

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/test_support.h"

namespace testing_support {

// A program run as a child in the test's folder `dir`, whose controlling
// terminal (and standard input) is a fresh pseudo-terminal; its standard
// output and error go to capture files in `dir`. As a job, it runs in a
// process group of its own in the terminal's foreground, under a session
// leader that waits for it, as under a shell, so that it can be suspended with
// Ctrl-Z.
class PtySession {
 public:
  // How the program runs: as the session's leader itself, or as a job.
  enum class Launch : bool { kAsLeader, kAsJob };

  PtySession(const std::string& program, const std::vector<std::string>& args,
             const ScopedTempDir& dir, Launch launch = Launch::kAsLeader);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads the screen until `text` has appeared after `from` in all that was
  // shown, or `timeout_ms` passed; true when it appeared.
  bool WaitFor(std::string_view text, size_t from = 0, int timeout_ms = 10000);
  // Reads whatever the screen shows within `ms`.
  void Collect(int ms);
  // Reads the screen until the foreground job sleeps in a read (of a key or
  // of an input), then takes all it wrote before; whether that came within
  // `timeout_ms`.
  bool WaitUntilBlockedInRead(int timeout_ms = 10000);
  // Types keys on the terminal's keyboard.
  void Send(std::string_view keys);
  // The bytes typed that the terminal holds for the program to read: in its
  // line mode, only those of whole lines, and none that the line editing
  // took. -1 when that cannot be asked.
  int KeysWaiting() const;
  bool Running();
  // Sends `signal_number` to the terminal's foreground process group.
  void SignalForeground(int signal_number);
  // The leader of the terminal's foreground process group: the program,
  // also when it runs as a job.
  pid_t ForegroundJob() const;
  // Whether the leader of the foreground process group is suspended.
  bool ForegroundSuspended() const;
  // Reads the screen until `condition` is true or `timeout_ms` passed;
  // whether it came true.
  bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = 10000);
  // Waits for the end, reads the rest of the screen; the exit status, or -1
  // when a signal ended the child.
  int Finish();

  const std::string& screen() const { return screen_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // The terminal's mode now and as it was before the child started.
  termios Mode() const;
  // Puts `mode` on the terminal, as another program that uses it does.
  void SetMode(const termios& mode);
  const termios& initial_mode() const { return initial_mode_; }

 private:
  bool ReadSome(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  bool finished_ = false;
  std::string screen_;
  std::string out_path_;
  std::string err_path_;
  termios initial_mode_{};
};

// Whether two terminal modes agree in every flag and control character.
bool SameMode(const termios& a, const termios& b);

}  // namespace testing_support

#endif  // TESTS_PTY_DRIVER_H_

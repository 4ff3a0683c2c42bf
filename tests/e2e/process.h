// Running the real nerrad binary in black-box tests: spawn it with arguments, read what it writes,
// send it signals and wait for its exit, always under a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nerra::e2e {

// The nerrad binary of this build (NERRA_BINARY_DIR/src/nerrad/nerrad).
std::string NerradPath();

struct Exit {
  bool exited = false;  // false: killed by a signal or the deadline passed
  int code = -1;        // the exit status when `exited`
  int signal = 0;       // the terminating signal otherwise
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
};

// A child process with its standard output and error captured. Killed (SIGKILL) when destroyed
// while still running.
class Process {
 public:
  // `env` ("NAME=value" each) is added to the environment the child inherits.
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::string& cwd = "", const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until standard error holds `text` or the deadline passes; true when found.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds deadline);
  // The same for standard output.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds deadline);
  void Signal(int sig);
  // Reads the rest of the output and waits for the exit, up to the deadline.
  Exit Wait(std::chrono::milliseconds deadline);
  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }

 private:
  void Pump(int timeout_ms);
  bool WaitFor(const std::string& in, const std::string& text, std::chrono::milliseconds deadline);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// The string value of `key` in the compact JSON object `text` ("" when absent).
std::string Member(const std::string& text, const std::string& key);

// Runs to completion (30 s deadline).
Exit RunNerrad(const std::vector<std::string>& args, const std::string& cwd = "");

}  // namespace nerra::e2e

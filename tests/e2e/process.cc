/*
 * Runs a child process with its standard output and error on pipes and gathers both into strings.
 * The pipes are read only in Pump, which the waiting methods call, so output is collected only
 * while a caller waits. Wait records the exit status once it has reaped the child, and the
 * destructor goes by that status.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace nerra::e2e {

std::string NerradPath() {
  const char* dir = std::getenv("NERRA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/nerrad/nerrad";
}

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& cwd, const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, which could otherwise hold a
  // write end open and delay end of file; the dup2 copies do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child's environment is built before the fork: the child only calls exec.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The directory changes before the exec, so a relative binary path is resolved against cwd.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    ::execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  // An empty status means the child has not been reaped, so its pid is still its own to kill.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// One poll round: at most 4096 bytes from each ready pipe. End of file or a read error sets that
// descriptor to -1.
void Process::Pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return;
  if (::poll(fds, n, timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (r > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<size_t>(r));
    } else {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds deadline) {
  return WaitFor(err_, text, deadline);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds deadline) {
  return WaitFor(out_, text, deadline);
}

// `in` refers to out_ or err_, which Pump extends. Both pipes are drained whichever is searched,
// so the child cannot block on the other one.
bool Process::WaitFor(const std::string& in, const std::string& text,
                      std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (in.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end || (out_fd_ < 0 && err_fd_ < 0)) return false;
    Pump(100);
  }
  return true;
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

Exit Process::Wait(std::chrono::milliseconds deadline) {
  // Draining comes before reaping, since a child blocked on a full pipe would never exit.
  auto end = std::chrono::steady_clock::now() + deadline;
  while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < end) Pump(100);
  Exit e;
  while (!status_ && std::chrono::steady_clock::now() < end) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
    } else {
      ::usleep(10000);
    }
  }
  e.out = out_;
  e.err = err_;
  // Without a status the defaults stand. Death by SIGKILL gives exited false, code -1, signal 9.
  if (status_) {
    e.exited = WIFEXITED(*status_);
    e.code = e.exited ? WEXITSTATUS(*status_) : -1;
    e.signal = WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
  }
  return e;
}

Exit RunNerrad(const std::vector<std::string>& args, const std::string& cwd) {
  Process p(NerradPath(), args, cwd);
  return p.Wait(std::chrono::seconds(30));
}

std::string Member(const std::string& text, const std::string& key) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return m[1];
  return "";
}

}  // namespace nerra::e2e

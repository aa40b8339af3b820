#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until the child exits or the time-out passes, woken by the exit
// itself through a pidfd. False when pidfds are missing (Linux before 5.3,
// user-mode emulators), where the caller polls instead.
bool await_exit(pid_t pid, std::chrono::milliseconds timeout) {
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  pollfd exited{pidfd, POLLIN, 0};
  poll(&exited, 1, static_cast<int>(timeout.count()));
  close(pidfd);
  return true;
#else
  (void)pid;
  (void)timeout;
  return false;
#endif
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& output_path,
                 const std::string& cwd, const std::vector<std::string>& env) {
  // Everything the child needs is made before the fork: a child of a
  // threaded process must not allocate.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ > 0) return;
  const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) _exit(126);
  for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  close(out);
  execvp(args[0], args.data());
  _exit(127);
}

Process::~Process() {
  if (pid_ <= 0 || ended()) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
}

bool Process::ended() {
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!ended()) await_exit(pid_, timeout);
  while (!ended() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void Process::send(int signal) {
  if (!reaped_) kill(pid_, signal);
}

std::optional<int> run_to_end(const std::vector<std::string>& argv, const std::string& output_path,
                              std::chrono::milliseconds timeout, const std::string& cwd,
                              const std::vector<std::string>& env) {
  Process process(argv, output_path, cwd, env);
  return process.wait(timeout);
}

}  // namespace harness

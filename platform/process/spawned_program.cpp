// See spawned_program.h.
#include "platform/process/spawned_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


extern char** environ;

namespace platform {

namespace {

std::string startError(const std::string& path, int error) {
  if (error == EAGAIN || error == ENOMEM) return "no process could be had to run " + path + ": " + std::strerror(error);
  return path + " cannot be started: " + std::strerror(error);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& path, const std::vector<std::string>& arguments,
                                                  std::string& error, int handedFile) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = startError(path, errno);
    return nullptr;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  // dup2 onto itself clears close-on-exec too (glibc's posix_spawn), so any number passes.
  if (handedFile >= 0) posix_spawn_file_actions_adddup2(&actions, handedFile, kHandedFileDescriptor);
  // Nothing else of this process reaches the child, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, handedFile >= 0 ? kHandedFileDescriptor + 1 : STDERR_FILENO + 1);
  // The child starts with the default signal dispositions and mask, whatever this process set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  (void)::close(pipeEnds[1]);
  if (spawned != 0) {
    (void)::close(pipeEnds[0]);
    error = startError(path, spawned);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipeEnds[0]));
}

ChildProcess::~ChildProcess() {
  kill();
  (void)wait();
  (void)::close(output_);
}

ChildProcess::ReadResult ChildProcess::read(char* buffer, size_t length,
                                            std::chrono::steady_clock::time_point deadline, size_t& got) {
  got = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadResult::timedOut;
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (polled < 0 && errno != EINTR) return ReadResult::failed;
    if (polled <= 0) continue;
    const ssize_t n = ::read(output_, buffer, length);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return ReadResult::bytes;
    }
    if (n == 0) return ReadResult::end;
    if (errno != EINTR && errno != EAGAIN) return ReadResult::failed;
  }
}

void ChildProcess::kill() {
  platform::MutexLock lock(mutex_);
  // Until it is waited for, the pid is the child's (a child that has ended stays a zombie), so
  // the signal cannot reach another process.
  if (!reaped_) (void)::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
  {
    platform::MutexLock lock(mutex_);
    if (reaped_) return status_;
  }
  // Waits without reaping, so that a kill from another thread meanwhile still names the child.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  platform::MutexLock lock(mutex_);
  if (reaped_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
  return status_;
}

}  // namespace platform

/*
 * Runs a child over pipes, and holds file locks from a second process. Collect does the polling:
 * it gathers output and feeds waiting input in the same round, so that neither process stalls on a
 * full pipe. ReadUntil and Wait loop on it, while Write sends directly and blocks. m_status stays
 * -1 until Running or Wait reaps the child, which tells the destructor whether it still has to.
 * The lock holder reports over one pipe and learns from the other when to let go.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

// Pipes are close-on-exec so that no other child inherits an end of them.
void MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : m_input(options.input) {
  int in[2] = {-1, -1}, out[2], err[2];
  if (!options.inheritStdin) MakePipe(in);
  MakePipe(out);
  MakePipe(err);
  ::signal(SIGPIPE, SIG_IGN);
  m_pid = ::fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    if (options.inheritStdin) {
      // The child reads /dev/null here and is at the end of its input at once. No input pipe
      // exists, m_in stays -1 and Write does nothing.
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    } else {
      ::dup2(in[0], 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // putenv keeps the pointer instead of copying; the strings live in the child's copy of the
    // options until exec.
    for (const std::string& setting : options.env) ::putenv(const_cast<char*>(setting.c_str()));
    if (options.beforeExec != nullptr) options.beforeExec();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (!options.inheritStdin) {
    ::close(in[0]);
    m_in = in[1];
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's writing ends are closed by now. While it held them, reading would never report
  // the end of the output.
  m_outFd = out[0];
  m_errFd = err[0];
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& cwd)
    : ChildProcess(argv, [&cwd] {
        ProcessOptions options;
        options.cwd = cwd;
        return options;
      }()) {}

ChildProcess::~ChildProcess() {
  if (Running()) ::kill(m_pid, SIGKILL);
  for (int fd : {m_in, m_outFd, m_errFd})
    if (fd >= 0) ::close(fd);
  // Still negative if the child ran until the kill above. If Running reaped it, its pid must not
  // be waited for again.
  if (m_status < 0) {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::SendInput(bool blocking) {
  while (InputWaiting()) {
    // A pipe polled writable takes PIPE_BUF bytes without waiting.
    const size_t left = m_input.size() - m_inputSent;
    // With 10000 bytes left and a PIPE_BUF of 4096, the polled way sends 4096, 4096 and 1808 bytes
    // in three rounds.
    const size_t n = blocking ? left : std::min<size_t>(PIPE_BUF, left);
    const ssize_t w = ::write(m_in, m_input.data() + m_inputSent, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {  // the child no longer reads
      // SIGPIPE is ignored, so a vanished reader shows up as a failed write. Closing makes
      // InputWaiting false, which drops the rest of the input and ends the loops that wait on it.
      CloseInput();
      return;
    }
    m_inputSent += static_cast<size_t>(w);
    if (!blocking) return;
  }
}

bool ChildProcess::Collect(int timeoutMs) {
  struct pollfd fds[3];
  int n = 0;
  if (m_outFd >= 0) fds[n++] = {m_outFd, POLLIN, 0};
  if (m_errFd >= 0) fds[n++] = {m_errFd, POLLIN, 0};
  if (InputWaiting()) fds[n++] = {m_in, POLLOUT, 0};
  if (n == 0) return false;
  // A timeout also ends in true, with no revents set, so a caller with a deadline has to check it
  // itself.
  if (::poll(fds, n, timeoutMs) < 0) return errno == EINTR;
  for (int k = 0; k < n; ++k) {
    if (fds[k].revents == 0) continue;
    if (fds[k].fd == m_in) {
      SendInput(false);
      continue;
    }
    const bool isOut = fds[k].fd == m_outFd;
    char buffer[65536];
    // A pipe that only reports a hangup is read too: the read returns 0 and the descriptor is
    // closed below.
    ssize_t r = ::read(fds[k].fd, buffer, sizeof buffer);
    if (r > 0) {
      (isOut ? m_out : m_err).append(buffer, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      ::close(fds[k].fd);
      (isOut ? m_outFd : m_errFd) = -1;
    }
  }
  return true;
}

bool ChildProcess::ReadUntil(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_out.find(text) == std::string::npos && m_outFd >= 0) {
    // Worked out anew each round, so a child that keeps printing can't extend the deadline. Less
    // than a millisecond left rounds down to 0 and ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Collect(static_cast<int>(left.count()));
  }
  // m_out is never trimmed, so text printed before this call counts as well.
  return m_out.find(text) != std::string::npos;
}

bool ChildProcess::Running() {
  if (m_status >= 0) return false;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs.
  pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_status = StatusOf(status);
    return false;
  }
  return r == 0;
}

void ChildProcess::Write(const std::string& text) {
  if (m_in < 0) return;
  m_input += text;
  SendInput(true);
}

void ChildProcess::CloseInput() {
  if (m_in >= 0) ::close(m_in);
  m_in = -1;
}

int ChildProcess::Wait() {
  while (InputWaiting() && Collect(-1)) {
  }
  CloseInput();
  // Lasts until both output pipes are at their end, so a grandchild that inherited one keeps this
  // waiting even after the child exits.
  while (Collect(-1)) {
  }
  if (m_status < 0) {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_status = StatusOf(status);
  }
  return m_status;
}

FileLockHolder::FileLockHolder(const fs::path& path) {
  int ready[2], release[2];
  MakePipe(ready);
  MakePipe(release);
  m_pid = ::fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);  // else the holder would keep itself from seeing the end
    int fd = ::open(path.c_str(), O_RDWR);
    // flock blocks while another opener holds the file, and the constructor waits with it for this
    // byte.
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
    (void)!::write(ready[1], &ok, 1);
    char c;
    // No byte is ever sent; read returns 0 once the parent's end is closed, which also happens if
    // the test process dies.
    while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  m_release = release[1];
  char ok = 0;
  ssize_t r;
  while ((r = ::read(ready[0], &ok, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  // r is 0 when the holder died before reporting. The destructor doesn't run after a throwing
  // constructor, so the holder is reaped here.
  if (r != 1 || ok != 'L') {
    Release();
    throw std::runtime_error("can't lock " + path.string());
  }
}

FileLockHolder::~FileLockHolder() { Release(); }

// Must run once per object, since it closes and waits without checking whether that was done
// before.
void FileLockHolder::Release() {
  ::close(m_release);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool CanLockExclusively(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // flock locks belong to the open file, not the process, so a lock this process holds through
  // another open also makes this fail. Closing fd gives the lock back.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

size_t ThreadsOf(pid_t pid) {
  size_t threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    threads += task.is_directory() ? 1 : 0;
  return threads;
}

size_t ThreadsOnceSettledAt(pid_t pid, size_t expected) {
  size_t threads = ThreadsOf(pid);
  for (int tries = 0; threads != expected && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = ThreadsOf(pid);
  }
  // May still differ from expected after the last try, so a failing test shows the real count.
  return threads;
}

}  // namespace testing_support

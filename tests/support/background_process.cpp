/*
 * Starts a child with pipes on its standard input and output, buffers what it prints and reaps it.
 * ReadLine and ReadUntil search m_pending and have ReadMore add a chunk while what they want isn't
 * there; only ReadLine removes text from it. Finish closes the input pipe first, so that a child
 * reading to the end of its input can exit, then waits for it without a time limit.
 */
#include "tests/support/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {
namespace {
// Applies to each poll, so a program that keeps printing without a newline starts the wait anew
// with every chunk.
constexpr int kOutputWaitMs = 60 * 1000;
}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  int inPipe[2], outPipe[2];
  // The copies dup2 makes in the child lose the close-on-exec flag, while the original ends vanish
  // at exec. A child that kept inPipe[1] would never see the end of its own input.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  m_inFd = inPipe[1];
  m_outFd = outPipe[0];
  if (m_pid < 0) {
    ::close(m_inFd);
    ::close(m_outFd);
    throw std::runtime_error("fork failed");
  }
  signal(SIGPIPE, SIG_IGN);
}

BackgroundProcess::~BackgroundProcess() { Finish(); }

bool BackgroundProcess::ReadMore() {
  while (m_outFd >= 0) {
    struct pollfd fd = {m_outFd, POLLIN, 0};
    int ready = ::poll(&fd, 1, kOutputWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(m_outFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(m_outFd);
      m_outFd = -1;
      return false;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
    return true;
  }
  return false;
}

bool BackgroundProcess::ReadLine(std::string* line) {
  size_t end;
  while ((end = m_pending.find('\n')) == std::string::npos) {
    // A last line without a newline is not returned; it stays in m_pending.
    if (!ReadMore()) return false;
  }
  *line = m_pending.substr(0, end > 0 && m_pending[end - 1] == '\r' ? end - 1 : end);
  // With "ab\r\ncd" pending, end is 3: the line is "ab", four characters go and "cd" stays.
  m_pending.erase(0, end + 1);
  return true;
}

bool BackgroundProcess::ReadUntil(const std::string& text) {
  while (m_pending.find(text) == std::string::npos) {
    if (!ReadMore()) return false;
  }
  return true;
}

int BackgroundProcess::Finish() {
  if (m_inFd >= 0) {
    ::close(m_inFd);
    m_inFd = -1;
  }
  if (m_outFd >= 0) {
    ::close(m_outFd);
    m_outFd = -1;
  }
  if (m_pid > 0) {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Marks the child as reaped, so a later call skips waitpid and returns the kept status.
    m_pid = -1;
  }
  return m_status;
}

}  // namespace testing_support

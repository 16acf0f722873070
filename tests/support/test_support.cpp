#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "linkpatch-test-XXXXXX").string();
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("can't write " + path.string());
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.inheritStdin) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    } else {
      ::dup2(inPipe[0], 0);
    }
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    for (const std::string& setting : options.env) ::putenv(const_cast<char*>(setting.c_str()));
    if (options.beforeExec != nullptr) options.beforeExec();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Feed the input while collecting both outputs, so that no pipe fills up.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int inFd = inPipe[1];
  if (options.input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  ProcessResult result;
  int outFd = outPipe[0], errFd = errPipe[0];
  while (outFd >= 0 || errFd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == inFd) {
        ssize_t w = ::write(inFd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == options.input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = ::read(fds[k].fd, buffer, sizeof buffer);
      if (r > 0) {
        (fds[k].fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      } else {
        ::close(fds[k].fd);
        (fds[k].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

const Target& TargetPrograms() {
  static const Target target = [] {
    Target t;
    const char* stub = std::getenv("LINKPATCH_TARGET_PATCHER");
    const char* tool = std::getenv("LINKPATCH_TARGET_TOOL");
    const char* launcher = std::getenv("LINKPATCH_TARGET_LAUNCHER");
    t.patcher = stub != nullptr && *stub != '\0' ? fs::path(stub) : fs::path(LINKPATCH_BIN_DIR) / "linkpatch";
    t.tool = tool != nullptr && *tool != '\0' ? fs::path(tool) : fs::path(LINKPATCH_BIN_DIR) / "linkpatch-tool";
    t.launcher = launcher != nullptr ? launcher : "";
    t.windows = t.patcher.extension() == ".exe";
    const char* holdFile = std::getenv("LINKPATCH_TARGET_HOLD_FILE");
    if (holdFile != nullptr) t.holdFile = holdFile;
    return t;
  }();
  return target;
}

std::vector<std::string> TargetCommand(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (!TargetPrograms().launcher.empty()) argv.push_back(TargetPrograms().launcher);
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Normalized(const std::string& out) {
  if (!TargetPrograms().windows) return out;
  std::string text;
  text.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) {
      text += "<LF without CR>";
      continue;
    }
    text += out[i];
  }
  return text;
}

}  // namespace testing_support

// A program that runs beside a test: started without waiting, its standard
// output read line by line, and told to finish by the end of its standard
// input (POSIX host only).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class BackgroundProcess {
 public:
  // Starts argv[0] with its arguments in cwd (empty: the current folder).
  // Its standard error is the test's own.
  explicit BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});
  // Finishes the process if the test has not.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of its output without the line end ("\n" or "\r\n"); false
  // at the end of its output, or when no line came within a minute (a hung
  // program fails the test instead of stopping the whole run).
  bool ReadLine(std::string* line);
  // Reads its output until what has not been returned as a line holds text
  // (true), or as ReadLine gives up (false). That output is kept in pending().
  bool ReadUntil(const std::string& text);
  const std::string& pending() const { return m_pending; }
  // Closes its standard input and waits for it; returns its exit status
  // (128 + signal number when killed by one). Later calls return the same.
  int Finish();

 private:
  // Waits for more output and appends it to m_pending; false at its end or
  // after a minute without any.
  bool ReadMore();

  pid_t m_pid = -1;
  int m_inFd = -1;    // its standard input; -1 once closed
  int m_outFd = -1;   // its standard output; -1 once at its end
  std::string m_pending;  // output read past the last line returned
  int m_status = -1;  // valid once m_pid is -1 after a start
};

}  // namespace testing_support

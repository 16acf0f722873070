// A program run step by step, as a user at a console would: read what it has
// printed so far, then type (RunProcess runs one to its end). And a file held
// locked by another process.
// Test-only POSIX helpers for the Linux host.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

// A running child with pipes on its standard output and error, and on its
// standard input unless options.inheritStdin. The child starts in
// options.cwd (status 126 when it can't), with options.env set and
// options.beforeExec called; options.input is written to its standard input
// as it reads it, while the output is collected. Destruction kills a child
// that is still running and reaps it. RunProcess is this, run to its end.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
  // Started in cwd (empty: the current folder), with nothing else set.
  ChildProcess(const std::vector<std::string>& argv, const fs::path& cwd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Collects standard output until it contains text, the child closes it, or
  // timeoutMs passes. True when text was seen.
  bool ReadUntil(const std::string& text, int timeoutMs);
  // Everything the child has printed on standard output so far.
  const std::string& out() const { return m_out; }
  const std::string& err() const { return m_err; }
  // True while the child has not exited.
  bool Running();
  pid_t pid() const { return m_pid; }
  // Writes text after any input not yet written, waiting until all of it is.
  void Write(const std::string& text);
  void CloseInput();
  // Collects the output until the input not yet written is, closes standard
  // input, collects the rest of the output and waits: the exit status (128 +
  // signal number when killed by one).
  int Wait();

 private:
  // One poll round over the open output pipes, and the input pipe while input
  // is waiting; false when none of them is open.
  bool Collect(int timeoutMs);
  // Writes the input not yet written: all of it, waiting as long as that
  // takes (blocking), or one piece that a pipe polled writable takes at once.
  void SendInput(bool blocking);
  bool InputWaiting() const { return m_in >= 0 && m_inputSent < m_input.size(); }

  pid_t m_pid = -1;
  int m_in = -1, m_outFd = -1, m_errFd = -1;
  std::string m_input;     // m_input[m_inputSent..] is still to be written
  size_t m_inputSent = 0;
  std::string m_out, m_err;
  int m_status = -1;  // valid once reaped
};

// The threads of process pid, as Linux lists them in /proc/<pid>/task.
size_t ThreadsOf(pid_t pid);
// The same once the count is `expected`, or after two seconds: a joined
// thread's task can still be listed for a moment after the join returns.
size_t ThreadsOnceSettledAt(pid_t pid, size_t expected);

// Holds an exclusive flock(2) on a file from a separate process for as long
// as the object lives.
class FileLockHolder {
 public:
  explicit FileLockHolder(const fs::path& path);
  ~FileLockHolder();
  FileLockHolder(const FileLockHolder&) = delete;
  FileLockHolder& operator=(const FileLockHolder&) = delete;

 private:
  void Release();  // lets the holder go and reaps it

  pid_t m_pid = -1;
  int m_release = -1;  // closing it lets the holder go
};

// True when this process can take an exclusive flock(2) on the file at once
// (it is released again): no other opener holds the file without sharing.
bool CanLockExclusively(const fs::path& path);

}  // namespace testing_support

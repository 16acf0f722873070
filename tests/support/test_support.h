// Helpers for the tests: scoped temporary folders, whole-file reads and
// writes, and running a program as a user would (stdin, stdout, status).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace testing_support {

using Bytes = ByteVector;
namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return m_path; }
  fs::path operator/(const std::string& name) const { return m_path / name; }

 private:
  fs::path m_path;
};

Bytes ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const Bytes& bytes);

struct ProcessResult {
  int status = -1;   // exit status; 128 + signal number when killed by one
  std::string out;   // standard output
  std::string err;   // standard error
};

struct ProcessOptions {
  fs::path cwd;                // empty: the current folder
  std::string input;           // written to standard input, which is then closed
  bool inheritStdin = false;   // true: no pipe, /dev/null as standard input
  std::vector<std::string> env;  // extra NAME=VALUE settings
  // Called in the child before exec (for resource limits and the like).
  void (*beforeExec)() = nullptr;
};

// Runs argv[0] with its arguments and waits for it (a ChildProcess, see
// child_process.h, run to its end).
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The programs under test. The patcher and the tool may be the Windows
// builds run by a launcher (LINKPATCH_TARGET_LAUNCHER, say "wine"): then
// their output has "\r\n" line ends, which Normalized turns into "\n".
struct Target {
  fs::path patcher;            // the patcher stub (linkpatch or linkpatch.exe)
  fs::path tool;               // linkpatch-tool
  std::string launcher;        // empty, or the program that runs them
  bool windows = false;        // the Windows build
  // The Windows build's hold_file helper (tests/win32), from
  // LINKPATCH_TARGET_HOLD_FILE; empty when not given.
  fs::path holdFile;
};
const Target& TargetPrograms();
// argv for running program under the target's launcher.
std::vector<std::string> TargetCommand(const fs::path& program, const std::vector<std::string>& args);
// Output of a target program with Windows line ends turned into "\n"; a lone
// "\n" in Windows output (which a text-mode console never prints) is kept as
// it is so that a comparison notices it.
std::string Normalized(const std::string& out);

}  // namespace testing_support

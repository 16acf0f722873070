// The benchmark's child processes on the POSIX host: the patcher started
// through a small launcher for its wall time, CPU time and peak memory, and
// the tool's apply for its wall time.
#include "bench/launch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "bench/measure.h"

namespace bench {

namespace {

// What an apply through the tool leaves beside the game files, gone again so
// that the next run applies to a game without mods: its journal (in the
// mods folder, or beside the archives with --undo) and the ledger. Returns
// the journals' bytes.
uint64_t ForgetTheApply(const fs::path& game) {
  // The first loop only adds up sizes, in both places a journal can be; the deletions follow.
  // Errors go to ec, so a missing mods folder simply contributes nothing.
  uint64_t bytes = 0;
  std::error_code ec;
  for (const fs::path& folder : {game, game / "linkpatch-mods"})
    for (const auto& item : fs::directory_iterator(folder, ec))
      if (item.path().extension() == ".undo") bytes += fs::file_size(item.path(), ec);
  for (const auto& item : fs::directory_iterator(game, ec))
    if (item.path().extension() == ".undo") fs::remove(item.path(), ec);
  fs::remove_all(game / "linkpatch-mods", ec);
  return bytes;
}

}  // namespace

// The patcher is started by a fresh, small launcher process (this program
// again): a child forked straight from the benchmark would count the
// benchmark's own memory in its peak, which the kernel carries over exec.
int LauncherMain(int argc, char** argv) {
  // Both forms have six arguments, so argv[2] tells them apart. Here argv[3] is the tool, argv[4]
  // the patch and argv[5] the game folder; in the other form argv[2] to argv[5] are patch, game,
  // output file and input file.
  if (argc == 6 && std::strcmp(argv[2], TOOL_LAUNCHER_ARGUMENT) == 0) {
    // linkpatch-tool apply PATCH --dir GAME, its output dropped.
    const double start = Now();
    const pid_t pid = ::fork();
    if (pid < 0) return 3;
    if (pid == 0) {
      // The launcher's own standard output is the result file, so the tool's output has to go
      // elsewhere or it would mix with the figures line.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl(argv[3], "linkpatch-tool", "apply", argv[4], "--dir", argv[5], static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return 3;
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
    // This line is what the parent parses: wall seconds, CPU seconds, peak memory and the raw wait
    // status, in that order. The launcher returns 0 even when the tool failed, leaving the parent
    // to judge the status; nonzero means that the launcher itself could not do its work.
    std::printf("%.9f %.6f %ld %d\n", Now() - start, cpu, usage.ru_maxrss, status);
    return 0;
  }
  if (argc != 6) return 2;
  const char* patch = argv[2];
  const char* game = argv[3];
  const char* outputFile = argv[4];
  const char* inputFile = argv[5];
  const double start = Now();
  const pid_t pid = ::fork();
  if (pid < 0) return 3;
  if (pid == 0) {
    // Both files are opened before chdir, so relative names still refer to the launcher's folder.
    // The patch is executed after it, so a relative patch path would be resolved from the game
    // folder.
    const int in = ::open(inputFile, O_RDONLY);
    const int out = ::open(outputFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a failed setup and 127 a failed exec; both reach the parent as the run's exit
    // code. Standard error is not redirected.
    if (in < 0 || out < 0 || ::chdir(game) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execl(patch, patch, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return 3;
  const double seconds = Now() - start;
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf("%.9f %.6f %ld %d\n", seconds, cpu, usage.ru_maxrss, status);
  return 0;
}

// Works through two side files named after outputFile: ".in" holds the Enter key press and
// ".result" the launcher's line. The patcher's own output is read afterwards for the counts.
bool RunPatcher(const fs::path& patch, const fs::path& game, const fs::path& outputFile, RunFigures* figures,
                std::string* error) {
  const fs::path inputFile = outputFile.string() + ".in";
  const fs::path resultFile = outputFile.string() + ".result";
  // The temporary stream is closed at the end of this statement, so the newline is in the file
  // before the child is started.
  std::ofstream(inputFile) << "\n";
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  // The child executes this same program again through /proc/self/exe, with standard output going
  // to the result file.
  if (pid == 0) {
    const int out = ::open(resultFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, 1);
    ::execl("/proc/self/exe", "linkpatch-bench", LAUNCHER_ARGUMENT, patch.c_str(), game.c_str(),
            outputFile.c_str(), inputFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int launcherStatus = 0;
  double seconds = 0, cpu = 0;
  long maxrss = 0;
  int status = -1;
  // Checks the launcher, not the patch: it must have exited with 0 and left all four values. A
  // missing or incomplete result file fails the extraction and ends up here too.
  if (::waitpid(pid, &launcherStatus, 0) != pid || launcherStatus != 0 ||
      !(std::ifstream(resultFile) >> seconds >> cpu >> maxrss >> status)) {
    *error = "the launcher of " + patch.string() + " failed";
    return false;
  }
  figures->seconds = seconds;
  figures->cpuSeconds = cpu;
  // Linux reports ru_maxrss in KiB, so 51200 becomes 52428800 bytes.
  figures->peakBytes = static_cast<uint64_t>(maxrss) * 1024;
  std::ifstream output(outputFile);
  std::string line;
  figures->done = 0;
  figures->success = false;
  while (std::getline(output, line)) {
    // Any line ending in "Done" counts, whatever stands before it, while "Success!" has to be the
    // whole line.
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "Done") == 0) ++figures->done;
    if (line == "Success!") figures->success = true;
  }
  // Tested last, so the figures are already filled in when a run that ended badly returns false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = patch.string() + " ended with status " + std::to_string(status);
    return false;
  }
  return true;
}

// Uses the launcher's tool form, with resultFile taking the figures line. The values are read
// straight into the caller's figures; done and success are left as they were.
bool MeasureApply(const fs::path& patch, const fs::path& game, const fs::path& resultFile, RunFigures* figures,
                  uint64_t* undoBytes, std::string* error) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    const int out = ::open(resultFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, 1);
    ::execl("/proc/self/exe", "linkpatch-bench", LAUNCHER_ARGUMENT, TOOL_LAUNCHER_ARGUMENT, LINKPATCH_BENCH_TOOL,
            patch.c_str(), game.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int launcherStatus = 0;
  long maxrss = 0;
  int status = -1;
  if (::waitpid(pid, &launcherStatus, 0) != pid || launcherStatus != 0 ||
      !(std::ifstream(resultFile) >> figures->seconds >> figures->cpuSeconds >> maxrss >> status)) {
    *error = "the launcher of linkpatch-tool apply failed";
    return false;
  }
  figures->peakBytes = static_cast<uint64_t>(maxrss) * 1024;
  *undoBytes = ForgetTheApply(game);
  // The apply's leftovers have already been measured and removed at this point, so a failed apply
  // does not leave them for the next run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "linkpatch-tool apply " + patch.string() + " ended with status " + std::to_string(status);
    return false;
  }
  return true;
}

// Forks the tool directly, without the launcher: only wall time is wanted, and the memory carried
// over from this process does not matter for that.
bool RunApply(const fs::path& patch, const fs::path& game, double* seconds, std::string* error) {
  const fs::path tool = fs::path(LINKPATCH_BENCH_TOOL);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(tool.c_str(), "linkpatch-tool", "apply", patch.c_str(), "--dir", game.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // The clock is read right after the wait and before the cleanup, so removing the journal is not
  // part of the measured time.
  const bool waited = ::waitpid(pid, &status, 0) == pid;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ForgetTheApply(game);
  if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "linkpatch-tool apply " + patch.string() + " ended with status " + std::to_string(status);
    return false;
  }
  return true;
}

}  // namespace bench

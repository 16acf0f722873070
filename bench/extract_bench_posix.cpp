/*
 * Times the extract command as a child process against a hand-written writer that produces the
 * same tree. The first extract run also supplies the file list, sizes and folders that the writer
 * copies, so it has to come before either writer run. In each round the tool, the writer flushing
 * file by file and the writer flushing on a pool take turns on the same output folder, which is
 * emptied and synced between them. The first failure ends the measurement with its message;
 * otherwise medians and their ratios are printed.
 */
#include "bench/extract_bench.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "testdata/gamegen.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// Takes its own copy, because sorting reorders the values. An even count gives the mean of the
// middle two: {3, 1, 2, 10} sorts to 1, 2, 3, 10 and yields 2.5. No values yield 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What extract writes: each file's path below OUT and its size.
struct Written {
  std::vector<std::pair<fs::path, uint64_t>> files;
  std::vector<fs::path> folders;  // below OUT
  uint64_t bytes = 0;
};

// Paths are kept relative to out so that WritePlain can rebuild the tree below its own root. The
// sort replaces the directory's arbitrary listing order with a fixed one, which becomes the order
// of the writes.
Written ListWritten(const fs::path& out) {
  Written written;
  for (const auto& item : fs::recursive_directory_iterator(out)) {
    const fs::path relative = item.path().lexically_relative(out);
    if (item.is_directory()) {
      written.folders.push_back(relative);
    } else {
      written.files.emplace_back(relative, item.file_size());
      written.bytes += item.file_size();
    }
  }
  std::sort(written.files.begin(), written.files.end());
  return written;
}

// Removes OUT and brings the removal to disk, outside every measurement.
void Clear(const fs::path& out) {
  std::error_code ec;
  // Errors go to ec and are dropped, so a folder that does not exist yet is no problem. The sync
  // that follows covers the whole machine's pending writes, not just this folder.
  fs::remove_all(out, ec);
  ::sync();
}

// 'linkpatch-tool extract GAME -o OUT' as a process: wall and CPU seconds.
bool RunExtract(const fs::path& game, const fs::path& out, double* seconds, double* cpu, std::string* error) {
  const double start = Now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  // The child silences both output streams and becomes the tool. If the exec fails it leaves with
  // 127, which the parent sees as a failed run.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(LINKPATCH_BENCH_TOOL, "linkpatch-tool", "extract", game.c_str(), "-o", out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 hands back the resource usage of this one child, so earlier runs do not add to it. Death
  // by signal counts as failure too. The message shows the raw wait status, in which exit code 1
  // reads as 256.
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "linkpatch-tool extract " + game.string() + " ended with status " + std::to_string(status);
    return false;
  }
  *seconds = Now() - start;
  *cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  return true;
}

// The flags let the caller open a file for writing or a folder as a directory. The descriptor is
// closed even when fsync failed, and either failure makes the result false.
bool FlushPath(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The plain program: the same folders and files, of the same sizes, each
// file created under its name, written, flushed and closed one after the
// other (threads 0), or all written first and then flushed on `threads`
// threads; then each folder flushed once. Its bytes come from one buffer:
// the work is the same whatever they are.
bool WritePlain(const fs::path& out, const Written& written, const std::vector<char>& bytes, unsigned threads,
                double* seconds, std::string* error) {
  const double start = Now();
  std::error_code ec;
  fs::create_directories(out, ec);
  // Errors are not looked at here: a folder that could not be made shows up when a file in it
  // fails to open or when it is flushed below.
  for (const fs::path& folder : written.folders) fs::create_directories(out / folder, ec);
  for (const auto& [name, size] : written.files) {
    const fs::path path = out / name;
    // O_EXCL makes a leftover file an error, so out has to be cleared before each call.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // One write call must take the whole file; a short write counts as failure. bytes must
    // therefore be at least as long as the largest file. With threads above 0 the fsync is skipped
    // here and left to the pool.
    if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size) ||
        (threads == 0 && ::fsync(fd) != 0) || ::close(fd) != 0) {
      *error = path.string() + ": the plain program can't write it";
      return false;
    }
  }
  if (threads > 0) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        // fetch_add gives each index to exactly one thread. Flushing through a newly opened
        // descriptor works because fsync applies to the file, not to the descriptor that wrote it.
        for (size_t i; (i = next.fetch_add(1)) < written.files.size();)
          if (!FlushPath(out / written.files[i].first, O_WRONLY)) failed = true;
      });
    for (std::thread& thread : pool) thread.join();
    if (failed) {
      *error = out.string() + ": the plain program can't flush its files";
      return false;
    }
  }
  bool ok = FlushPath(out, O_RDONLY | O_DIRECTORY);
  // The call stands before && ok so that the remaining folders are still flushed after one has
  // failed.
  for (const fs::path& folder : written.folders) ok = FlushPath(out / folder, O_RDONLY | O_DIRECTORY) && ok;
  *seconds = Now() - start;
  if (!ok) *error = out.string() + ": the plain program can't flush its folders";
  return ok;
}

}  // namespace

bool MeasureExtract(const fs::path& dir, uint32_t entries, int repeats, std::string* error) {
  uint32_t counts[5];
  // The division drops the remainder: 1003 entries become 200 per archive, 1000 in all. The
  // printed total is computed from the counts for that reason.
  for (uint32_t k = 0; k < 5; ++k) counts[k] = entries / 5;
  const fs::path game = dir / "game", out = dir / "out";
  // Deletes everything in dir, not only the game and out folders.
  Clear(dir);
  const double made = Now();
  if (!gamegen::WriteInstallation(game, gamegen::SampleInstallation(counts), error)) return false;
  ::sync();
  std::printf("\nextract: sample installation of %u entries (written in %.0f s)\n", 5 * counts[0], Now() - made);
  std::fflush(stdout);

  std::vector<double> tool, toolCpu, plain, parallel;
  Written written;
  std::vector<char> bytes;
  const unsigned threads = 8;
  for (int r = 0; r < repeats; ++r) {
    double seconds = 0, cpu = 0;
    if (!RunExtract(game, out, &seconds, &cpu, error)) return false;
    tool.push_back(seconds);
    toolCpu.push_back(cpu);
    // Must happen before the Clear below, while the tool's output still exists. The buffer gets
    // the size of the largest file, so every file can be written from its start.
    if (r == 0) {
      written = ListWritten(out);
      uint64_t largest = 0;
      for (const auto& file : written.files) largest = std::max(largest, file.second);
      bytes.assign(largest, 'x');
    }
    Clear(out);
    if (!WritePlain(out, written, bytes, 0, &seconds, error)) return false;
    plain.push_back(seconds);
    Clear(out);
    if (!WritePlain(out, written, bytes, threads, &seconds, error)) return false;
    parallel.push_back(seconds);
    Clear(out);
  }
  // The ratios divide the tool's median by each writer's: 3.0 s against 2.0 s prints 1.50. The
  // folder count adds one for the output folder itself, which is flushed as well.
  const double t = Median(tool), p = Median(plain), q = Median(parallel);
  std::printf("%u files, %.1f MiB, in %zu folders; medians of %d        seconds   extract / this\n",
              static_cast<unsigned>(written.files.size()), written.bytes / 1048576.0, written.folders.size() + 1,
              repeats);
  std::printf("  linkpatch-tool extract (a process)          %7.3f   (cpu %.3f)\n", t, Median(toolCpu));
  std::printf("  plain program, write and flush each file    %7.3f   %5.2f   (goal <= 1.5)\n", p, t / p);
  std::printf("  plain program, all written, flushed on %u threads %7.3f   %5.2f\n", threads, q, t / q);
  return true;
}

}  // namespace bench

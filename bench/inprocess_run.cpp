/*
 * Runs a patch inside this process with a substitute file system that passes each call on to the
 * native one and adds up the time spent flushing. The file system wraps every handle it opens, and
 * all of them add to one counter in the caller's figures. The working directory and the installed
 * file system are process-wide, so both are switched just before the run and put back after it.
 */
#include "bench/inprocess_run.h"

#include <algorithm>
#include <memory>

#include "app/patch_run.h"
#include "bench/measure.h"
#include "platform/file.h"

namespace bench {
namespace {

// Forwards every operation, adding the time spent in Flush to *flushSeconds.
class TimedHandle final : public platform::ForwardingHandle {
 public:
  TimedHandle(std::unique_ptr<platform::FileHandle> inner, double* flushSeconds)
      : ForwardingHandle(std::move(inner)), m_pFlushSeconds(flushSeconds) {}
  bool Flush(std::string* reason) override {
    // A flush that fails still adds its time, and its result and reason pass through unchanged.
    const double start = Now();
    const bool ok = ForwardingHandle::Flush(reason);
    *m_pFlushSeconds += Now() - start;
    return ok;
  }

 private:
  double* m_pFlushSeconds;
};

class TimedFileSystem final : public platform::FileSystem {
 public:
  explicit TimedFileSystem(double* flushSeconds) : m_pFlushSeconds(flushSeconds) {}
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override {
    std::unique_ptr<platform::FileHandle> inner = platform::NativeFileSystem().Open(path, flags, reason);
    // A failed open is passed on as null with the native reason; only real handles are wrapped.
    if (!inner) return nullptr;
    return std::make_unique<TimedHandle>(std::move(inner), m_pFlushSeconds);
  }

 private:
  double* m_pFlushSeconds;
};

}  // namespace

bool RunInProcess(const Installation& installation, const std::filesystem::path& patch, InProcessFigures* figures,
                  std::string* error) {
  *figures = InProcessFigures();
  TimedFileSystem timed(&figures->flushSeconds);
  StringRunOutput output;  // the run's messages, not shown
  RunOptions options;
  // Both sets of counts get the installation's numbers.
  std::copy(installation.counts, installation.counts + 5, options.counts.a);
  std::copy(installation.counts, installation.counts + 5, options.counts.b);
  options.output = &output;
  options.onEntry = [figures](const EntryReport& report) { figures->done += report.ending == EntryEnding::Done; };
  // Made absolute before the change of folder; a relative path would otherwise be looked up inside
  // the installation.
  const std::filesystem::path patchPath = std::filesystem::absolute(patch);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(installation.dir);
  platform::FileSystem* previous = platform::SetFileSystem(&timed);
  const double start = Now();
  const RunResult result = RunPatch(patchPath.wstring(), options);
  figures->seconds = Now() - start;
  // timed lives on this stack frame, so it must be uninstalled before the function returns.
  platform::SetFileSystem(previous);
  std::filesystem::current_path(before);
  figures->success = result.end == RunEnd::Completed;
  if (!figures->success) *error = patch.string() + ": the run in-process did not complete";
  return figures->success;
}

}  // namespace bench

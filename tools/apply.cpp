#include "tools/apply.h"

#include <cstdio>
#include <ctime>

#include "app/payload.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "tools/dry_run.h"
#include "tools/held_files.h"
#include "tools/tool.h"
#include "tools/undo_file.h"

namespace tool {
namespace {

class Progress {
 public:
  Progress(bool shown, uint32_t entries, uint64_t totalBytes)
      : m_shown(shown), m_entries(entries), m_totalBytes(totalBytes) {}
  void Update(const EntryReport& report) {
    m_bytes += report.bytesWritten;
    if (!m_shown) return;
    std::fprintf(stderr, "\rapplying: %u/%u entries, %llu/%llu bytes", report.tablePosition + 1, m_entries,
                 static_cast<unsigned long long>(m_bytes), static_cast<unsigned long long>(m_totalBytes));
    std::fflush(stderr);
    m_open = true;
  }
  void End() {
    if (m_open) std::fputs("\n", stderr);
    m_open = false;
  }

 private:
  bool m_shown;
  uint32_t m_entries;
  uint64_t m_totalBytes;
  uint64_t m_bytes = 0;
  bool m_open = false;
};

// The progress line of the patch: its entries and the bytes they hold
// (nothing when it is unreadable).
Progress ProgressOf(const std::wstring& patchPath, bool shown) {
  CFile own;
  Payload payload;
  try {
    if (own.Open(patchPath.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE) && ReadPayload(own, &payload) == PayloadStatus::Ok) {
      uint64_t total = 0;
      for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) total += payload.entries[n].dataLength;
      return Progress(shown, payload.trailer.entryCount, total);
    }
  } catch (const std::exception&) {
  }
  return Progress(shown, 0, 0);
}

}  // namespace

std::wstring DefaultUndoFile(const std::wstring& patchPath) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  const std::wstring base = platform::WidePath(PathOf(patchPath).stem()) + L"-" + Utf8ToWide(stamp);
  std::wstring path = base + L".undo";
  for (int n = 2; platform::PathExists(path); ++n) path = base + L"-" + std::to_wstring(n) + L".undo";
  return Absolute(path);
}

ApplyResult ApplyPatch(const std::wstring& patchPath, const ApplyOptions& options) {
  ApplyResult outcome;
  if (options.onMoment) options.onMoment();
  {
    HeldInstallation held;
    held.beforeChange = options.onMoment;
    ScopedFileSystem holding(&held);
    UndoData undo;
    try {
      undo = PlanUndo(patchPath, options.counts);
    } catch (const CFileException& e) {
      throw UsageError(std::string("nothing was changed: ") + e.what());
    } catch (const CMemoryException&) {
      throw UsageError("nothing was changed: out of memory while saving the original bytes");
    }
    if (undo.Changes()) {
      undo.patchName = WideToUtf8(platform::WidePath(PathOf(patchPath).filename()));
      undo.createdTime = static_cast<uint64_t>(std::time(nullptr));
      outcome.undoFile = options.undoFile.empty() ? DefaultUndoFile(patchPath) : options.undoFile;
      try {
        WriteUndoFile(outcome.undoFile, undo);
      } catch (const UsageError& e) {
        throw UsageError(std::string("nothing was changed: ") + e.what());
      }
    }

    Progress progress = ProgressOf(patchPath, options.progress);
    RunOptions run;
    run.counts = options.counts;
    run.output = options.output;
    run.onEntry = [&progress](const EntryReport& report) { progress.Update(report); };
    run.shouldStop = options.shouldStop;
    outcome.run = RunPatch(patchPath, run);
    progress.End();
  }
  if (options.onMoment) options.onMoment();
  outcome.status = outcome.run.stopped ? 130 : ExitStatusOf(outcome.run, true);
  return outcome;
}

}  // namespace tool

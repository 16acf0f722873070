#include "tools/apply.h"

#include <cstdio>
#include <ctime>

#include "app/payload.h"
#include "archive/archive_file.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "tools/dry_run.h"
#include "tools/held_files.h"
#include "tools/progress.h"
#include "tools/tool.h"
#include "tools/undo_file.h"

namespace tool {
std::wstring DefaultUndoFile(const std::wstring& patchPath) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  const std::wstring base = platform::WidePath(PathOf(patchPath).stem()) + L"-" + Utf8ToWide(stamp);
  std::wstring path = base + L".undo";
  for (int n = 2; platform::PathExists(path); ++n) path = base + L"-" + std::to_wstring(n) + L".undo";
  return Absolute(path);
}

namespace {

// What the run reads and writes, for the progress line's percent: the data
// blocks written in place (read from the patch, then written) and every
// expansion (its stored bytes read, its fill and copy appended, its record).
// The reads of the index and the entry table come on top, so the line
// reaches 100% with the last entry.
uint64_t RunBytes(const UndoData& undo) {
  uint64_t bytes = 0;
  for (const UndoArchive& archive : undo.archives) {
    bytes += archive.longestLength - archive.originalLength;
    for (const UndoRange& range : archive.ranges)
      for (const UndoWrite& write : range.writes) bytes += 2 * write.length;
  }
  for (const UndoExpansion& e : undo.expansions) {
    const uint64_t r = uint64_t{undo.archives[e.archive].firstRecord} + e.entry;
    if ((r + 1) * INDEX_RECORD_SIZE <= undo.index.size())
      bytes += DecodeIndexRecord(&undo.index[r * INDEX_RECORD_SIZE]).storedSize + INDEX_RECORD_SIZE;
  }
  return bytes;
}

}  // namespace

ApplyResult ApplyPatch(const std::wstring& patchPath, const ApplyOptions& options) {
  ApplyResult outcome;
  if (options.onMoment) options.onMoment();
  {
    HeldInstallation held;
    held.beforeChange = options.onMoment;
    platform::ScopedFileSystem holding(held);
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

    // The run's lines come through the progress line, which counts its
    // entries and the bytes it reads and writes.
    Progress progress(options.progress);
    progress.Begin("applying", PatchEntryCount(patchPath), RunBytes(undo));
    ProgressFileSystem counted(progress);
    platform::ScopedFileSystem installed(counted);
    ProgressRunOutput lines(progress);
    RunOptions run;
    run.counts = options.counts;
    run.output = options.output != nullptr ? options.output : &lines;
    run.onEntry = [&progress, &outcome](const EntryReport& report) {
      progress.EntryDone();
      outcome.entries.push_back(report);
    };
    run.shouldStop = options.shouldStop;
    outcome.run = RunPatch(patchPath, run);
    lines.Finish();
    progress.End();
  }
  if (options.onMoment) options.onMoment();
  outcome.status = outcome.run.stopped ? 130 : ExitStatusOf(outcome.run, true);
  return outcome;
}

}  // namespace tool

#include "tools/journal/apply.h"

#include <cstdio>
#include <ctime>
#include <new>

#include "patch/payload.h"
#include "archive/archive_file.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "tools/dryrun/dry_run.h"
#include "tools/journal/held_files.h"
#include "patch/patch_info.h"
#include "tools/cli/progress.h"
#include "tools/cli/tool.h"
#include "tools/journal/undo_file.h"

namespace tool {
namespace {

// The longest suffix a temporary file of NewFile adds: ".partial-PID-N"
// with a PID of up to ten digits and N up to 999.
constexpr size_t kTemporarySuffix = 9 + 10 + 1 + 3;

// text without its last character (both halves of a UTF-16 surrogate pair).
void DropLastCharacter(std::wstring* text) {
  text->pop_back();
  if (!text->empty() && text->back() >= 0xD800 && text->back() <= 0xDBFF) text->pop_back();
}

}  // namespace

std::wstring DefaultUndoFile(const std::wstring& patchPath, const std::function<bool()>& shouldStop) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  const std::wstring tail = L"-" + Utf8ToWide(stamp);
  // The longest name tried, and its temporary, fit the folder.
  const size_t fixed =
      platform::NameLength(tail + L"-" + std::to_wstring(kUndoNameTries) + L".undo") + kTemporarySuffix;
  const size_t limit = platform::NameLimit(L".");
  std::wstring stem = platform::WidePath(PathOf(patchPath).stem());
  while (!stem.empty() && platform::NameLength(stem) + fixed > limit) DropLastCharacter(&stem);
  const std::wstring base = stem + tail;
  std::wstring path = base + L".undo";
  for (int n = 2;; ++n) {
    if (shouldStop && shouldStop()) return std::wstring();
    if (!platform::PathExists(path)) return Absolute(path);
    if (n > kUndoNameTries)
      throw UsageError("nothing was changed: no free name for the undo file (" + Narrow(base) + ".undo and -2 to -" +
                       std::to_string(kUndoNameTries) + " are taken); choose one with --undo FILE");
    path = base + L"-" + std::to_wstring(n) + L".undo";
  }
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
    if (options.warn) {
      PatchInfo info;
      if (VerifyPatch(patchPath, &info) == InfoStatus::Ok) WarnAboutTargets(patchPath, info, options.warn);
    }
    UndoData undo;
    try {
      undo = PlanUndo(patchPath, options.counts);
    } catch (const CFileException& e) {
      throw UsageError(std::string("nothing was changed: ") + e.what());
    } catch (const CMemoryException&) {
      throw UsageError("nothing was changed: out of memory while saving the original bytes");
    } catch (const std::bad_alloc&) {
      throw UsageError("nothing was changed: out of memory while saving the original bytes");
    }
    if (undo.Changes()) {
      undo.patchName = WideToUtf8(platform::WidePath(PathOf(patchPath).filename()));
      undo.createdTime = static_cast<uint64_t>(std::time(nullptr));
      outcome.undoFile = options.undoFile.empty() ? DefaultUndoFile(patchPath, options.shouldStop) : options.undoFile;
      if (outcome.undoFile.empty()) {
        outcome.stoppedBeforeChange = true;
        outcome.run.stopped = true;
        outcome.status = 130;
        return outcome;
      }
      try {
        WriteUndoFile(outcome.undoFile, undo);
      } catch (const UsageError& e) {
        throw UsageError(std::string("nothing was changed: ") + e.what());
      } catch (const std::bad_alloc&) {
        throw UsageError("nothing was changed: out of memory while writing the undo file " + Narrow(outcome.undoFile));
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
    try {
      outcome.run = RunPatch(patchPath, run);
    } catch (const std::bad_alloc&) {
      throw UsageError(outcome.undoFile.empty()
                           ? std::string("out of memory during the run")
                           : "out of memory during the run; 'linkpatch-tool undo " + Narrow(outcome.undoFile) +
                                 "' puts back what it changed");
    }
    lines.Finish();
    progress.End();
  }
  if (options.onMoment) options.onMoment();
  outcome.status = outcome.run.stopped ? 130 : ExitStatusOf(outcome.run, true);
  return outcome;
}

}  // namespace tool

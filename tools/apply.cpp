#include "tools/apply.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/new_file.h"
#include "platform/path.h"
#include "tools/dry_run.h"
#include "tools/progress.h"
#include "tools/tool.h"
#include "tools/undo_file.h"

namespace tool {
namespace {

// The last line of a run's messages (its "Error: ..." line, for a failure).
std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const size_t cut = trimmed.rfind('\n');
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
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
  Progress progress(options.progress);
  progress.Begin("checking", PatchEntryCount(patchPath), 0);
  const DryRun dry = RunDry(patchPath, options.counts, &progress);
  const uint64_t bytes = progress.BytesDone();  // what the run will read and write
  progress.End();
  if (dry.result.end == RunEnd::Failed)
    throw UsageError("nothing was changed: the dry run failed (" + LastLine(dry.output) + ")");
  UndoData undo;
  if (!dry.changes.empty()) {
    undo = PlanUndo(WideToUtf8(platform::WidePath(PathOf(patchPath).filename())), dry);
    undo.createdTime = static_cast<uint64_t>(std::time(nullptr));
    outcome.undoFile = options.undoFile.empty() ? DefaultUndoFile(patchPath) : options.undoFile;
    WriteUndoFile(outcome.undoFile, undo);
  }

  {
    // The run's lines come through the progress line, which counts its
    // entries and the bytes it reads and writes.
    progress.Begin("applying", static_cast<uint32_t>(dry.entries.size()), bytes);
    ProgressFileSystem counted(progress);
    ScopedFileSystem installed(&counted);
    ProgressRunOutput lines(progress);
    RunOptions run;
    run.counts = options.counts;
    run.output = options.output != nullptr ? options.output : &lines;
    run.onEntry = [&progress, &outcome](const EntryReport& report) {
      progress.EntryDone();
      outcome.entries.push_back(report);
    };
    outcome.run = RunPatch(patchPath, run);
    lines.Finish();
    progress.End();
  }
  if (!dry.changes.empty() && !DifferenceFromApplied(undo).empty()) {
    // The run's own undo file, written moments ago, gives way to one that
    // describes the files as the run left them.
    RecordCurrentState(&undo);
    const std::wstring replaced = outcome.undoFile + L".replaced";
    std::error_code ec;
    std::filesystem::rename(PathOf(outcome.undoFile), PathOf(replaced), ec);
    WriteUndoFile(outcome.undoFile, undo);
    std::filesystem::remove(PathOf(replaced), ec);
  }
  outcome.status = ExitStatusOf(outcome.run, true);
  return outcome;
}

}  // namespace tool

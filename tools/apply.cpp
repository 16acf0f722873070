#include "tools/apply.h"

#include <cstdio>
#include <ctime>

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

std::filesystem::path DefaultUndoFile(const std::wstring& patchPath) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  const std::string base = PathOf(patchPath).stem().u8string() + "-" + stamp;
  std::filesystem::path path = std::filesystem::u8path(base + ".undo");
  for (int n = 2; std::filesystem::exists(path); ++n)
    path = std::filesystem::u8path(base + "-" + std::to_string(n) + ".undo");
  return std::filesystem::absolute(path);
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
    undo = PlanUndo(PathOf(patchPath).filename().u8string(), dry);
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
    RecordCurrentState(&undo);
    WriteUndoFile(outcome.undoFile, undo);
  }
  outcome.status = ExitStatusOf(outcome.run, true);
  return outcome;
}

}  // namespace tool

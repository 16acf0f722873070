// Applying a patch as its patcher would, with an undo file written first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/patch_run.h"

namespace tool {

struct ApplyOptions {
  ExpectedCounts counts = CompiledExpectedCounts();
  std::wstring undoFile;  // empty: beside the archives, after the patch and the time; must not exist
  RunOutput* output = nullptr;  // the run's messages; null: standard output
  bool progress = false;        // a progress line on standard error
  // Asked after each entry: true stops the run there (Ctrl-C).
  std::function<bool()> shouldStop;
  // Called at every moment another process could try the game files: before
  // they are held, before each change the run makes to them, and after they
  // are released (tests start a patcher there).
  std::function<void()> onMoment;
};

struct ApplyResult {
  int status = 2;  // 0 all applied, 1 an entry refused, 2 failed, 130 stopped
  RunResult run;
  std::vector<EntryReport> entries;  // the run's, one per table entry it got to
  std::wstring undoFile;  // empty when nothing was to change (and none was written)
};

// Runs the patch at patchPath (absolute) against the current directory, in
// one pass with the installation held from the first look to the end: the
// five archives and the index are opened once, exclusively. Before the
// first change the undo file (the original bytes of everything the run can
// overwrite, found from the records and headers) is written and flushed;
// then the run goes once through the table. However the run ends (a disk
// error, a full disk, a stop), the undo file restores the installation.
// Nothing is written when the undo file can't be written (UsageError).
ApplyResult ApplyPatch(const std::wstring& patchPath, const ApplyOptions& options);

// "<patch name without extension>-YYYYMMDD-HHMMSS.undo" in the current
// directory (absolute), with "-2", "-3", ... added while that name exists.
std::wstring DefaultUndoFile(const std::wstring& patchPath);

}  // namespace tool

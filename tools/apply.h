// Applying a patch as its patcher would, with an undo file written first.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/patch_run.h"

namespace tool {

struct ApplyOptions {
  ExpectedCounts counts = CompiledExpectedCounts();
  std::wstring undoFile;  // empty: beside the archives, after the patch and the time; must not exist
  RunOutput* output = nullptr;     // the run's messages; null: standard output
  bool progress = false;           // a progress line on standard error (see Progress)
};

struct ApplyResult {
  int status = 2;  // 0 all applied, 1 an entry refused, 2 failed
  RunResult run;
  std::vector<EntryReport> entries;  // the run's, one per table entry it got to
  std::wstring undoFile;  // empty when nothing was to change (and none was written)
};

// Runs the patch at patchPath (absolute) against the current directory.
// First a dry run finds every byte the run will write; when anything would
// change, the undo file is written and flushed; then the real run follows.
// When the real run does not leave the files as its dry run predicted (an
// I/O failure part way), the undo file is rewritten to describe the files as
// they are, so that undo still restores them. Nothing is written when the
// dry run fails or the undo file can't be written (UsageError).
ApplyResult ApplyPatch(const std::wstring& patchPath, const ApplyOptions& options);

// "<patch name without extension>-YYYYMMDD-HHMMSS.undo" in the current
// directory (absolute), with "-2", "-3", ... added while that name exists.
std::wstring DefaultUndoFile(const std::wstring& patchPath);

}  // namespace tool

// A patch run over an OverlayFileSystem: the real run's code, messages and
// outcome, with every change kept in memory.
#pragma once

#include <string>
#include <vector>

#include "app/patch_run.h"
#include "dryrun/overlay_fs.h"
#include "dryrun/run_progress.h"

namespace tool {

struct DryRun {
  RunResult result;
  std::string output;                // the run's messages, byte for byte
  std::vector<EntryReport> entries;  // one per table entry, in table order
  std::vector<FileChange> changes;   // what the run would change
  ByteVector index;                  // LINKDATA.idx as the run would leave it (empty if it has none)
};

// Runs the patch at patchPath against the installation whose game files fs
// opens by name (an installation's file system), with counts, reading
// through fs (under an overlay that keeps the run's changes), so
// that nothing on disk changes. With a progress observer, every entry and
// every byte the run reads or writes is counted on it.
DryRun RunDry(platform::FileSystem& fs, const std::wstring& patchPath, const ExpectedCounts& counts,
              RunProgress* progress = nullptr);

// How much the five archives would grow, how many bytes the run would write
// (each byte once, however often it is written), and how many of those lie
// over existing bytes of the files.
uint64_t ArchiveGrowth(const std::vector<FileChange>& changes);
uint64_t BytesWritten(const std::vector<FileChange>& changes);
uint64_t BytesOverwritten(const std::vector<FileChange>& changes);

}  // namespace tool

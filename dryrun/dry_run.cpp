/*
 * Carries out a patch run whose writes land in an overlay held in memory, and gathers its
 * messages, entry reports and file changes. The index file is then read back through the same
 * overlay, so it shows what the run wrote. The sums at the end measure the list of changes the
 * overlay hands over.
 */
#include "dryrun/dry_run.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "base/error.h"

namespace tool {

DryRun RunDry(platform::FileSystem& fs, const std::wstring& patchPath, const ExpectedCounts& counts,
              RunProgress* progress) {
  DryRun dry;
  OverlayFileSystem overlay(fs);
  StringRunOutput output;
  RunOptions options;
  options.counts = counts;
  options.output = &output;
  options.onEntry = [&dry, progress](const EntryReport& report) {
    dry.entries.push_back(report);
    if (progress != nullptr) progress->EntryDone();
  };
  {
    // Only the run's own reads and writes count.
    std::unique_ptr<ProgressFileSystem> counted;
    if (progress != nullptr) counted = std::make_unique<ProgressFileSystem>(*progress, overlay);
    options.fileSystem = counted ? static_cast<platform::FileSystem*>(counted.get()) : &overlay;
    dry.result = RunPatch(patchPath, options);
  }
  dry.output = output.Text();
  dry.changes = overlay.Changes();
  CFile index(overlay);
  if (index.Open(g_gameFileNames[GAME_INDEX_FILE], OPEN_READ | OPEN_SHARE_DENY_NONE)) {
    const uint64_t length = index.GetLength();
    if (length > SIZE_MAX)
      throw Failure("LINKDATA.idx: too large to read whole (" + std::to_string(length) + " bytes)");
    dry.index.resize(static_cast<size_t>(length));
    // Cut to what was really read, so a short read leaves no zero bytes at the end.
    if (!dry.index.empty()) dry.index.resize(index.Read(dry.index.data(), static_cast<uint32_t>(dry.index.size())));
  }
  return dry;
}

namespace {
bool IsArchive(const std::wstring& path) { return EndsWithNoCase(path.c_str(), L".bin"); }
}  // namespace

uint64_t ArchiveGrowth(const std::vector<FileChange>& changes) {
  uint64_t growth = 0;
  // An archive that shrinks counts as 0 and takes nothing off the growth of the others.
  for (const FileChange& change : changes)
    if (IsArchive(change.path) && change.length > change.originalLength)
      growth += change.length - change.originalLength;
  return growth;
}

uint64_t BytesWritten(const std::vector<FileChange>& changes) {
  uint64_t total = 0;
  for (const FileChange& change : changes)
    for (const auto& [offset, bytes] : change.written) total += bytes.size();
  return total;
}

uint64_t BytesOverwritten(const std::vector<FileChange>& changes) {
  uint64_t total = 0;
  // A stretch of 20 bytes at 90 in a file of 100 covers 90 to 110; min(110, 100) - 90 counts the
  // 10 that lie over old bytes.
  for (const FileChange& change : changes)
    for (const auto& [offset, bytes] : change.written)
      if (offset < change.originalLength)
        total += std::min<uint64_t>(offset + bytes.size(), change.originalLength) - offset;
  return total;
}


}  // namespace tool

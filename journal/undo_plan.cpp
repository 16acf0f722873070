#include "journal/undo_plan.h"

#include <algorithm>
#include <map>

#include "archive/archive_file.h"
#include "archive/expand.h"
#include "archive/game_files.h"
#include "archive/motion.h"
#include "base/coding.h"
#include "patch/payload.h"
#include "patch/patch_info.h"
#include "dryrun/overlay_fs.h"
#include "journal/journal_support.h"

namespace tool {
namespace {

using journal::InMemory;
using journal::ReadExactly;
using journal::WholeLength;

// One write of the planned run into an archive's original bytes: length
// bytes at offset, taken from the patch at source.
struct PlannedWrite {
  uint32_t archive;
  uint64_t offset;
  uint64_t length;
  uint64_t source;
};

// Adds [from, to) to disjoint spans (offset -> end), merging it with those
// it overlaps or touches.
void AddSpan(std::map<uint64_t, uint64_t>* spans, uint64_t from, uint64_t to) {
  auto it = spans->upper_bound(from);
  if (it != spans->begin() && std::prev(it)->second >= from) --it;
  while (it != spans->end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = spans->erase(it);
  }
  (*spans)[from] = to;
}

}  // namespace

UndoData PlanUndo(platform::FileSystem& fs, const std::wstring& patchPath, const ExpectedCounts& counts) {
  UndoData undo;
  CFile own(fs);
  if (!own.Open(patchPath.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE)) return undo;
  Payload payload;
  if (ReadPayload(own, &payload) != PayloadStatus::Ok) return undo;
  const uint32_t layout = payload.trailer.layoutVariant;
  const uint32_t* expected = IsFirstLayout(layout) ? counts.a : counts.b;

  // The archives as the run opens them, over an overlay: the planned writes
  // to original bytes land in memory, so that a motion header an earlier entry
  // rewrote is read as the run will read it.
  OverlayFileSystem overlay(fs);
  CZORVAFile_BIN_QX4 archives[ARCHIVE_COUNT];
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const std::wstring name = g_gameFileNames[k];
    archives[k].UseFileSystem(overlay);
    if (!archives[k].Open(name.c_str(), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE) ||
        archives[k].m_nRecordCount != expected[k])
      return UndoData();  // the run refuses the archives: nothing changes
    UndoArchive& a = undo.archives[k];
    a.originalLength = a.longestLength = archives[k].GetLength();
    a.firstRecord = archives[k].m_nFirstRecord;
    a.recordCount = archives[k].m_nRecordCount;
  }
  {
    CFile index(overlay);
    CFileException error;
    if (!index.Open(g_gameFileNames[GAME_INDEX_FILE], OPEN_READ | OPEN_SHARE_DENY_NONE, &error))
      throw CFileException(g_gameFileNames[GAME_INDEX_FILE], "can't be opened: " + error.Reason());
    undo.index.resize(WholeLength(index.GetLength(), g_gameFileNames[GAME_INDEX_FILE]));
    ReadExactly(index, 0, undo.index.data(), undo.index.size());
  }

  std::vector<PlannedWrite> writes;
  ByteVector buffer, other;
  std::multimap<std::pair<uint32_t, uint32_t>, uint64_t> seen;  // (length, CRC-32) -> where in the patch
  uint64_t length[ARCHIVE_COUNT];
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) length[k] = undo.archives[k].originalLength;
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& entry = payload.entries[n];
    if (entry.dataLength == 0 || entry.archive >= ARCHIVE_COUNT) continue;
    if (entry.type != PATCH_TYPE_ENTRY && entry.type != PATCH_TYPE_MOTION) continue;
    const uint32_t k = entry.archive;
    CZORVAFile_BIN_QX4& archive = archives[k];
    const uint32_t i = AdjustIndex(k, entry.index, layout);
    const bool inSlice = i < archive.m_nRecordCount;
    // The run refuses a compressed entry 0 (its record starts the slice):
    // nothing of it changes.
    if (inSlice && i == 0 && archive.IsEntryCompressed(i)) continue;
    if (inSlice && archive.IsEntryCompressed(i)) {
      // Expanded as the run does it, without the contents: the copy's place
      // and the new record are all that matter here.
      const IndexRecord& old = archive.m_pRecords[i];
      if (old.size == 0 || (old.size >> 32) != 0) continue;
      const uint32_t size = static_cast<uint32_t>(old.size);
      const uint64_t at = RoundUp(length[k], EXPAND_ALIGNMENT);
      length[k] = at + RoundUp(size, EXPAND_ALIGNMENT);
      archive.SetLength(length[k]);
      archive.m_pRecords[i] = IndexRecord{at, size, size, 0};
      undo.expansions.push_back({k, i, size});
      continue;  // everything written to the copy lies past the original end
    }
    uint64_t position = 0;
    uint32_t found = 0;
    if (entry.type == PATCH_TYPE_ENTRY) {
      if (!inSlice) continue;
      const uint64_t offset = archive.GetEntryOffset64(i);
      if (offset > length[k] || archive.GetEntryStoredSize(i) > length[k] - offset) continue;
      position = offset;
      found = archive.GetEntryStoredSize(i);
    } else {
      uint32_t blockOffset = 0;
      if (!LocateMotionData(archive, i, blockOffset, found, &position)) continue;
    }
    if (found != entry.dataLength || !DataBlockInFile(entry, payload.fileLength)) continue;
    if (position >= undo.archives[k].originalLength) continue;
    // The bytes go to the overlay (which keeps each written byte once);
    // the plan keeps only where in the patch they come from: the first
    // place that holds the same bytes.
    buffer.resize(entry.dataLength);
    ReadExactly(own, entry.dataOffset, buffer.data(), buffer.size());
    archive.Seek(static_cast<int64_t>(position), CFile::begin);
    archive.Write(buffer.data(), entry.dataLength);
    uint64_t source = entry.dataOffset;
    const auto key = std::make_pair(entry.dataLength, Crc32(buffer.data(), buffer.size()));
    bool known = false;
    // A few candidates at most: contents made to share a CRC-32 are kept
    // apart rather than compared with each other at length.
    int tries = 0;
    for (auto it = seen.lower_bound(key); it != seen.end() && it->first == key && !known && tries++ < 4; ++it) {
      if (it->second == source) {
        known = true;
        break;
      }
      other.resize(entry.dataLength);
      ReadExactly(own, it->second, other.data(), other.size());
      if (other == buffer) {
        source = it->second;
        known = true;
      }
    }
    if (!known) seen.emplace(key, source);
    writes.push_back({k, position, entry.dataLength, source});
  }
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) undo.archives[k].longestLength = length[k];
  ByteVector().swap(buffer);
  ByteVector().swap(other);

  // The write data: each span of the patch that writes take their bytes
  // from, once, however many entries repeat it.
  std::map<uint64_t, uint64_t> sources;  // patch offset -> end, disjoint
  for (const PlannedWrite& w : writes) AddSpan(&sources, w.source, w.source + w.length);
  std::map<uint64_t, uint64_t> placed;  // patch offset of a span -> its place in the write data
  for (const auto& [from, to] : sources) {
    placed[from] = undo.writeData.size();
    if (to - from > SIZE_MAX - undo.writeData.size()) throw CMemoryException();
    undo.writeData.resize(undo.writeData.size() + static_cast<size_t>(to - from));
    ReadExactly(own, from, undo.writeData.data() + placed[from], to - from);
  }
  const auto dataOf = [&placed](const PlannedWrite& w) {
    const auto it = std::prev(placed.upper_bound(w.source));
    return it->second + (w.source - it->first);
  };

  // The ranges: the written spans of each archive, merged, with their
  // original bytes and each write into them, in run order.
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    std::map<uint64_t, uint64_t> spans;  // offset -> end, disjoint
    for (const PlannedWrite& w : writes)
      if (w.archive == k) AddSpan(&spans, w.offset, w.offset + w.length);
    // The original bytes come from under the overlay.
    CFile real(fs);
    CFileException error;
    if (!spans.empty() && !real.Open(g_gameFileNames[k], OPEN_READ | OPEN_SHARE_DENY_NONE, &error))
      throw CFileException(g_gameFileNames[k], "can't be opened: " + error.Reason());
    for (const auto& [from, to] : spans) {
      UndoRange range;
      range.offset = from;
      range.original.resize(InMemory(to - from));
      ReadExactly(real, from, range.original.data(), range.original.size());
      for (const PlannedWrite& w : writes)
        if (w.archive == k && w.offset + w.length > from && w.offset < to)
          range.writes.push_back({w.offset, w.length, dataOf(w)});
      undo.archives[k].ranges.push_back(std::move(range));
    }
  }
  return undo;
}

}  // namespace tool

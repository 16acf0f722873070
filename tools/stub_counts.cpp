/*
 * Finds the block of expected counts inside a patch executable and converts it between bytes and
 * ExpectedCounts. PatchCounts is the full path: it reads the payload, lists the data blocks as
 * spans to ignore, lets FindCountsBlock search the bytes before the entry table, and decodes what
 * it finds. EncodeCounts is the reverse of DecodeCounts and leaves the marker alone.
 */
#include "tools/stub_counts.h"

#include <algorithm>
#include <cstring>

#include "app/payload.h"
#include "tools/gamegen.h"
#include "tools/tool.h"

namespace tool {

const char g_countsMarker[16] = {'l', 'i', 'n', 'k', 'p', 'a', 't', 'c', 'h', ':', 'c', 'o', 'u', 'n', 't', 's'};

namespace {
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

bool FindCountsBlock(const std::vector<uint8_t>& bytes, size_t end, size_t* offset, std::string* error,
                     const std::vector<ByteSpan>& skipped) {
  // Clipping keeps the search's end iterator inside the buffer when the caller's limit lies past
  // it.
  end = std::min(end, bytes.size());
  size_t found = 0;
  const auto first = bytes.begin();
  for (auto it = first;
       (it = std::search(it, first + static_cast<ptrdiff_t>(end), g_countsMarker,
                         g_countsMarker + sizeof g_countsMarker)) != first + static_cast<ptrdiff_t>(end);
       ++it) {
    const uint64_t at = static_cast<uint64_t>(it - first);
    bool inSkipped = false;
    for (const ByteSpan& span : skipped) inSkipped = inSkipped || (at >= span.begin && at < span.end);
    // Only the first hit outside the skipped spans sets the offset, but later ones still count, so
    // an ambiguous file is refused. Hits at 100 and 5000 with a span of 4096..8192 leave one, at
    // 100.
    if (!inSkipped && found++ == 0) *offset = static_cast<size_t>(at);
  }
  if (found != 1) {
    *error = found == 0 ? "holds no expected-counts block (marker \"linkpatch:counts\" not found)"
                        : "holds the expected-counts marker " + std::to_string(found) +
                              " times, so the block to use is not known";
    return false;
  }
  if (*offset + COUNTS_BLOCK_SIZE > end) {
    *error = "its expected-counts block is cut off";
    return false;
  }
  return true;
}

// The block must have its 16-byte marker first: a[k] starts at byte 16 and b[k] at 36, so a[2] is
// read from 24 and b[2] from 44.
ExpectedCounts DecodeCounts(const uint8_t* block) {
  ExpectedCounts counts{};
  for (int k = 0; k < 5; ++k) {
    counts.a[k] = Le32(block + 16 + 4 * k);
    counts.b[k] = Le32(block + 36 + 4 * k);
  }
  return counts;
}

void EncodeCounts(const ExpectedCounts& counts, uint8_t* block) {
  for (int k = 0; k < 5; ++k) {
    PutLe32(counts.a[k], block + 16 + 4 * k);
    PutLe32(counts.b[k], block + 36 + 4 * k);
  }
}

ExpectedCounts PatchCounts(const std::wstring& patchPath, bool* needed) {
  if (needed != nullptr) *needed = false;
  Payload payload;
  {
    CFile file;
    if (!file.Open(patchPath.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE))
      throw UsageError(Narrow(patchPath) + ": can't be opened");
    // Without a readable payload the counts compiled into this tool are the answer, and needed
    // stays false.
    if (ReadPayload(file, &payload) != PayloadStatus::Ok) return CompiledExpectedCounts();
  }
  // Data blocks may hold any bytes, the marker among them.
  std::vector<ByteSpan> blocks;
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& e = payload.entries[n];
    // Widened before adding, so an end past 4 GiB does not wrap.
    if (e.dataLength != 0) blocks.push_back(ByteSpan{e.dataOffset, uint64_t(e.dataOffset) + e.dataLength});
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!gamegen::ReadFile(PathOf(patchPath), &bytes, &error)) throw UsageError(error);
  size_t offset = 0;
  if (!FindCountsBlock(bytes, payload.trailer.entryTableOffset, &offset, &error, blocks))
    throw UsageError(Narrow(patchPath) + ": the patcher in this file " + error);
  if (needed != nullptr) *needed = true;
  return DecodeCounts(bytes.data() + offset);
}

}  // namespace tool

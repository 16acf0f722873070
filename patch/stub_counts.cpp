/*
 * Locates the block of expected counts inside a patch executable, or in bytes already in memory,
 * and converts its numbers to and from ExpectedCounts. Both searches collect marker positions with
 * FindMarkers and leave the choice to PickMarker, which accepts exactly one marker outside the
 * skipped spans. PatchCounts joins the parts: it reads the payload, skips its data blocks, scans
 * the bytes before the entry table and decodes the block. ExecutableKind and IsWindowsKind stand
 * apart and classify a program by its header.
 */
#include "patch/stub_counts.h"

#include <algorithm>
#include <cstring>

#include "patch/payload.h"
#include "base/coding.h"
#include "base/error.h"

namespace tool {

const char g_countsMarker[16] = {'l', 'i', 'n', 'k', 'p', 'a', 't', 'c', 'h', ':', 'c', 'o', 'u', 'n', 't', 's'};

namespace {

// Offsets of every marker in data[0, n), as positions from base.
void FindMarkers(const uint8_t* data, size_t n, uint64_t base, uint64_t below, std::vector<uint64_t>* found) {
  const uint8_t* end = data + n;
  // The search resumes one byte after each hit. Positions at or above below are dropped, which
  // lets FileMarkers read past a piece without counting a marker twice.
  for (const uint8_t* it = data;
       (it = std::search(it, end, g_countsMarker, g_countsMarker + sizeof g_countsMarker)) != end; ++it)
    if (base + static_cast<uint64_t>(it - data) < below) found->push_back(base + static_cast<uint64_t>(it - data));
}

// The one marker outside the skipped spans; its block must end by end and
// lie outside them too.
bool PickMarker(const std::vector<uint64_t>& markers, uint64_t end, const std::vector<ByteSpan>& skipped,
                uint64_t* offset, std::string* error) {
  size_t found = 0;
  for (uint64_t at : markers) {
    bool inSkipped = false;
    for (const ByteSpan& span : skipped) inSkipped = inSkipped || (at >= span.begin && at < span.end);
    if (!inSkipped && found++ == 0) *offset = at;
  }
  if (found != 1) {
    *error = found == 0 ? "holds no expected-counts block (marker \"linkpatch:counts\" not found)"
                        : "holds the expected-counts marker " + std::to_string(found) +
                              " times, so the block to use is not known";
    return false;
  }
  bool cut = *offset + COUNTS_BLOCK_SIZE > end;
  // A block that starts before a span but runs into it counts as cut: with a span from 1000 to
  // 1100 and a marker at 960, 960 + 56 = 1016 passes 1000.
  for (const ByteSpan& span : skipped) cut = cut || (*offset + COUNTS_BLOCK_SIZE > span.begin && *offset < span.end);
  if (cut) {
    *error = "its expected-counts block is cut off";
    return false;
  }
  return true;
}

// The markers in the file's bytes [0, end), read a piece at a time so that a
// large patch is never held whole.
std::vector<uint64_t> FileMarkers(CFile& file, uint64_t end) {
  constexpr uint32_t kPiece = 1u << 20;
  std::vector<uint64_t> found;
  // The extra 16 bytes let a marker that straddles two pieces match whole in the piece where it
  // begins.
  std::vector<uint8_t> buffer(kPiece + sizeof g_countsMarker);
  for (uint64_t base = 0; base < end; base += kPiece) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), end - base));
    file.Seek(static_cast<int64_t>(base), CFile::begin);
    const uint32_t got = file.Read(buffer.data(), want);
    // A marker that begins in the next piece is found there.
    FindMarkers(buffer.data(), got, base, std::min<uint64_t>(base + kPiece, end), &found);
    if (got < want) break;
  }
  return found;
}

}  // namespace

bool FindCountsBlock(const std::vector<uint8_t>& bytes, size_t end, size_t* offset, std::string* error,
                     const std::vector<ByteSpan>& skipped) {
  end = std::min(end, bytes.size());
  std::vector<uint64_t> markers;
  FindMarkers(bytes.data(), end, 0, end, &markers);
  uint64_t at = 0;
  if (!PickMarker(markers, end, skipped, &at, error)) return false;
  *offset = static_cast<size_t>(at);
  return true;
}

ExpectedCounts DecodeCounts(const uint8_t* block) {
  ExpectedCounts counts{};
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    // The a values fill bytes 16 to 35 after the marker and the b values bytes 36 to 55, so each
    // array has room for five.
    counts.a[k] = DecodeFixed32(block + 16 + 4 * k);
    counts.b[k] = DecodeFixed32(block + 36 + 4 * k);
  }
  return counts;
}

void EncodeCounts(const ExpectedCounts& counts, uint8_t* block) {
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    EncodeFixed32(block + 16 + 4 * k, counts.a[k]);
    EncodeFixed32(block + 36 + 4 * k, counts.b[k]);
  }
}

ExpectedCounts PatchCounts(const std::wstring& patchPath, bool* needed) {
  if (needed != nullptr) *needed = false;
  CFile file;
  OpenOrFail(file, patchPath);
  Payload payload;
  if (ReadPayload(file, &payload) != PayloadStatus::Ok) return CompiledExpectedCounts();
  // Data blocks may hold any bytes, the marker among them.
  std::vector<ByteSpan> blocks;
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& e = payload.entries[n];
    // An empty span inside the block would still satisfy PickMarker's overlap test (a marker at
    // 1000 and a span from 1010 to 1010) and make the block look cut off, so empty entries are
    // left out.
    if (e.dataLength != 0) blocks.push_back(ByteSpan{e.dataOffset, uint64_t(e.dataOffset) + e.dataLength});
  }
  const uint64_t end = payload.trailer.entryTableOffset;
  uint64_t offset = 0;
  std::string error;
  if (!PickMarker(FileMarkers(file, end), end, blocks, &offset, &error))
    throw Failure(WideToUtf8(patchPath) + ": the patcher in this file " + error);
  uint8_t block[COUNTS_BLOCK_SIZE];
  file.Seek(static_cast<int64_t>(offset), CFile::begin);
  if (file.Read(block, sizeof block) != sizeof block) throw Failure(WideToUtf8(patchPath) + ": can't be read");
  if (needed != nullptr) *needed = true;
  return DecodeCounts(block);
}

std::string ExecutableKind(CFile& file) {
  uint8_t head[64] = {};
  file.Seek(0, CFile::begin);
  const uint32_t got = file.Read(head, sizeof head);
  // Five bytes are needed because the class byte, head[4], follows the four magic bytes.
  if (got >= 5 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return head[4] == 1 ? "ELF 32-bit" : head[4] == 2 ? "ELF 64-bit" : "ELF";
  if (got < 64 || head[0] != 'M' || head[1] != 'Z') return "unknown";
  const uint32_t pe = DecodeFixed32(head + 0x3C);
  uint8_t header[26] = {};
  // The sum is taken in 64 bits, since a pe near 0xFFFFFFFF would wrap in 32 and pass.
  if (uint64_t(pe) + sizeof header > file.GetLength()) return "unknown";
  file.Seek(pe, CFile::begin);
  if (file.Read(header, sizeof header) != sizeof header || std::memcmp(header, "PE\0\0", 4) != 0) return "unknown";
  // The optional header follows the 4-byte signature and the 20-byte file header, so its magic is
  // the little-endian pair at byte 24.
  const uint32_t magic = header[24] | header[25] << 8;
  return magic == 0x10B ? "PE32" : magic == 0x20B ? "PE32+" : "unknown";
}

bool IsWindowsKind(const std::string& kind) { return kind == "PE32" || kind == "PE32+"; }

}  // namespace tool

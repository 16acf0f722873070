#include "archive/entry_reader.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Deflate's largest expansion: 258 bytes from one match coded in two bits
// or so; zlib documents 1032:1 as the limit.
constexpr uint64_t kMaxInflateRatio = 1032;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Where one chunk lies in the stored bytes and where its output goes.
struct Chunk {
  uint64_t source;  // position of the chunk in the stored bytes
  uint32_t length;  // stored length
  uint64_t target;  // position of its output in the entry
  uint32_t output;  // expected output length
};

// Lays out the chunks of a compressed entry, checking that the table and
// every chunk lie within the stored bytes, that the chunks cover the size
// exactly and that every compressed chunk has room for its leading word. All
// in 64 bits, so nothing wraps.
bool PlanChunks(const uint8_t* stored, uint32_t storedSize, uint32_t size, std::vector<Chunk>* chunks) {
  if (storedSize < 12) return false;
  const uint64_t chunkSize = LoadLe32(stored);
  const uint64_t chunkCount = LoadLe32(stored + 4);
  if (12 + 4 * chunkCount > storedSize) return false;
  if (chunkCount == 0) return size == 0;
  if ((chunkCount - 1) * chunkSize > size || chunkCount * chunkSize < size) return false;

  chunks->reserve(static_cast<size_t>(chunkCount));
  uint64_t position = RoundUp(12 + 4 * chunkCount, CHUNK_ALIGNMENT);
  for (uint64_t k = 0; k < chunkCount; ++k) {
    const uint32_t length = LoadLe32(stored + 12 + 4 * k);
    const uint64_t target = k * chunkSize;
    const uint64_t output = size - target < chunkSize ? size - target : chunkSize;
    if (position + length > storedSize) return false;
    if (length != output && length < 4) return false;
    // No zlib stream yields more than kMaxInflateRatio times its length: an
    // output that large is damage, refused before anything is allocated.
    if (length != output && output > kMaxInflateRatio * (length - 4)) return false;
    chunks->push_back(Chunk{position, length, target, static_cast<uint32_t>(output)});
    position = RoundUp(position + length, CHUNK_ALIGNMENT);
  }
  return true;
}

bool DecompressChunk(const uint8_t* stored, uint8_t* out, const Chunk& chunk) {
  const uint8_t* source = stored + chunk.source;
  uint8_t* target = out + chunk.target;
  if (chunk.length == chunk.output) {
    std::memcpy(target, source, chunk.length);
    return true;
  }
  uLongf produced = chunk.output;
  int result = uncompress(target, &produced, source + 4, chunk.length - 4);
  return result == Z_OK && produced == chunk.output;
}

bool DecompressChunks(const uint8_t* stored, uint8_t* out, const std::vector<Chunk>& chunks) {
  for (const Chunk& chunk : chunks)
    if (!DecompressChunk(stored, out, chunk)) return false;
  return true;
}

}  // namespace

bool DecompressEntry(const uint8_t* stored, uint32_t storedSize, uint8_t* out, uint32_t size) {
  std::vector<Chunk> chunks;
  return PlanChunks(stored, storedSize, size, &chunks) && DecompressChunks(stored, out, chunks);
}

std::unique_ptr<uint8_t[]> ReadEntryData(CZORVAFile_BIN_QX4& archive, uint32_t index) {
  uint32_t storedSize = 0;
  uint32_t size = 0;
  uint64_t offset = 0;
  bool compressed = false;
  if (index < archive.m_nRecordCount) {
    storedSize = archive.GetEntryStoredSize(index);
    size = archive.GetEntrySize(index);
    offset = archive.GetEntryOffset64(index);
    compressed = archive.IsEntryCompressed(index);
  }
  // A compressed entry that can't hold its header is refused before any read.
  if (compressed && storedSize < 12) return nullptr;

  // Stored bytes that the archive doesn't hold can't be read: refused before
  // the buffer is allocated or the archive seeked to a position it can't have.
  const uint64_t length = archive.GetLength();
  if (offset > length || storedSize > length - offset) return nullptr;

  std::unique_ptr<uint8_t[]> stored = AllocateBuffer(storedSize);
  archive.Seek(static_cast<int64_t>(offset), CFile::begin);
  if (archive.Read(stored.get(), storedSize) != storedSize) return nullptr;
  if (!compressed) return stored;

  std::vector<Chunk> chunks;
  if (!PlanChunks(stored.get(), storedSize, size, &chunks)) return nullptr;
  std::unique_ptr<uint8_t[]> out = AllocateBuffer(size);
  if (!DecompressChunks(stored.get(), out.get(), chunks)) return nullptr;
  return out;
}

#include "archive/entry_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/coding.h"
#include "archive/inflate.h"
#include "archive/worker_pool.h"

namespace {

// Deflate's largest expansion: 258 bytes from one match coded in two bits
// or so; zlib documents 1032:1 as the limit.
constexpr uint64_t kMaxInflateRatio = 1032;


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
  const uint64_t chunkSize = DecodeFixed32(stored);
  const uint64_t chunkCount = DecodeFixed32(stored + 4);
  if (12 + 4 * chunkCount > storedSize) return false;
  if (chunkCount == 0) return size == 0;
  if ((chunkCount - 1) * chunkSize > size || chunkCount * chunkSize < size) return false;

  chunks->reserve(static_cast<size_t>(chunkCount));
  uint64_t position = RoundUp(12 + 4 * chunkCount, CHUNK_ALIGNMENT);
  for (uint64_t k = 0; k < chunkCount; ++k) {
    const uint32_t length = DecodeFixed32(stored + 12 + 4 * k);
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

// A raw chunk is copied; a compressed one must yield exactly its output, as
// zlib's uncompress judges it (DecompressChunk).
bool ReadChunk(const uint8_t* stored, uint8_t* out, const Chunk& chunk) {
  const uint8_t* source = stored + chunk.source;
  uint8_t* target = out + chunk.target;
  if (chunk.length == chunk.output) {
    std::memcpy(target, source, chunk.length);
    return true;
  }
  return DecompressChunk(source + 4, chunk.length - 4, target, chunk.output);
}

// Below this much output, handing chunks to other threads costs more than it
// saves.
constexpr uint64_t PARALLEL_MIN_OUTPUT = 64 * 1024;

// Decompresses chunks[next, end) as claimed one at a time, on every thread
// that runs it. A failure anywhere stops all of them from claiming more.
class ChunkWork {
 public:
  ChunkWork(const uint8_t* stored, uint8_t* out, const std::vector<Chunk>& chunks)
      : m_stored(stored), m_out(out), m_chunks(chunks) {}

  void Run() {
    for (;;) {
      if (m_bFailed.load(std::memory_order_relaxed)) return;
      const size_t k = m_nNext.fetch_add(1, std::memory_order_relaxed);
      if (k >= m_chunks.size()) return;
      if (!ReadChunk(m_stored, m_out, m_chunks[k])) m_bFailed.store(true, std::memory_order_relaxed);
    }
  }
  bool Failed() const { return m_bFailed.load(); }

 private:
  const uint8_t* m_stored;
  uint8_t* m_out;
  const std::vector<Chunk>& m_chunks;
  std::atomic<size_t> m_nNext{0};
  std::atomic<bool> m_bFailed{false};
};

// Worth spreading over threads: more than one chunk and enough output.
bool WorthSpreading(const std::vector<Chunk>& chunks, uint32_t size) {
  return chunks.size() > 1 && size >= PARALLEL_MIN_OUTPUT;
}

bool DecompressChunks(const uint8_t* stored, uint8_t* out, const std::vector<Chunk>& chunks, uint32_t size,
                      unsigned workers) {
  if (workers > 1 && WorthSpreading(chunks, size)) {
    ChunkWork work(stored, out, chunks);
    const size_t threads = std::min<size_t>(workers, chunks.size());
    RunWithHelpers([&work] { work.Run(); }, static_cast<unsigned>(threads - 1));
    return !work.Failed();
  }
  for (const Chunk& chunk : chunks)
    if (!ReadChunk(stored, out, chunk)) return false;
  return true;
}

}  // namespace

unsigned DecompressionWorkers() {
  static const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  return workers;
}

bool DecompressEntry(const uint8_t* stored, uint32_t storedSize, uint8_t* out, uint32_t size, unsigned workers) {
  std::vector<Chunk> chunks;
  return PlanChunks(stored, storedSize, size, &chunks) && DecompressChunks(stored, out, chunks, size, workers);
}

bool DecompressEntry(const uint8_t* stored, uint32_t storedSize, uint8_t* out, uint32_t size) {
  return DecompressEntry(stored, storedSize, out, size, DecompressionWorkers());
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

  // Helpers wake while the stored bytes are read, to be ready for the chunks.
  if (compressed && size >= PARALLEL_MIN_OUTPUT && DecompressionWorkers() > 1)
    PrepareHelpers(DecompressionWorkers() - 1);
  std::unique_ptr<uint8_t[]> stored = AllocateBuffer(storedSize);
  archive.Seek(static_cast<int64_t>(offset), CFile::begin);
  if (archive.Read(stored.get(), storedSize) != storedSize) return nullptr;
  if (!compressed) return stored;

  std::vector<Chunk> chunks;
  if (!PlanChunks(stored.get(), storedSize, size, &chunks)) return nullptr;
  std::unique_ptr<uint8_t[]> out = AllocateBuffer(size);
  if (!DecompressChunks(stored.get(), out.get(), chunks, size, DecompressionWorkers())) return nullptr;
  return out;
}

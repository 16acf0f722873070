// Decompression of an entry's chunks on several threads gives exactly what
// one thread gives: the same bytes, the same failures, and no byte written
// outside the output.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/coding.h"
#include "archive/entry_reader.h"
#include "testdata/gamegen.h"

namespace {

using gamegen::Bytes;

constexpr unsigned kWorkerCounts[] = {1, 2, 3, 4, 8};
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

uint32_t Le32(const Bytes& bytes, size_t at) {
  return DecodeFixed32(bytes.data() + at);
}

// Where each chunk of a well-formed stored entry begins.
std::vector<size_t> ChunkPositions(const Bytes& stored) {
  const uint32_t count = Le32(stored, 4);
  std::vector<size_t> positions;
  size_t position = static_cast<size_t>(RoundUp(12 + 4 * uint64_t{count}, 128));
  for (uint32_t k = 0; k < count; ++k) {
    positions.push_back(position);
    position = static_cast<size_t>(RoundUp(position + Le32(stored, 12 + 4 * k), 128));
  }
  return positions;
}

struct Outcome {
  bool ok = false;
  Bytes out;  // the output, without its guards
};

// Decompresses into a buffer fenced by guard bytes, which must stay intact.
Outcome Decompress(const Bytes& stored, uint32_t size, unsigned workers) {
  Bytes buffer(size + 2 * kGuard, kGuardByte);
  Outcome outcome;
  outcome.ok = DecompressEntry(stored.data(), static_cast<uint32_t>(stored.size()), buffer.data() + kGuard, size,
                               workers);
  for (size_t k = 0; k < kGuard; ++k) {
    EXPECT_EQ(buffer[k], kGuardByte) << "written before the output, workers " << workers;
    EXPECT_EQ(buffer[kGuard + size + k], kGuardByte) << "written after the output, workers " << workers;
  }
  outcome.out.assign(buffer.begin() + kGuard, buffer.begin() + kGuard + size);
  return outcome;
}

struct Sample {
  uint32_t size;
  gamegen::ChunkOptions options;
};

// Entries of one to many chunks, a short last chunk or none, raw chunks
// among compressed ones (level 0 streams are longer than their output), and
// sizes on either side of where spreading over threads starts.
std::vector<Sample> Samples() {
  std::vector<Sample> samples;
  const uint32_t sizes[] = {1, 4096, 0x8000, 0x8001, 96 * 1024 - 1, 96 * 1024, 200000, 0x80000, 1300000};
  const uint32_t chunkSizes[] = {0x8000, 0x10000, 0x20000};
  for (uint32_t size : sizes)
    for (uint32_t chunkSize : chunkSizes)
      for (int level : {0, 6}) {
        gamegen::ChunkOptions options;
        options.chunkSize = chunkSize;
        options.level = level;
        options.leadWord = size ^ chunkSize;
        samples.push_back(Sample{size, options});
      }
  return samples;
}

TEST(ReaderParallel, SameBytesOnAnyNumberOfThreads) {
  for (const Sample& sample : Samples()) {
    const Bytes contents = gamegen::MakeContents(sample.size, sample.size + sample.options.chunkSize);
    const Bytes stored = gamegen::CompressEntry(contents, sample.options);
    for (unsigned workers : kWorkerCounts) {
      SCOPED_TRACE("size " + std::to_string(sample.size) + ", chunk " + std::to_string(sample.options.chunkSize) +
                   ", level " + std::to_string(sample.options.level) + ", workers " + std::to_string(workers));
      const Outcome outcome = Decompress(stored, sample.size, workers);
      ASSERT_TRUE(outcome.ok);
      ASSERT_TRUE(outcome.out == contents);
    }
  }
}

// How a chunk is damaged, relative to its first stored byte.
struct Damage {
  const char* name;
  size_t (*at)(uint32_t length);  // the byte to change
  uint8_t mask;                   // XORed into it
};

const Damage kDamages[] = {
    {"zlib header", [](uint32_t) -> size_t { return 4; }, 0xFF},
    {"deflate data", [](uint32_t length) -> size_t { return 4 + (length - 4) / 2; }, 0x10},
    {"adler32", [](uint32_t length) -> size_t { return length - 1; }, 0x01},
};

TEST(ReaderParallel, DamagedChunkAnywhereFailsOnAnyNumberOfThreads) {
  gamegen::ChunkOptions options;
  options.chunkSize = 0x8000;
  const uint32_t size = 0x8000 * 11 + 1234;  // twelve chunks, the last one short
  const Bytes contents = gamegen::MakeContents(size, 77);
  const Bytes stored = gamegen::CompressEntry(contents, options);
  const std::vector<size_t> positions = ChunkPositions(stored);
  ASSERT_EQ(positions.size(), 12u);

  for (size_t k = 0; k < positions.size(); ++k) {
    const uint32_t length = Le32(stored, 12 + 4 * k);
    for (const Damage& damage : kDamages) {
      Bytes damaged = stored;
      damaged[positions[k] + damage.at(length)] ^= damage.mask;
      for (unsigned workers : kWorkerCounts) {
        SCOPED_TRACE(std::string(damage.name) + " of chunk " + std::to_string(k) + ", workers " +
                     std::to_string(workers));
        EXPECT_FALSE(Decompress(damaged, size, workers).ok);
      }
    }
  }
}

// Output lengths that differ from what the layout expects, and layouts that
// don't fit their buffers, fail alike and stay inside the output.
TEST(ReaderParallel, MalformedLayoutsFailOnAnyNumberOfThreads) {
  gamegen::ChunkOptions options;
  options.chunkSize = 0x8000;
  const uint32_t size = 0x8000 * 6;
  const Bytes stored = gamegen::CompressEntry(gamegen::MakeContents(size, 5), options);
  struct Case {
    const char* name;
    Bytes stored;
    uint32_t size;
  };
  Bytes cut = stored;
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"last chunk yields one byte more", stored, size - 1},
      {"last chunk yields one byte less", stored, size + 1},
      {"more chunks than the size needs", stored, size - 0x8000},
      {"stored bytes end inside the last chunk", cut, size},
  };
  for (const Case& c : cases)
    for (unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      EXPECT_FALSE(Decompress(c.stored, c.size, workers).ok);
    }
}

}  // namespace

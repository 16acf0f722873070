// Fixtures for the archive tests: index records and chunked entries built in
// code, archives and indexes written to a temporary folder, and a file system
// that counts what reaches the files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "platform/file.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace archive_test {

using testing_support::Bytes;
using testing_support::FaultFileSystem;
using testing_support::FaultMode;
using testing_support::FileOp;
namespace fs = std::filesystem;

constexpr uint32_t kArchiveFlags = OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE;  // 0x12

struct Rec {
  uint64_t offset = 0, size = 0, storedSize = 0, compressed = 0;
};
inline bool operator==(const Rec& a, const IndexRecord& b) {
  return a.offset == b.offset && a.size == b.size && a.storedSize == b.storedSize && a.compressed == b.compressed;
}

Bytes IndexBytes(const std::vector<Rec>& records);
void PutLe32(Bytes& bytes, size_t at, uint32_t value);
uint32_t GetLe32(const Bytes& bytes, size_t at);
// n bytes that differ from seed to seed and compress somewhat.
Bytes Contents(size_t n, uint32_t seed);
// A chunk in its compressed form: the unread lead word, then the zlib stream
// of output. With storedLength above the natural length, bytes after the
// stream fill it up (they are ignored).
Bytes ZlibChunk(const Bytes& output, uint32_t leadWord = 0xA5A5A5A5, size_t storedLength = 0, int level = 9);
// The chunked layout: header (chunkSize, chunk count, third word), the table
// of the chunks' stored lengths, each chunk at its 128-byte position, every
// unread byte in between set to fill.
Bytes ChunkedEntry(uint32_t chunkSize, const std::vector<Bytes>& chunks, uint8_t fill = 0xEE,
                   uint32_t thirdWord = 0x77777777);
// Splits contents into chunks of chunkSize, each as a zlib chunk.
std::vector<Bytes> ZlibChunks(const Bytes& contents, uint32_t chunkSize);

// Writes bytes at position of the file (created when missing), growing it
// with a hole where the position lies past its end.
void WriteAt(const fs::path& path, uint64_t position, const Bytes& bytes);
Bytes ReadAt(const fs::path& path, uint64_t position, size_t n);

// One archive's entries and slice, laid out as the game lays them: entry 0 is
// a plain entry at offset 0 (it starts the slice), each further entry at the
// next multiple of 2048.
struct ArchiveImage {
  ArchiveImage();
  uint32_t Add(const Bytes& stored, uint64_t size, bool compressed);
  uint32_t AddPlain(const Bytes& contents) { return Add(contents, contents.size(), false); }
  uint32_t AddCompressed(const Bytes& contents, uint32_t chunkSize = 4096);

  Bytes bytes;
  std::vector<Rec> records;
};

class ArchiveTest : public ::testing::Test {
 protected:
  fs::path ArchivePath(int k) const { return m_dir / ("LINKDATA" + std::to_string(k) + ".BIN"); }
  fs::path IndexPath() const { return m_dir / "LINKDATA.idx"; }
  void WriteIndex(const std::vector<Rec>& records);
  // Writes archive k for each image and the index of all their slices in order.
  void WriteImages(const std::vector<ArchiveImage>& images);
  bool Open(CZORVAFile_BIN_QX4& archive, int k, uint32_t flags = kArchiveFlags);
  Bytes ReadFile(const fs::path& path) const { return testing_support::ReadBytes(path); }

  testing_support::TempDir m_dir;
};

}  // namespace archive_test

// Makes game data for samples, tests and benchmarks: entry contents,
// chunked compressed entries, motion entries, and whole installations (five
// archives and their shared index).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "archive/game_files.h"
#include "base/bytes.h"

namespace gamegen {

using Bytes = ByteVector;

// n bytes of deterministic contents that compress like game data does: runs,
// repeated phrases and noise, mixed by seed.
Bytes MakeContents(size_t n, uint32_t seed);

// How a compressed entry is laid out.
struct ChunkOptions {
  uint32_t chunkSize = 0x8000;
  int level = 6;
  // Chunks whose zlib stream would not be shorter than their output are
  // stored raw, as the format allows.
  bool rawWhenLarger = true;
  uint32_t leadWord = 0;   // the unread word in front of each zlib stream
  uint32_t thirdWord = 0;  // the unread third header word
};

// data as one zlib stream made with zlib's deflate at the given level,
// window bits and strategy (for the decoder's tests, fuzz seeds and
// benchmark); empty when zlib refuses the settings or does not finish.
Bytes Deflate(const Bytes& data, int level, int windowBits, int strategy);

// The chunked compressed form of contents (header, chunk table, chunks on
// 128-byte boundaries), ending at its last chunk.
Bytes CompressEntry(const Bytes& contents, const ChunkOptions& options = ChunkOptions());

// An entry that begins with a motion header of blockCount (3 or 4), holds
// block at 16 or 32, and tailBytes more bytes after it.
Bytes MotionEntry(uint32_t blockCount, const Bytes& block, size_t tailBytes, uint32_t seed);

struct Entry {
  Bytes stored;          // the bytes in the archive
  uint64_t size = 0;     // the record's size (contents size)
  bool compressed = false;
};

Entry PlainEntry(Bytes contents);
Entry CompressedEntry(const Bytes& contents, const ChunkOptions& options = ChunkOptions());

struct Installation {
  std::vector<Entry> archives[ARCHIVE_COUNT];
};

// One index record as the installation writer lays it out.
struct Record {
  uint64_t offset, size, storedSize, compressed;
};

// Lays the entries of each archive back to back on 2048-byte boundaries, the
// first at offset 0 (so each archive's slice starts there) and no other at 0.
std::vector<Record> LayOut(const Installation& installation);

// The six files of an installation, by name: LINKDATA0.BIN..LINKDATA4.BIN,
// then LINKDATA.idx.
std::vector<std::pair<std::string, Bytes>> InstallationFileBytes(const Installation& installation);

// Writes LINKDATA0.BIN..LINKDATA4.BIN and LINKDATA.idx into dir (created if
// needed). False with a message in *error when a file can't be written.
bool WriteInstallation(const std::filesystem::path& dir, const Installation& installation,
                       std::string* error);

// The sample installation: for archive k, counts[k] entries, a mix of plain,
// compressed and motion entries by position p (p % 4: 0 plain, 1 compressed,
// 2 motion, 3 compressed motion). Entry 0 of each archive is plain by
// default: it starts the archive's slice at offset 0, so it can't be
// expanded. Deterministic; the default installation is the same byte for
// byte whatever the options can ask for.
enum class SampleKind { Plain, Compressed, Motion, CompressedMotion };
struct SampleOptions {
  // Entry 0 of every archive is a compressed entry that holds a motion block:
  // one that neither a whole-entry nor a motion patch may expand.
  bool compressedFirst = false;
};
SampleKind SampleEntryKind(uint32_t archive, uint32_t position, const SampleOptions& options = SampleOptions());
// Entry `position` of archive `archive` of the sample installation.
Entry SampleEntry(uint32_t archive, uint32_t position, const SampleOptions& options = SampleOptions());
Installation SampleInstallation(const uint32_t counts[ARCHIVE_COUNT], const SampleOptions& options = SampleOptions());

// The six files of the sample installation, byte for byte as
// InstallationFileBytes(SampleInstallation(counts, options)) gives them,
// made one entry at a time: write(file, bytes, n) gets each file's bytes in
// order (file 0..4 the archives, 5 the index), the archives one after the
// other and the index's records interleaved with them. Memory: one entry
// and a few KiB of index records, whatever the counts. A write that raises
// ends it.
void StreamSampleInstallation(const uint32_t counts[ARCHIVE_COUNT], const SampleOptions& options,
                              const std::function<void(uint32_t file, const uint8_t* bytes, size_t n)>& write);

}  // namespace gamegen

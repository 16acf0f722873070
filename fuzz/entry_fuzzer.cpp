// ReadEntryData over an arbitrary record and stored bytes (the input's first
// 32 bytes are the record, the rest the archive): a plain entry reads as its
// stored bytes, a read never reaches outside the archive or its buffers, and
// DecompressEntry over the same bytes agrees.
#include <algorithm>
#include <cstring>

#include "archive/entry_reader.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

using fuzzing::Bytes;
using fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::EntryInput input;
  CZORVAFile_BIN_QX4 archive;
  if (!fuzzing::SetUpEntryInput(data, size, &input, &archive)) return 0;
  const uint32_t i = input.entry;
  const uint32_t storedSize = archive.GetEntryStoredSize(i);
  const uint32_t entrySize = archive.GetEntrySize(i);
  const bool compressed = archive.IsEntryCompressed(i);
  const uint64_t offset = archive.GetEntryOffset64(i);
  const bool inArchive = offset <= input.archive.size() && storedSize <= input.archive.size() - offset;

  std::unique_ptr<uint8_t[]> contents = ReadEntryData(archive, i);
  if (!inArchive) Require(!contents, "stored bytes beyond the archive's end don't read");
  if (!contents) return 0;
  if (storedSize == 0) return 0;
  const uint8_t* stored = input.archive.data() + offset;
  if (!compressed) {
    Require(std::memcmp(contents.get(), stored, storedSize) == 0, "a plain entry reads as its stored bytes");
    return 0;
  }
  Bytes again(entrySize + 1);  // never empty: its data() is never null
  Require(DecompressEntry(stored, storedSize, again.data(), entrySize), "the same bytes decompress again");
  Require(std::memcmp(again.data(), contents.get(), entrySize) == 0, "both decompressions agree");
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  std::vector<Bytes> seeds;
  const Bytes contents = gamegen::MakeContents(5000, 11);
  gamegen::ChunkOptions chunks;
  chunks.chunkSize = 1024;
  const Bytes stored = gamegen::CompressEntry(contents, chunks);
  Bytes archive(256 + stored.size(), 0);
  std::copy(stored.begin(), stored.end(), archive.begin() + 256);
  seeds.push_back(fuzzing::MakeEntryInput({256, contents.size(), stored.size(), 1}, archive));
  seeds.push_back(fuzzing::MakeEntryInput({0, stored.size(), stored.size(), 0}, stored));
  chunks.rawWhenLarger = true;
  chunks.chunkSize = 128;
  const Bytes noisy = gamegen::CompressEntry(gamegen::MakeContents(300, 12), chunks);
  seeds.push_back(fuzzing::MakeEntryInput({0, 300, noisy.size(), 1}, noisy));
  return seeds;
}

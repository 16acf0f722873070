/*
 * Builds the archive and index files that the fuzz targets open, either from a generated
 * installation or from one raw input, and keeps them in a single memory file system that replaces
 * the platform's. That file system lasts for the whole process, so a file set for one input stays
 * until a later one sets it again.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "archive/game_files.h"
#include "base/coding.h"
#include "platform/file.h"

namespace fuzzing {

void Broken(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

Bytes IndexBytes(const std::vector<IndexRecord>& records) {
  Bytes bytes(records.size() * INDEX_RECORD_SIZE);
  // Record r fills its own 32-byte slot, so record 2 starts at byte 64; with no records the loop
  // never indexes the empty buffer.
  for (size_t r = 0; r < records.size(); ++r) EncodeIndexRecord(records[r], &bytes[r * INDEX_RECORD_SIZE]);
  return bytes;
}

std::map<std::wstring, Bytes> InstallationFiles(const gamegen::Installation& installation) {
  const std::vector<gamegen::Record> layout = gamegen::LayOut(installation);
  std::vector<IndexRecord> records;
  for (const gamegen::Record& r : layout) records.push_back({r.offset, r.size, r.storedSize, r.compressed});
  std::map<std::wstring, Bytes> files;
  // Runs on across all five archives, because the layout is one flat list; the loops must visit
  // entries in the order it was laid out.
  size_t r = 0;
  for (int k = 0; k < 5; ++k) {
    Bytes archive;
    for (const gamegen::Entry& e : installation.archives[k]) {
      // Zero-fills the gap up to the entry's offset. Offsets must not fall below the current end,
      // or resize would cut off bytes of the entry before.
      archive.resize(layout[r++].offset, 0);
      archive.insert(archive.end(), e.stored.begin(), e.stored.end());
    }
    // Pads the tail to a multiple of 2048: 2600 bytes become 4096.
    archive.resize(RoundUp(archive.size(), 2048), 0);
    files[g_gameFileNames[k]] = archive;
  }
  files[L"LINKDATA.idx"] = IndexBytes(records);
  return files;
}

const SmallGame& TheSmallGame() {
  static const SmallGame game = [] {
    SmallGame g;
    gamegen::ChunkOptions chunks;
    chunks.chunkSize = 1024;
    auto& a = g.installation.archives;
    a[0].push_back(gamegen::PlainEntry(gamegen::MakeContents(600, 1)));
    a[0].push_back(gamegen::CompressedEntry(gamegen::MakeContents(3000, 2), chunks));
    a[0].push_back(gamegen::PlainEntry(gamegen::MotionEntry(3, gamegen::MakeContents(0x8400, 3), 10, 3)));
    a[1].push_back(gamegen::PlainEntry(gamegen::MakeContents(300, 4)));
    a[1].push_back(gamegen::CompressedEntry(gamegen::MotionEntry(4, gamegen::MakeContents(0x8400, 5), 40, 5)));
    a[2].push_back(gamegen::PlainEntry(gamegen::MakeContents(200, 6)));
    a[2].push_back(gamegen::CompressedEntry(gamegen::MakeContents(100, 7)));
    a[3].push_back(gamegen::PlainEntry(gamegen::MakeContents(200, 8)));
    a[4].push_back(gamegen::PlainEntry(gamegen::MakeContents(200, 9)));
    a[4].push_back(gamegen::PlainEntry(gamegen::MakeContents(100, 10)));
    // Taken after the last push_back, so the counts match the entries: 3, 2, 2, 1 and 2.
    for (uint32_t k = 0; k < 5; ++k) g.counts.a[k] = g.counts.b[k] = static_cast<uint32_t>(a[k].size());
    g.files = InstallationFiles(g.installation);
    return g;
  }();
  return game;
}

testing_support::MemoryFileSystem& Files() {
  // Runs once, on the first call; the object is never deleted, so the pointer given to the
  // platform stays valid until the process ends.
  static testing_support::MemoryFileSystem* fs = [] {
    auto* memory = new testing_support::MemoryFileSystem();
    platform::SetFileSystem(memory);
    return memory;
  }();
  return *fs;
}

bool SetUpEntryInput(const uint8_t* data, size_t size, EntryInput* input, CZORVAFile_BIN_QX4* archive) {
  if (size < INDEX_RECORD_SIZE) return false;
  input->record = DecodeIndexRecord(data);
  input->archive.assign(data + INDEX_RECORD_SIZE, data + size);
  std::vector<IndexRecord> records;
  // An archive's slice of the index starts at a zero-offset record, so a record at offset 256 on
  // its own would leave nothing to open. The empty record goes first and the entry becomes 1; with
  // offset 0 it stays 0.
  if (input->record.offset != 0) records.push_back(IndexRecord{0, 0, 0, 0});
  records.push_back(input->record);
  input->entry = static_cast<uint32_t>(records.size() - 1);
  testing_support::MemoryFileSystem& fs = Files();
  fs.SetFile(L"LINKDATA0.BIN", input->archive);
  fs.SetFile(L"LINKDATA.idx", IndexBytes(records));
  Require(archive->Open(L"LINKDATA0.BIN", OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE), "the archive opens");
  return true;
}

Bytes MakeEntryInput(const IndexRecord& record, const Bytes& archive) {
  Bytes input(INDEX_RECORD_SIZE);
  EncodeIndexRecord(record, input.data());
  input.insert(input.end(), archive.begin(), archive.end());
  return input;
}

}  // namespace fuzzing

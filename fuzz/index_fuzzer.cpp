// Archive Open over an arbitrary index file: each of the five archives opens
// exactly when the index holds its slice, the slices follow one another, and
// every record of a slice reads back as the index holds it. The entries of
// each slice are then read and their motion blocks looked for, which must
// stay within the archive's bytes.
#include "archive/game_files.h"
#include "archive/entry_reader.h"
#include "archive/motion.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

using fuzzing::Bytes;
using fuzzing::Require;

namespace {

// The slice starts of the index: records whose whole offset is 0.
std::vector<uint32_t> SliceStarts(const uint8_t* data, uint32_t count) {
  std::vector<uint32_t> starts;
  for (uint32_t r = 0; r < count; ++r)
    if (DecodeIndexRecord(data + size_t(r) * INDEX_RECORD_SIZE).offset == 0) starts.push_back(r);
  return starts;
}

void CheckEntries(CZORVAFile_BIN_QX4& archive) {
  const uint32_t entries = archive.m_nRecordCount < 8 ? archive.m_nRecordCount : 8;
  for (uint32_t i = 0; i < entries; ++i) {
    ReadEntryData(archive, i);
    uint32_t offset = 0xA5A5A5A5, length = 0x5A5A5A5A;
    if (LocateMotionData(archive, i, offset, length))
      Require(uint64_t(offset) + length <= archive.GetLength(), "a motion block lies within the archive");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::MemoryFileSystem& fs = fuzzing::Files();
  for (const auto& file : fuzzing::TheSmallGame().files) fs.SetFile(file.first, file.second);
  fs.SetFile(L"LINKDATA.idx", Bytes(data, data + size));
  const uint32_t count = static_cast<uint32_t>(size / INDEX_RECORD_SIZE);
  const std::vector<uint32_t> starts = SliceStarts(data, count);

  for (uint32_t k = 0; k < 5; ++k) {
    CZORVAFile_BIN_QX4 archive;
    const std::wstring name = g_gameFileNames[k];
    const bool open = archive.Open(name.c_str(), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE);
    Require(open == archive.IsOpen(), "an archive is open exactly when Open says so");
    Require(open == (k < starts.size()), "an archive opens exactly when the index holds its slice");
    if (!open) continue;
    const uint32_t last = k + 1 < starts.size() ? starts[k + 1] : count;
    Require(archive.m_nFirstRecord == starts[k], "the slice starts at the archive's zero-offset record");
    Require(archive.m_nRecordCount == last - starts[k], "the slice ends where the next one starts");
    Require(archive.m_strIndexPath == L"LINKDATA.idx", "the index path is the archive's with .idx");
    for (uint32_t i = 0; i < archive.m_nRecordCount; ++i) {
      const IndexRecord want = DecodeIndexRecord(data + size_t(starts[k] + i) * INDEX_RECORD_SIZE);
      const IndexRecord& got = archive.m_pRecords[i];
      Require(got.offset == want.offset && got.size == want.size && got.storedSize == want.storedSize &&
                  got.compressed == want.compressed,
              "every record of the slice reads as the index holds it");
      Require(archive.GetEntryOffset(i) == uint32_t(want.offset), "the offset is the record's lower half");
    }
    CheckEntries(archive);
  }
  Require(fs.OpenHandles() == 0, "every file is closed");
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  const Bytes& index = fuzzing::TheSmallGame().files.at(L"LINKDATA.idx");
  Bytes cut(index.begin(), index.end() - 40);
  Bytes extra = index;
  extra.insert(extra.end(), 100, 0);
  return {index, cut, extra, Bytes(31, 0)};
}

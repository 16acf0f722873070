// Damaged input, swept: every prefix of a valid payload, index and chunked
// entry, and single-byte changes of every byte of a payload's trailer and
// entry table, of the index records and of a chunk table. Each run, in
// memory, prints only the run's own messages, meets no error, closes every
// file and changes nothing beyond what it reports.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <set>

#include "archive/game_files.h"
#include "patch/payload.h"
#include "base/coding.h"
#include "fuzz/fuzz_support.h"
#include "tests/fault/fault_fixture.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/run_messages.h"

namespace fault {
namespace {

using Files = std::map<std::wstring, Bytes>;

const fuzzing::SmallGame& Game() { return fuzzing::TheSmallGame(); }

// Whole entries (two of them expanded) and, with motion, both motion blocks.
Bytes SmallPatch(bool withMotion) {
  std::vector<tool::BuildEntry> entries = {
      {0, 1, PATCH_TYPE_ENTRY, gamegen::MakeContents(3000, 50), ""},
      {0, 0, PATCH_TYPE_ENTRY, gamegen::MakeContents(600, 51), ""},
      {2, 1, PATCH_TYPE_ENTRY, gamegen::MakeContents(100, 52), ""},
      {4, 1, PATCH_TYPE_ENTRY, Bytes(), ""},
  };
  if (withMotion) {
    entries.push_back({1, 1, PATCH_TYPE_MOTION, gamegen::MakeContents(0x8400, 53), ""});
    entries.push_back({0, 2, PATCH_TYPE_MOTION, gamegen::MakeContents(0x8400, 54), ""});
  }
  Bytes patch;
  std::string error;
  EXPECT_TRUE(tool::BuildPatch(Bytes(16, 0x90), LAYOUT_FIRST, entries, &patch, &error)) << error;
  return patch;
}

Files GameWith(const Bytes& patch) {
  Files files = Game().files;
  files[L"patch.exe"] = patch;
  return files;
}

// The values a byte is changed to: its bits flipped one way and another,
// its neighbours and the extremes.
std::set<uint8_t> ChangedValues(uint8_t b) {
  std::set<uint8_t> values = {uint8_t(b ^ 0x01), uint8_t(b ^ 0x80), uint8_t(b ^ 0xFF), uint8_t(b + 1),
                              uint8_t(b - 1),    0x00,              0xFF,              0x7F};
  values.erase(b);
  return values;
}

// The slice starts of an index and the archive each record belongs to.
std::vector<int> ArchiveOfRecords(const Bytes& index) {
  std::vector<int> archives;
  int archive = -1;
  for (size_t r = 0; r < index.size() / INDEX_RECORD_SIZE; ++r) {
    if (DecodeIndexRecord(&index[r * INDEX_RECORD_SIZE]).offset == 0) ++archive;
    archives.push_back(archive);
  }
  return archives;
}

class DamageSweepTest : public ::testing::Test {
 protected:
  DamageSweepTest() : m_installed(m_fs) {}
  static void TearDownTestSuite() { std::cout << "damaged inputs run: " << s_runs << "\n"; }

  // Runs the patch in files and checks everything that holds for any input.
  RunRecord Run(const Files& files) {
    for (const auto& file : files) m_fs.SetFile(file.first, file.second);
    StringRunOutput output;
    RunRecord run;
    RunOptions options;
    options.counts = Game().counts;
    options.output = &output;
    options.onEntry = [&](const EntryReport& report) { run.reports.push_back(report); };
    run.result = RunPatch(L"patch.exe", options);
    run.output = output.Text();
    ++s_runs;
    ExpectExplained(files, run);
    return run;
  }

  void ExpectExplained(const Files& before, const RunRecord& run) {
    std::string why;
    EXPECT_TRUE(testing_support::IsWellFormedRunOutput(run.output, &why)) << why;
    EXPECT_EQ(run.output.find("Error:"), std::string::npos) << run.output;
    EXPECT_EQ(m_fs.OpenHandles(), 0);
    const Files after = m_fs.Files();
    EXPECT_EQ(after.at(L"patch.exe"), before.at(L"patch.exe"));
    if (run.result.end != RunEnd::Completed) {
      EXPECT_TRUE(after == before) << "a run that applied nothing changed files:\n" << run.output;
      return;
    }
    CFile own;
    ASSERT_TRUE(own.Open(L"patch.exe", OPEN_READ | OPEN_SHARE_DENY_NONE));
    Payload payload;
    ASSERT_EQ(ReadPayload(own, &payload), PayloadStatus::Ok);
    ExpectIndexExplained(before.at(L"LINKDATA.idx"), after.at(L"LINKDATA.idx"), before, after, payload, run);
    for (uint32_t k = 0; k < 5; ++k) ExpectArchiveExplained(k, before, after, payload, run);
  }

  // Only the records of entries the run expanded change, each into a plain
  // copy inside the space appended to its archive.
  void ExpectIndexExplained(const Bytes& oldIndex, const Bytes& newIndex, const Files& before, const Files& after,
                            const Payload& payload, const RunRecord& run) {
    ASSERT_EQ(oldIndex.size(), newIndex.size());
    const std::vector<int> archives = ArchiveOfRecords(oldIndex);
    for (size_t r = 0; r < archives.size(); ++r) {
      if (std::memcmp(&oldIndex[r * 32], &newIndex[r * 32], 32) == 0) continue;
      bool expanded = false;
      for (const EntryReport& report : run.reports) {
        const PatchEntry& e = payload.entries[report.tablePosition];
        expanded |= report.expanded && int(e.archive) == archives[r] &&
                    Slot(archives, e.archive, AdjustIndex(e.archive, e.index, payload.trailer.layoutVariant)) == r;
      }
      EXPECT_TRUE(expanded) << "record " << r << " changed, but no entry expanded it";
      const IndexRecord was = DecodeIndexRecord(&oldIndex[r * 32]);
      const IndexRecord is = DecodeIndexRecord(&newIndex[r * 32]);
      const std::wstring name = ArchiveName(archives[r]);
      EXPECT_TRUE(is.compressed == 0 && is.size == is.storedSize && is.size == uint32_t(was.size) &&
                  is.offset % 2048 == 0 && is.offset >= before.at(name).size() &&
                  is.offset + is.size <= after.at(name).size())
          << "record " << r << " is not a plain copy";
    }
  }

  // An archive's original bytes change only where a "Done" entry wrote; it
  // grows only for an expansion that was tried.
  void ExpectArchiveExplained(uint32_t k, const Files& before, const Files& after, const Payload& payload,
                              const RunRecord& run) {
    const Bytes& was = before.at(ArchiveName(k));
    const Bytes& is = after.at(ArchiveName(k));
    ASSERT_GE(is.size(), was.size());
    const Bytes& index = after.at(L"LINKDATA.idx");
    const std::vector<int> archives = ArchiveOfRecords(before.at(L"LINKDATA.idx"));
    std::vector<std::pair<uint64_t, uint64_t>> written;
    bool triedExpansion = false;
    for (const EntryReport& report : run.reports) {
      const PatchEntry& e = payload.entries[report.tablePosition];
      if (e.archive != k) continue;
      triedExpansion |= report.expanded || report.ending == EntryEnding::CantExpand ||
                        report.ending == EntryEnding::CantExpandMotion;
      if (report.ending != EntryEnding::Done) continue;
      const size_t r = Slot(archives, k, AdjustIndex(k, e.index, payload.trailer.layoutVariant));
      const IndexRecord record = DecodeIndexRecord(&index[r * 32]);
      uint64_t at = record.offset;
      if (e.type == PATCH_TYPE_MOTION) at += (4 * uint64_t(is[at]) + 19) & ~uint64_t(15);
      written.push_back({at, at + e.dataLength});
    }
    if (is.size() > was.size()) {
      EXPECT_TRUE(triedExpansion) << "archive " << k << " grew without an expansion";
    }
    for (size_t p = 0; p < was.size(); ++p) {
      if (was[p] == is[p]) continue;
      bool inWrite = false;
      for (const auto& range : written) inWrite |= p >= range.first && p < range.second;
      ASSERT_TRUE(inWrite) << "archive " << k << " changed at " << p << " where nothing was written";
    }
  }

  static std::wstring ArchiveName(int k) { return g_gameFileNames[k]; }

  // The record number of entry i of archive k in an index.
  static size_t Slot(const std::vector<int>& archives, uint32_t k, uint32_t i) {
    size_t first = 0;
    while (first < archives.size() && archives[first] != int(k)) ++first;
    return first + i;
  }

  testing_support::MemoryFileSystem m_fs;
  platform::ScopedFileSystem m_installed;
  static size_t s_runs;
};

size_t DamageSweepTest::s_runs = 0;

TEST_F(DamageSweepTest, EveryPrefixOfThePayloadFindsNoPatchData) {
  const Bytes patch = SmallPatch(false);
  const RunRecord whole = Run(GameWith(patch));
  ASSERT_EQ(whole.result.done, 3u);
  for (size_t length = 0; length < patch.size(); ++length) {
    SCOPED_TRACE("payload cut to " + std::to_string(length) + " bytes");
    const RunRecord run = Run(GameWith(Bytes(patch.begin(), patch.begin() + static_cast<long>(length))));
    EXPECT_EQ(run.output, "Can't find patch data\n");
  }
}

TEST_F(DamageSweepTest, EveryPrefixOfTheIndexRefusesTheArchives) {
  const Files game = GameWith(SmallPatch(true));
  const Bytes& index = game.at(L"LINKDATA.idx");
  for (size_t length = 0; length < index.size(); ++length) {
    SCOPED_TRACE("index cut to " + std::to_string(length) + " bytes");
    Files files = game;
    files[L"LINKDATA.idx"].resize(length);
    const RunRecord run = Run(files);
    EXPECT_EQ(run.result.end, RunEnd::ArchivesRefused) << run.output;
  }
}

// Entry 1 of archive 0, compressed in three chunks, cut to each shorter
// length (its record says so, the bytes after the cut are fill): that entry
// can't be expanded, every other one is patched.
TEST_F(DamageSweepTest, EveryPrefixOfAChunkedEntryCantBeExpanded) {
  Files game = GameWith(SmallPatch(true));
  const IndexRecord record = DecodeIndexRecord(&game[L"LINKDATA.idx"][32]);
  ASSERT_NE(record.compressed, 0u);
  for (uint64_t length = 0; length < record.storedSize; ++length) {
    SCOPED_TRACE("entry cut to " + std::to_string(length) + " bytes");
    Files files = game;
    IndexRecord cut = record;
    cut.storedSize = length;
    EncodeIndexRecord(cut, &files[L"LINKDATA.idx"][32]);
    Bytes& archive = files[L"LINKDATA0.BIN"];
    std::fill(archive.begin() + static_cast<long>(record.offset + length),
              archive.begin() + static_cast<long>(record.offset + record.storedSize), 0);
    const RunRecord run = Run(files);
    EXPECT_EQ(Lines(run.output).front(), "Processing patch LINKDATA0-1: \tCan't expand data\n");
    EXPECT_EQ(run.result.done, 4u);
  }
}

// Each byte of the trailer, the entry table, the index records and the chunk
// table of a compressed entry, changed to each of ChangedValues in turn.
struct ByteRange {
  const char* what;
  const wchar_t* file;
  size_t first;
  size_t length;
};

TEST_F(DamageSweepTest, EverySingleByteChangeIsRefusedCleanly) {
  const Bytes patch = SmallPatch(true);
  const Files game = GameWith(patch);
  uint8_t trailerBytes[16];
  std::memcpy(trailerBytes, &patch[patch.size() - PATCH_TRAILER_SIZE], sizeof trailerBytes);
  const uint32_t tableOffset = DecodeFixed32(trailerBytes + 8);
  const uint32_t entryCount = trailerBytes[12];
  const IndexRecord chunked = DecodeIndexRecord(&game.at(L"LINKDATA.idx")[32]);
  const uint32_t chunkCount = game.at(L"LINKDATA0.BIN")[chunked.offset + 4];
  ASSERT_EQ(chunkCount, 3u);
  const ByteRange ranges[] = {
      {"trailer", L"patch.exe", patch.size() - PATCH_TRAILER_SIZE, PATCH_TRAILER_SIZE},
      {"entry table", L"patch.exe", tableOffset, entryCount * PATCH_ENTRY_SIZE},
      {"index", L"LINKDATA.idx", 0, game.at(L"LINKDATA.idx").size()},
      {"chunk table", L"LINKDATA0.BIN", chunked.offset, 12 + 4 * chunkCount},
  };
  for (const ByteRange& range : ranges) {
    for (size_t at = range.first; at < range.first + range.length; ++at) {
      for (uint8_t value : ChangedValues(game.at(range.file)[at])) {
        SCOPED_TRACE(std::string(range.what) + " byte " + std::to_string(at - range.first) + " set to " +
                     std::to_string(value));
        Files files = game;
        files[range.file][at] = value;
        const RunRecord run = Run(files);
        const bool inPatch = range.file == std::wstring(L"patch.exe");
        if (inPatch && at >= patch.size() - 8) {
          EXPECT_EQ(run.output, "Can't find patch data\n");
        } else if (inPatch && at >= patch.size() - PATCH_TRAILER_SIZE && at < patch.size() - PATCH_TRAILER_SIZE + 4) {
          EXPECT_EQ(run.output, "Unsupport patch data version\n");
        }
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace fault

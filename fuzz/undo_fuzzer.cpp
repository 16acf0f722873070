// The undo file decoder over arbitrary bytes, their checksum stamped again.
// A file it accepts encodes back
// to the same bytes and keeps every range inside its archive's original
// length and every write inside its range. Then undo's check and its restore
// (plain, and forced where plain refuses) run it against a small game in
// memory as a patch left it: they meet no I/O error, close every file, keep
// the index's length, never make an archive longer, and leave no record
// pointing past the end of its archive that did not before.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "archive/game_files.h"
#include "app/patch_run.h"
#include "patch/payload.h"
#include "base/coding.h"
#include "archive/motion.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"
#include "journal/held_files.h"
#include "journal/undo_format.h"
#include "journal/undo_plan.h"
#include "journal/undo_restore.h"

using fuzzing::Bytes;
using fuzzing::Require;

namespace {

// The undo command's steps over the files in memory: held, checked and,
// unless refused or only checked, written.
tool::RestorePlan Undo(const tool::UndoData& undo, bool force, bool checkOnly = false) {
  tool::HeldInstallation held(fuzzing::Files());
  tool::RestorePlan plan = tool::CheckRestore(held, undo, force);
  if (!checkOnly) tool::WriteRestore(held, plan);
  return plan;
}

struct Applied {
  std::map<std::wstring, Bytes> files;  // the game as the first seed's patch left it
  std::vector<Bytes> seeds;             // the undo files of the seed patches
};

// Plans the undo file of entries on the small game, then applies them; the
// game is left applied.
Bytes PlanAndApply(const std::vector<tool::BuildEntry>& entries) {
  testing_support::MemoryFileSystem& fs = fuzzing::Files();
  const fuzzing::SmallGame& game = fuzzing::TheSmallGame();
  for (const auto& file : game.files) fs.SetFile(file.first, file.second);
  Bytes patch;
  std::string error;
  Require(tool::BuildPatch(Bytes(64, 0x90), LAYOUT_FIRST, entries, &patch, &error), "the seed patch builds");
  fs.SetFile(L"patch.exe", patch);
  tool::UndoData undo = tool::PlanUndo(fs, L"patch.exe", game.counts);
  Require(undo.Changes(), "the seed patch changes the game");
  undo.patchName = "patch.exe";
  undo.createdTime = 1700000000;
  StringRunOutput output;
  RunOptions options;
  options.counts = game.counts;
  options.output = &output;
  Require(RunPatch(L"patch.exe", options).end == RunEnd::Completed, "the seed patch runs");
  return tool::EncodeUndo(undo);
}

const Applied& TheApplied() {
  static const Applied applied = [] {
    // Planning asks the disk whether the game files are writable: while the
    // seeds are made, empty files of their names in a folder of the
    // fuzzer's own say yes (their bytes come from memory).
    std::error_code ec;
    const std::filesystem::path home = std::filesystem::current_path(ec);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path(ec) / ("undo-fuzzer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir, ec);
    std::filesystem::current_path(dir, ec);
    for (const auto& file : fuzzing::TheSmallGame().files) std::ofstream(dir / file.first).put('\0');
    Applied a;
    // Repeated writes into one entry, a motion block, a plain entry, two
    // expansions.
    a.seeds.push_back(PlanAndApply({{4, 0, PATCH_TYPE_ENTRY, Bytes(200, 0x41), ""},
                                    {4, 0, PATCH_TYPE_ENTRY, Bytes(200, 0x42), ""},
                                    {0, 2, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, 0x43), ""},
                                    {3, 0, PATCH_TYPE_ENTRY, Bytes(200, 0x44), ""},
                                    {2, 1, PATCH_TYPE_ENTRY, Bytes(100, 0x45), ""},
                                    {0, 1, PATCH_TYPE_ENTRY, Bytes(3000, 0x46), ""}}));
    a.files = fuzzing::Files().Files();
    {
      tool::UndoData undo;
      std::string error;
      Require(tool::DecodeUndo(a.seeds[0], &undo, &error), "a seed decodes");
      Require(!Undo(undo, false).refused, "a seed undoes its patch");
      std::map<std::wstring, Bytes> restored = fuzzing::Files().Files();
      restored.erase(L"patch.exe");
      Require(restored == fuzzing::TheSmallGame().files, "undo restores the game byte for byte");
    }
    a.seeds.push_back(PlanAndApply({{1, 0, PATCH_TYPE_ENTRY, Bytes(300, 0x47), ""}}));
    std::filesystem::current_path(home, ec);
    std::filesystem::remove_all(dir, ec);
    return a;
  }();
  return applied;
}

void CheckLayout(const tool::UndoData& undo) {
  for (const tool::UndoArchive& a : undo.archives) {
    Require(a.longestLength >= a.originalLength, "no archive gets shorter by the apply");
    uint64_t end = 0;
    for (const tool::UndoRange& range : a.ranges) {
      Require(range.offset >= end && !range.original.empty(), "ranges ascend, disjoint and not empty");
      Require(range.original.size() <= a.originalLength && range.offset <= a.originalLength - range.original.size(),
              "a range lies inside the original length");
      end = range.offset + range.original.size();
      Require(!range.writes.empty(), "something writes into each range");
      for (const tool::UndoWrite& write : range.writes)
        Require(write.offset >= range.offset && write.offset <= end && write.length <= end - write.offset &&
                    write.data <= undo.writeData.size() && write.length <= undo.writeData.size() - write.data,
                "a write lies inside its range");
    }
  }
}

bool Inside(const IndexRecord& r, uint64_t length) { return r.offset <= length && r.storedSize <= length - r.offset; }

void CheckRestored(const std::map<std::wstring, Bytes>& before, const std::map<std::wstring, Bytes>& after) {
  const Bytes& oldIndex = before.at(L"LINKDATA.idx");
  const Bytes& newIndex = after.at(L"LINKDATA.idx");
  Require(oldIndex.size() == newIndex.size(), "the index keeps its length");
  for (int k = 0; k < 5; ++k) {
    const std::wstring name = g_gameFileNames[k];
    Require(after.at(name).size() <= before.at(name).size(), "undo makes no archive longer");
  }
  int archive = -1;
  for (size_t r = 0; r < oldIndex.size() / INDEX_RECORD_SIZE; ++r) {
    const IndexRecord was = DecodeIndexRecord(&oldIndex[r * INDEX_RECORD_SIZE]);
    const IndexRecord is = DecodeIndexRecord(&newIndex[r * INDEX_RECORD_SIZE]);
    if (was.offset == 0) ++archive;
    const std::wstring name = g_gameFileNames[archive];
    Require(Inside(is, after.at(name).size()) || !Inside(was, before.at(name).size()),
            "no record points past its archive's end that did not before");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Applied& applied = TheApplied();
  testing_support::MemoryFileSystem& fs = fuzzing::Files();
  for (const auto& file : applied.files) fs.SetFile(file.first, file.second);
  // The checksum stamped again, as anyone editing a file can: the decoder's
  // own checks are what the input reaches (a wrong checksum is refused by
  // the first comparison, which the unit tests show).
  Bytes input(data, data + size);
  if (size >= 16) EncodeFixed32(&input[size - 4], Crc32(input.data(), size - 4));
  tool::UndoData undo;
  std::string error;
  if (!tool::DecodeUndo(input, &undo, &error)) {
    Require(!error.empty(), "a refusal says why");
    return 0;
  }
  // One of the current version encodes back to its bytes; an earlier one
  // to a file that decodes to the same.
  const Bytes encoded = tool::EncodeUndo(undo);
  if (DecodeFixed32(input.data() + 8) == 3) {
    Require(encoded == input, "an undo file encodes back to its bytes");
  } else {
    tool::UndoData again;
    Require(tool::DecodeUndo(encoded, &again, &error) && tool::EncodeUndo(again) == encoded,
            "an earlier undo file encodes to one that decodes to the same");
  }
  CheckLayout(undo);

  const std::map<std::wstring, Bytes> before = fs.Files();
  try {
    const tool::RestorePlan checked = Undo(undo, false, true);
    Require(fs.Files() == before, "undo's check changes nothing");
    Require(checked.refused == !checked.problem.empty(), "a refusal says why, and only a refusal");
    if (Undo(undo, false).refused) {
      Require(checked.refused, "undo refuses what its check refused");
      Require(fs.Files() == before, "a refused undo changes nothing");
      if (Undo(undo, true).refused) Require(fs.Files() == before, "a refused undo changes nothing");
    }
  } catch (const CFileException&) {
    fuzzing::Broken("undo in memory meets an I/O error");
  }
  Require(fs.OpenHandles() == 0, "every file is closed");
  CheckRestored(before, fs.Files());
  return 0;
}

std::vector<Bytes> FuzzSeeds() { return TheApplied().seeds; }

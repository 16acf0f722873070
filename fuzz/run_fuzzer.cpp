// A whole patch run of an arbitrary patch file against a small game held in
// memory: the run prints only its own messages and never an I/O error, closes
// every file, leaves the patch file and the index's length alone, only
// appends to the archives, and leaves every record either as it was or
// pointing at a plain copy inside its archive. A run that ends before the
// entries changes nothing.
#include <cstring>

#include "archive/game_files.h"
#include "app/patch_run.h"
#include "patch/payload.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "tests/support/run_messages.h"
#include "patch/patch_builder.h"

using fuzzing::Bytes;
using fuzzing::Require;

namespace {

void CheckRecords(const std::map<std::wstring, Bytes>& before, const std::map<std::wstring, Bytes>& after) {
  const Bytes& oldIndex = before.at(L"LINKDATA.idx");
  const Bytes& newIndex = after.at(L"LINKDATA.idx");
  Require(oldIndex.size() == newIndex.size(), "the index keeps its length");
  int archive = -1;
  for (size_t r = 0; r < oldIndex.size() / INDEX_RECORD_SIZE; ++r) {
    const IndexRecord was = DecodeIndexRecord(&oldIndex[r * INDEX_RECORD_SIZE]);
    const IndexRecord is = DecodeIndexRecord(&newIndex[r * INDEX_RECORD_SIZE]);
    if (was.offset == 0) ++archive;
    if (std::memcmp(&oldIndex[r * INDEX_RECORD_SIZE], &newIndex[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE) == 0)
      continue;
    const std::wstring name = g_gameFileNames[archive];
    const uint64_t oldLength = before.at(name).size();
    Require(was.compressed != 0 && is.compressed == 0 && is.size == was.size && is.storedSize == was.size,
            "a changed record is the plain copy of a compressed entry");
    Require(is.offset % 2048 == 0 && is.offset >= oldLength && is.offset + is.size <= after.at(name).size(),
            "a plain copy lies in the space appended to its archive");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::MemoryFileSystem& fs = fuzzing::Files();
  const fuzzing::SmallGame& game = fuzzing::TheSmallGame();
  for (const auto& file : game.files) fs.SetFile(file.first, file.second);
  fs.SetFile(L"patch.exe", Bytes(data, data + size));
  const std::map<std::wstring, Bytes> before = fs.Files();

  StringRunOutput output;
  RunOptions options;
  options.counts = game.counts;
  options.output = &output;
  const RunResult result = RunPatch(L"patch.exe", options);

  std::string why;
  Require(testing_support::IsWellFormedRunOutput(output.Text(), &why), "the run prints only its messages");
  Require(result.end != RunEnd::Failed, "a run in memory meets no I/O error");
  Require(fs.OpenHandles() == 0, "every file is closed");
  const std::map<std::wstring, Bytes> after = fs.Files();
  Require(after.at(L"patch.exe") == before.at(L"patch.exe"), "the patch file is only read");
  if (result.end != RunEnd::Completed) {
    Require(after == before, "a run that stops before the entries changes nothing");
    return 0;
  }
  for (const auto& file : before)
    if (file.first != L"LINKDATA.idx") Require(after.at(file.first).size() >= file.second.size(), "archives only grow");
  CheckRecords(before, after);
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  const Bytes stub(32, 0x90);
  const Bytes motion(0x8400, 0x4D);
  std::vector<std::vector<tool::BuildEntry>> patches = {
      {},
      {{0, 1, PATCH_TYPE_ENTRY, Bytes(3000, 0x41), ""}, {0, 0, PATCH_TYPE_ENTRY, Bytes(600, 0x42), ""}},
      {{1, 1, PATCH_TYPE_MOTION, motion, ""}, {0, 2, PATCH_TYPE_MOTION, motion, ""}},
      {{2, 1, PATCH_TYPE_ENTRY, Bytes(100, 0x43), ""}, {4, 1, PATCH_TYPE_ENTRY, Bytes(), ""},
       {3, 0, PATCH_TYPE_ENTRY, Bytes(7, 0x44), ""}},
  };
  std::vector<Bytes> seeds;
  for (uint32_t layout : {LAYOUT_FIRST, 0u}) {
    for (const auto& entries : patches) {
      Bytes patch;
      std::string error;
      if (tool::BuildPatch(stub, layout, entries, &patch, &error)) seeds.push_back(patch);
    }
  }
  return seeds;
}

// The patch-information reader over an arbitrary patch file. Where the
// payload reads and the block reads as whole, it holds one entry per table
// entry and encodes back to the bytes in front of the trailer; the check of
// the patch against its CRCs and the warnings about its targets in a small
// game never crash, and raise nothing but Failure.
#include "patch/payload.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"
#include "base/error.h"
#include "install/target_warnings.h"

using fuzzing::Bytes;
using fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::MemoryFileSystem& fs = fuzzing::Files();
  for (const auto& file : fuzzing::TheSmallGame().files) fs.SetFile(file.first, file.second);
  fs.SetFile(L"patch.exe", Bytes(data, data + size));
  {
    CFile file;
    Require(file.Open(L"patch.exe", OPEN_READ | OPEN_SHARE_DENY_NONE), "the patch opens");
    Payload payload;
    if (ReadPayload(file, &payload) == PayloadStatus::Ok) {
      tool::PatchInfo info;
      if (tool::ReadPatchInfo(file, payload, &info) == tool::InfoStatus::Ok) {
        Require(info.entries.size() == payload.trailer.entryCount, "one entry of the block per table entry");
        const Bytes block = tool::EncodePatchInfo(info);
        const uint64_t end = payload.fileLength - PATCH_TRAILER_SIZE;
        Require(block.size() <= end && Bytes(data + (end - block.size()), data + end) == block,
                "the block encodes back to the bytes in front of the trailer");
      }
    }
  }
  try {
    tool::PatchInfo info;
    if (tool::VerifyPatch(L"patch.exe", &info) == tool::InfoStatus::Ok) tool::TargetWarnings(platform::CurrentFileSystem(), L"patch.exe", info);
  } catch (const Failure&) {
    // damaged: said so
  } catch (const CFileException&) {
    fuzzing::Broken("reading a patch in memory meets an I/O error");
  }
  Require(fs.OpenHandles() == 0, "every file is closed");
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  const std::vector<tool::BuildEntry> entries = {{0, 0, PATCH_TYPE_ENTRY, Bytes(600, 0x41), "a"},
                                                 {2, 1, PATCH_TYPE_ENTRY, Bytes(100, 0x42), "b"},
                                                 {4, 1, PATCH_TYPE_ENTRY, Bytes(), ""}};
  std::vector<Bytes> seeds;
  Bytes plain;
  std::string error;
  Require(tool::BuildPatch(Bytes(64, 0x90), LAYOUT_FIRST, entries, &plain, &error), "the seed patch builds");
  seeds.push_back(plain);
  tool::PatchInfo info;
  info.name = "Sample mod";
  info.version = "1.0";
  info.author = "tester";
  info.description = "three entries\nof which one does nothing";
  info.entries.resize(entries.size());
  info.entries[0].originalKnown = true;
  info.entries[0].originalSize = 600;
  info.entries[0].originalCrc = 0x12345678;
  Bytes about = plain;
  Require(tool::AddPatchInfo(&about, info, &error), "the seed block goes in");
  seeds.push_back(about);
  return seeds;
}

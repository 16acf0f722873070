// The payload container read from arbitrary bytes: ReadPayload accepts only
// a trailer with the magic and version 1 and an entry table inside the file,
// and hands back exactly the table's records.
#include <cstring>

#include "patch/payload.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "patch/patch_builder.h"

using fuzzing::Bytes;
using fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Files().SetFile(L"patch.exe", Bytes(data, data + size));
  CFile file;
  Require(file.Open(L"patch.exe", OPEN_READ | OPEN_SHARE_DENY_NONE), "the patch file opens");
  Payload payload;
  const PayloadStatus status = ReadPayload(file, &payload);
  // This is checked before the status, so ReadPayload has to set the length even when it refuses
  // the file.
  Require(payload.fileLength == size, "the file length is the input's");
  // The size test comes first so that a shorter input never has bytes in front of its start
  // compared.
  const bool magic = size >= PATCH_TRAILER_SIZE && std::memcmp(data + size - 8, PATCH_MAGIC, 8) == 0;
  Require(magic || status == PayloadStatus::NoPayload, "no magic, no payload");
  if (status != PayloadStatus::Ok) return 0;

  const PatchTrailer& trailer = payload.trailer;
  Require(trailer.version == PATCH_VERSION, "only version 1 is read");
  // The count is widened before multiplying; in 32 bits a huge count could wrap to a small table
  // end and pass the check below, which keeps the loop's reads inside the input.
  const uint64_t tableEnd = trailer.entryTableOffset + uint64_t(trailer.entryCount) * PATCH_ENTRY_SIZE;
  Require(tableEnd <= size, "the table lies inside the file");
  for (uint32_t i = 0; i < trailer.entryCount; ++i) {
    uint8_t bytes[PATCH_ENTRY_SIZE];
    EncodePatchEntry(payload.entries[i], bytes);
    Require(std::memcmp(bytes, data + trailer.entryTableOffset + size_t(i) * PATCH_ENTRY_SIZE, PATCH_ENTRY_SIZE) == 0,
            "each entry is the table's record");
    const PatchEntry& entry = payload.entries[i];
    // An entry whose data runs past the end is still accepted with the payload, so both answers
    // occur here. The sum is 64-bit: offset 0xFFFFFFFF with length 2 must not wrap to 1.
    Require(DataBlockInFile(entry, size) == (uint64_t(entry.dataOffset) + entry.dataLength <= size),
            "a data block is in the file exactly when it ends by the file's end");
  }
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  const Bytes stub(40, 0x90);
  std::vector<Bytes> seeds = {stub};
  const std::vector<tool::BuildEntry> entries = {
      {0, 1, PATCH_TYPE_ENTRY, Bytes(70, 1), ""},
      {1, 0, PATCH_TYPE_MOTION, Bytes(0x8400, 2), ""},
      {4, 3, PATCH_TYPE_ENTRY, Bytes(), ""},
  };
  for (uint32_t layout : {LAYOUT_FIRST, 0u}) {
    // Each layout gets the first 0, 1, 2 and 3 entries, so an empty table is a seed too.
    for (size_t n = 0; n <= entries.size(); ++n) {
      Bytes patch;
      std::string error;
      if (tool::BuildPatch(stub, layout, std::vector<tool::BuildEntry>(entries.begin(), entries.begin() + n),
                           &patch, &error))
        seeds.push_back(patch);
    }
  }
  // Only the trailer's first byte changes; the magic in the last 8 bytes stays, so the input gets
  // past the magic check.
  Bytes badVersion = seeds.back();
  badVersion[badVersion.size() - PATCH_TRAILER_SIZE] = 2;
  seeds.push_back(badVersion);
  return seeds;
}

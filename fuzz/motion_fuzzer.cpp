// LocateMotionData over an arbitrary record and stored bytes (laid out as in
// the entry target): a block is found only in a plain entry with a valid
// header, at 16 or 32 bytes into it, wholly within its stored bytes; a
// refusal leaves both outputs as they were.
#include <algorithm>

#include "base/coding.h"
#include "archive/motion.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

using fuzzing::Bytes;
using fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::EntryInput input;
  CZORVAFile_BIN_QX4 archive;
  if (!fuzzing::SetUpEntryInput(data, size, &input, &archive)) return 0;
  for (uint32_t i : {input.entry, input.entry + 1}) {
    uint32_t offset = 0xA5A5A5A5, length = 0x5A5A5A5A;
    uint64_t offset64 = 0x0123456789ABCDEF;
    if (!LocateMotionData(archive, i, offset, length, &offset64)) {
      Require(offset == 0xA5A5A5A5 && length == 0x5A5A5A5A && offset64 == 0x0123456789ABCDEF,
              "a refusal leaves the outputs untouched");
      continue;
    }
    Require(i < archive.m_nRecordCount && !archive.IsEntryCompressed(i), "only a plain entry of the slice");
    const uint64_t entry = archive.GetEntryOffset64(i);
    Require(entry + 12 <= input.archive.size(), "the header was read from the archive");
    const uint8_t* header = input.archive.data() + entry;
    const uint32_t blockCount = DecodeFixed32(header);
    Require((blockCount == 3 || blockCount == 4) && DecodeFixed32(header + 4) == 0x3C00 &&
                DecodeFixed32(header + 8) == 0x4800,
            "the header is valid");
    Require(offset64 == entry + (blockCount == 3 ? 16 : 32), "the block is at 16 or 32");
    Require(offset == uint32_t(offset64) && length == MOTION_BLOCK_LENGTH, "the outputs agree");
    Require(offset64 + length <= entry + archive.GetEntryStoredSize(i), "the block lies within the entry");
  }
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  std::vector<Bytes> seeds;
  for (uint32_t blockCount : {3u, 4u}) {
    const Bytes entry = gamegen::MotionEntry(blockCount, Bytes(0x8400, 0x11), 5, blockCount);
    Bytes archive(64 + entry.size(), 0);
    std::copy(entry.begin(), entry.end(), archive.begin() + 64);
    seeds.push_back(fuzzing::MakeEntryInput({64, entry.size(), entry.size(), 0}, archive));
  }
  const Bytes header = gamegen::MotionEntry(3, Bytes(), 0, 1);
  seeds.push_back(fuzzing::MakeEntryInput({0, header.size(), header.size(), 0}, header));
  return seeds;
}

/*
 * Builds a patch in memory by appending a payload to a stub executable. BuildPatch first checks
 * the whole input and adds up the final size, and only then touches the output, so a refused build
 * leaves *patch as it was. The second pass appends the blocks and notes where each one landed; the
 * table and trailer follow once those offsets are known.
 */
#include "patch/patch_builder.h"

#include <cstring>

#include "patch/payload.h"
#include "archive/motion.h"

namespace tool {

// The size test comes first: with fewer than 8 bytes the subtraction would wrap.
bool CarriesPayload(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data() + bytes.size() - 8, PATCH_MAGIC, 8) == 0;
}

bool BuildPatch(const std::vector<uint8_t>& stub, uint32_t layoutVariant, const std::vector<BuildEntry>& entries,
                std::vector<uint8_t>* patch, std::string* error) {
  if (CarriesPayload(stub)) {
    *error = "the stub carries a patch payload already";
    return false;
  }
  // 134217728 entries of 32 bytes make exactly 2^32, so one fewer is the most whose table size
  // still fits 32 bits, as ReadPayload demands.
  if (entries.size() >= 134217728) {
    *error = "too many entries";
    return false;
  }
  uint64_t total = stub.size();
  for (const BuildEntry& e : entries) {
    const std::string what = e.name.empty() ? "entry" : e.name;
    if (e.archive > 4) {
      *error = what + ": archive " + std::to_string(e.archive) + " does not exist (0 to 4)";
      return false;
    }
    if (e.type != PATCH_TYPE_ENTRY && e.type != PATCH_TYPE_MOTION) {
      *error = what + ": type " + std::to_string(e.type) + " is neither 0 (entry) nor 1 (motion)";
      return false;
    }
    if (e.type == PATCH_TYPE_MOTION && !e.data.empty() && e.data.size() != MOTION_BLOCK_LENGTH) {
      *error = what + ": a motion block is 33792 bytes, not " + std::to_string(e.data.size());
      return false;
    }
    if (e.data.size() > UINT32_MAX) {
      *error = what + ": data block larger than 4 GiB";
      return false;
    }
    total += e.data.size();
  }
  // The table starts where the last block ends. A stub of 1000 bytes with blocks of 10 and 20
  // gives offset 1030 and a total of 1030 + 2 * 32 + 24 = 1118.
  const uint64_t tableOffset = total;
  total += uint64_t(entries.size()) * PATCH_ENTRY_SIZE + PATCH_TRAILER_SIZE;
  if (total > UINT32_MAX) {
    *error = "the patch would be 4 GiB or larger; its offsets are 32-bit";
    return false;
  }

  patch->clear();
  patch->reserve(static_cast<size_t>(total));
  patch->insert(patch->end(), stub.begin(), stub.end());
  std::vector<PatchEntry> table;
  for (const BuildEntry& e : entries) {
    PatchEntry entry{};
    entry.archive = e.archive;
    entry.index = StoredIndex(e.archive, e.position, layoutVariant);
    entry.type = e.type;
    // Taken before the block is appended, so the current size is the block's offset. The check of
    // total above keeps the cast lossless.
    entry.dataOffset = e.data.empty() ? 0 : static_cast<uint32_t>(patch->size());
    entry.dataLength = static_cast<uint32_t>(e.data.size());
    patch->insert(patch->end(), e.data.begin(), e.data.end());
    table.push_back(entry);
  }
  for (const PatchEntry& entry : table) {
    uint8_t bytes[PATCH_ENTRY_SIZE];
    EncodePatchEntry(entry, bytes);
    patch->insert(patch->end(), bytes, bytes + PATCH_ENTRY_SIZE);
  }
  uint8_t trailer[PATCH_TRAILER_SIZE];
  EncodePatchTrailer(PatchTrailer{PATCH_VERSION, layoutVariant, static_cast<uint32_t>(tableOffset),
                                  static_cast<uint32_t>(entries.size())},
                     trailer);
  patch->insert(patch->end(), trailer, trailer + PATCH_TRAILER_SIZE);
  return true;
}

}  // namespace tool

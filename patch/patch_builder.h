// Assembling a patch executable: the patcher stub, the data blocks, the entry
// table and the trailer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

struct BuildEntry {
  uint32_t archive = 0;       // 0..4
  uint32_t position = 0;      // the entry's position p in its archive
  uint32_t type = 0;          // PATCH_TYPE_ENTRY or PATCH_TYPE_MOTION
  std::vector<uint8_t> data;  // empty: the entry has no effect (dataLength 0)
  std::string name;           // where the data came from, for messages
};

// True when bytes end with a patch trailer's magic.
bool CarriesPayload(const std::vector<uint8_t>& bytes);

// Appends the payload for entries to a copy of stub: the data blocks in entry
// order, then the entry table, then the trailer. Stored indexes are numbered
// for layoutVariant. False with a message when a rule of the format would be
// broken (archive above 4, type not 0 or 1, a motion block that isn't 33792
// bytes, a stub that carries a payload already, offsets beyond 32 bits).
bool BuildPatch(const std::vector<uint8_t>& stub, uint32_t layoutVariant, const std::vector<BuildEntry>& entries,
                std::vector<uint8_t>* patch, std::string* error);

}  // namespace tool

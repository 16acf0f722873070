// Locating the motion block of a plain entry from its 12-byte header.
#pragma once

#include <cstdint>

#include "archive/archive_file.h"

constexpr uint32_t MOTION_BLOCK_LENGTH = 0x8400;

// First 12 bytes of an entry that holds a motion block (u32 little-endian).
struct MotionEntryHeader {
  uint32_t blockCount;  // 3 or 4
  uint32_t second;      // 0x3C00
  uint32_t third;       // 0x4800
};

// True when entry `index` is plain, begins with a valid MotionEntryHeader and
// holds its whole motion block, inside the archive file; then blockOffset is the block's position in
// the archive (lower 32 bits), blockLength 0x8400 and, when given,
// *blockOffset64 the full position. On false the outputs are untouched.
// Reads at most the 12 header bytes (and the archive's length); file errors
// raise.
bool LocateMotionData(CZORVAFile_BIN_QX4& archive, uint32_t index, uint32_t& blockOffset,
                      uint32_t& blockLength, uint64_t* blockOffset64 = nullptr);

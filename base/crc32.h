// CRC-32 (zlib's, the one of the patch information, the undo file and the
// extract manifest), over a buffer of any size.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of n bytes at data, continuing crc (0 for a new one).
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0);

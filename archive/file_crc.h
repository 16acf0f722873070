// The CRC-32 of a range of an open file, read a piece at a time: what the
// patch information's checks and the undo file's restore compare.
#pragma once

#include <cstdint>

#include "platform/file.h"

// The CRC-32 of length bytes of file from offset into *crc; false when the
// file ends before the range does. File errors raise, as every CFile read.
// Memory: one piece of at most 1 MiB.
bool FileCrc(CFile& file, uint64_t offset, uint64_t length, uint32_t* crc);

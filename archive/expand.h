// Expanding a compressed entry: its plain copy is appended to the archive on
// a 2048-byte boundary and its index record is pointed at the copy.
#pragma once

#include <cstdint>

#include "archive/archive_file.h"

constexpr uint32_t EXPAND_ALIGNMENT = 2048;

// 2048 zero bytes, the source of every fill.
extern const uint8_t g_zeroPad[EXPAND_ALIGNMENT];

// Makes entry `index` of an open archive plain.
//  - true: the entry was plain already (nothing touched), or its plain copy
//    now ends the archive (zero fill before it from the old length L to a
//    multiple of 2048, zero fill after it to the next one) and its record,
//    in memory and in the index file alike, reads {offset L rounded up to
//    2048, size N, storedSize N, compressed 0}.
//  - false: the index is outside the slice, the entry can't be expanded
//    safely (entry 0, whose record at offset 0 starts the slice; no size to
//    expand to, or a size of 4 GiB or more: nothing is touched), the index file can't be opened for writing (nothing touched),
//    or the entry doesn't read (ReadEntryData; the archive is then longer by
//    the first fill only). The record stays as it was.
// The archive data is flushed to stable storage before the record is written,
// and the index file after it. File errors and allocation failures raise.
bool ExpandEntry(CZORVAFile_BIN_QX4& archive, uint32_t index);

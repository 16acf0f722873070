// Reading one entry of an archive into memory, decompressing the chunked
// compressed layout.
//
// Compressed layout (all words u32 little-endian, positions from the entry's
// first stored byte): chunkSize at 0, chunkCount at 4, an unread word at 8,
// chunkLength[chunkCount] at 12; chunk 0 at (12 + 4 * chunkCount) rounded up
// to 128, each further chunk at the end of the one before rounded up to 128.
// A chunk whose stored length equals its expected output is raw; any other is
// an unread word followed by a zlib stream that yields exactly that output.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/archive_file.h"

constexpr uint32_t CHUNK_ALIGNMENT = 128;

// Reads entry `index` of an open archive. Returns the entry's contents, a new
// buffer of GetEntrySize bytes for a compressed entry and of exactly the
// GetEntryStoredSize stored bytes for a plain one (the caller takes the length
// from the same accessors and owns the buffer). An index outside the slice
// reads as an empty plain entry (a zero-length buffer, not a failure).
// Returns null when the read fails:
//  - the archive ends before the entry's stored bytes do (bytes that were not
//    read are never taken as contents), plain or compressed; refused before
//    the stored bytes' buffer is allocated or the archive seeked;
//  - a compressed entry that is malformed: stored size below 12 (so also every
//    entry without a size), a chunk table or chunk reaching past the stored
//    bytes, chunks that don't cover the size exactly ((count - 1) x chunkSize
//    above it, or count x chunkSize below it, as with no chunks for a size
//    above 0), a compressed chunk shorter than its 4-byte lead word, a
//    compressed chunk asked for more output than zlib can make of its length
//    (over 1032 times it); all reckoned in 64 bits, and refused before the
//    output buffer is allocated;
//  - a chunk whose zlib stream fails or yields other than its expected output.
// Never reads or writes outside its two buffers. The entry is read from its
// full 64-bit offset. File errors and allocation failures raise.
std::unique_ptr<uint8_t[]> ReadEntryData(CZORVAFile_BIN_QX4& archive, uint32_t index);

// Decompresses the compressed layout held in stored[0, storedSize) into
// out[0, size). False when the layout is malformed or a chunk fails; out may
// then hold partial output. The chunks of a large entry are decompressed side
// by side on DecompressionWorkers() threads (the calling one among them), each
// straight into its place; the result is the same as one thread's, whatever
// the number of threads.
bool DecompressEntry(const uint8_t* stored, uint32_t storedSize, uint8_t* out, uint32_t size);

// The same on at most `workers` threads; 1 decompresses on the calling thread
// alone, in chunk order, stopping at the first chunk that fails.
bool DecompressEntry(const uint8_t* stored, uint32_t storedSize, uint8_t* out, uint32_t size, unsigned workers);

// The number of threads DecompressEntry uses: the machine's cores (1 to 16).
unsigned DecompressionWorkers();

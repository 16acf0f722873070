// The patch payload appended to the patcher's executable: data blocks, an
// entry table and a 24-byte trailer ending in the magic "PATCHDAT". All
// integers are u32 little-endian; offsets count from the file's first byte.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/game_files.h"
#include "platform/file.h"

constexpr uint32_t PATCH_TRAILER_SIZE = 24;
constexpr uint32_t PATCH_ENTRY_SIZE = 32;
constexpr uint32_t PATCH_VERSION = 1;
constexpr uint32_t PATCH_TYPE_ENTRY = 0;   // replaces all stored bytes of an entry
constexpr uint32_t PATCH_TYPE_MOTION = 1;  // replaces an entry's motion block
constexpr uint32_t LAYOUT_FIRST = 2;       // layoutVariant of the first layout
extern const char PATCH_MAGIC[8];          // "PATCHDAT", no terminator

struct PatchTrailer {
  uint32_t version;
  uint32_t layoutVariant;  // LAYOUT_FIRST selects the first layout, all else the second
  uint32_t entryTableOffset;
  uint32_t entryCount;
};

struct PatchEntry {
  uint32_t archive;     // 0..4
  uint32_t index;       // stored entry number (see StoredIndex)
  uint32_t type;        // PATCH_TYPE_ENTRY or PATCH_TYPE_MOTION
  uint32_t dataOffset;
  uint32_t dataLength;  // 0: the entry is skipped
  uint8_t reserved[12];
};

PatchEntry DecodePatchEntry(const uint8_t* p);
void EncodePatchEntry(const PatchEntry& entry, uint8_t* p);
// The 24 trailer bytes, magic included.
void EncodePatchTrailer(const PatchTrailer& trailer, uint8_t* p);

bool IsFirstLayout(uint32_t layoutVariant);
// How much larger the stored index is than the entry's position p in the
// second layout: 2 for archive 1, 1 for archives 2 and 4, else 0.
uint32_t IndexShift(uint32_t archive, uint32_t layoutVariant);
// Stored index to position p, wrapping in 32 bits.
uint32_t AdjustIndex(uint32_t archive, uint32_t storedIndex, uint32_t layoutVariant);
// Position p to stored index, wrapping in 32 bits.
uint32_t StoredIndex(uint32_t archive, uint32_t position, uint32_t layoutVariant);

enum class PayloadStatus {
  Ok,
  NoPayload,     // no "PATCHDAT" at the end (or a file too short to hold a trailer)
  BadVersion,    // version is not 1
  BadTable,      // the entry table reaches past the end of the file
};

// A payload read from an open patch file: its trailer and entry table.
struct Payload {
  PatchTrailer trailer{};
  std::unique_ptr<PatchEntry[]> entries;  // trailer.entryCount records
  uint64_t fileLength = 0;
};

// Reads the trailer, then (when it is valid) the whole entry table with one
// read. Seek, read and allocation failures raise.
PayloadStatus ReadPayload(CFile& file, Payload* payload);

// True when the data block of entry lies wholly inside a file of fileLength.
bool DataBlockInFile(const PatchEntry& entry, uint64_t fileLength);

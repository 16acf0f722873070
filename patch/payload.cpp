/*
 * Converts table entries and trailers between structs and their little-endian bytes, maps entry
 * positions to stored indexes and back, and loads the payload of an open patch file. ReadPayload
 * starts from the end of the file: magic, then trailer fields, then the table they point to. It
 * leaves the entries' data offsets unchecked, so DataBlockInFile has to be asked before a block is
 * read.
 */
#include "patch/payload.h"

#include <cstring>
#include <new>

#include "base/coding.h"

const char PATCH_MAGIC[8] = {'P', 'A', 'T', 'C', 'H', 'D', 'A', 'T'};

PatchEntry DecodePatchEntry(const uint8_t* p) {
  PatchEntry entry{DecodeFixed32(p),      DecodeFixed32(p + 4),  DecodeFixed32(p + 8),
                   DecodeFixed32(p + 12), DecodeFixed32(p + 16), {}};
  // The reserved bytes are carried over as they are, so decoding and encoding an entry gives the
  // same 32 bytes.
  std::memcpy(entry.reserved, p + 20, sizeof entry.reserved);
  return entry;
}

void EncodePatchEntry(const PatchEntry& entry, uint8_t* p) {
  EncodeFixed32(p, entry.archive);
  EncodeFixed32(p + 4, entry.index);
  EncodeFixed32(p + 8, entry.type);
  EncodeFixed32(p + 12, entry.dataOffset);
  EncodeFixed32(p + 16, entry.dataLength);
  std::memcpy(p + 20, entry.reserved, sizeof entry.reserved);
}

void EncodePatchTrailer(const PatchTrailer& trailer, uint8_t* p) {
  EncodeFixed32(p, trailer.version);
  EncodeFixed32(p + 4, trailer.layoutVariant);
  EncodeFixed32(p + 8, trailer.entryTableOffset);
  EncodeFixed32(p + 12, trailer.entryCount);
  std::memcpy(p + 16, PATCH_MAGIC, sizeof PATCH_MAGIC);
}

bool IsFirstLayout(uint32_t layoutVariant) { return layoutVariant == LAYOUT_FIRST; }

// An archive without a case of its own, even one out of range, gets shift 0 rather than an error.
uint32_t IndexShift(uint32_t archive, uint32_t layoutVariant) {
  if (IsFirstLayout(layoutVariant)) return 0;
  switch (archive) {
    case 1: return 2;
    case 2: return 1;
    case 4: return 1;
    default: return 0;
  }
}

// In the second layout, stored index 7 of archive 1 is position 5; stored index 1 wraps to
// 4294967295, so callers must check the result against the archive's size.
uint32_t AdjustIndex(uint32_t archive, uint32_t storedIndex, uint32_t layoutVariant) {
  return storedIndex - IndexShift(archive, layoutVariant);
}

uint32_t StoredIndex(uint32_t archive, uint32_t position, uint32_t layoutVariant) {
  return position + IndexShift(archive, layoutVariant);
}

PayloadStatus ReadPayload(CFile& file, Payload* payload) {
  const uint64_t length = file.GetLength();
  payload->fileLength = length;
  if (length < PATCH_TRAILER_SIZE) return PayloadStatus::NoPayload;

  uint8_t magic[8];
  file.Seek(-8, CFile::end);
  if (file.Read(magic, sizeof magic) != sizeof magic || std::memcmp(magic, PATCH_MAGIC, 8) != 0)
    return PayloadStatus::NoPayload;

  uint8_t header[16];
  file.Seek(-static_cast<int64_t>(PATCH_TRAILER_SIZE), CFile::end);
  if (file.Read(header, sizeof header) != sizeof header) return PayloadStatus::NoPayload;
  PatchTrailer& trailer = payload->trailer;
  trailer = PatchTrailer{DecodeFixed32(header), DecodeFixed32(header + 4), DecodeFixed32(header + 8),
                         DecodeFixed32(header + 12)};
  if (trailer.version != PATCH_VERSION) return PayloadStatus::BadVersion;

  const uint64_t tableSize = static_cast<uint64_t>(trailer.entryCount) * PATCH_ENTRY_SIZE;
  // The sum is 64-bit and can't wrap. The second test keeps the cast in the read below from
  // cutting the size.
  if (trailer.entryTableOffset + tableSize > length || tableSize > UINT32_MAX) return PayloadStatus::BadTable;

  file.Seek(trailer.entryTableOffset, CFile::begin);
  std::unique_ptr<uint8_t[]> raw = AllocateBuffer(tableSize);
  if (file.Read(raw.get(), static_cast<uint32_t>(tableSize)) != tableSize) return PayloadStatus::BadTable;
  // The nothrow form returns null on failure, which is then raised as CMemoryException. An empty
  // table still gets one record.
  payload->entries.reset(new (std::nothrow) PatchEntry[trailer.entryCount > 0 ? trailer.entryCount : 1]);
  if (!payload->entries) throw CMemoryException();
  for (uint32_t i = 0; i < trailer.entryCount; ++i)
    payload->entries[i] = DecodePatchEntry(raw.get() + static_cast<size_t>(i) * PATCH_ENTRY_SIZE);
  return PayloadStatus::Ok;
}

// Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and seem to
// fit. A block ending exactly at the file's end is inside.
bool DataBlockInFile(const PatchEntry& entry, uint64_t fileLength) {
  return static_cast<uint64_t>(entry.dataOffset) + entry.dataLength <= fileLength;
}

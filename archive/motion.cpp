#include "archive/motion.h"

#include "base/coding.h"

bool LocateMotionData(CZORVAFile_BIN_QX4& archive, uint32_t index, uint32_t& blockOffset,
                      uint32_t& blockLength, uint64_t* blockOffset64) {
  const bool inSlice = index < archive.m_nRecordCount;
  if (inSlice && archive.IsEntryCompressed(index)) return false;
  const uint32_t storedSize = inSlice ? archive.GetEntryStoredSize(index) : 0;
  const uint64_t offset = inSlice ? archive.GetEntryOffset64(index) : 0;
  if (storedSize < 12) return false;
  // A position no file can have holds no header (and can't be seeked to).
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;

  uint8_t bytes[12];
  archive.Seek(static_cast<int64_t>(offset), CFile::begin);
  if (archive.Read(bytes, sizeof bytes) != sizeof bytes) return false;
  const MotionEntryHeader header{DecodeFixed32(bytes), DecodeFixed32(bytes + 4), DecodeFixed32(bytes + 8)};
  if (header.blockCount - 3 > 1) return false;
  if (header.second != 0x3C00 || header.third != 0x4800) return false;

  const uint32_t withinEntry = (4 * header.blockCount + 19) & ~15u;
  // The block must lie within the entry's stored bytes, and those within the
  // archive: a block past the archive's end is not there to be replaced.
  if (static_cast<uint64_t>(withinEntry) + MOTION_BLOCK_LENGTH > storedSize) return false;
  if (offset + withinEntry + MOTION_BLOCK_LENGTH > archive.GetLength()) return false;
  blockOffset = static_cast<uint32_t>(offset) + withinEntry;
  blockLength = MOTION_BLOCK_LENGTH;
  if (blockOffset64 != nullptr) *blockOffset64 = offset + withinEntry;
  return true;
}

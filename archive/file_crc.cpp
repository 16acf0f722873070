/*
 * Seeks once, then reads consecutive pieces into one buffer, each piece's CRC seeding the next.
 */
#include "archive/file_crc.h"

#include <algorithm>
#include <memory>

#include "base/crc32.h"

bool FileCrc(CFile& file, uint64_t offset, uint64_t length, uint32_t* crc) {
  constexpr uint64_t kPiece = 1u << 20;
  std::unique_ptr<uint8_t[]> buffer = AllocateBuffer(std::min(kPiece, length));
  file.Seek(static_cast<int64_t>(offset), CFile::begin);
  *crc = 0;
  for (uint64_t done = 0; done < length;) {
    const uint32_t want = static_cast<uint32_t>(std::min(kPiece, length - done));
    // A short read ends the loop with *crc covering only the pieces before it.
    if (file.Read(buffer.get(), want) != want) return false;
    *crc = Crc32(buffer.get(), want, *crc);
    done += want;
  }
  return true;
}
